/*
 * Strings random two-character words together until the text has three bytes per wanted character,
 * their size in UTF-8; an odd count gives one character more.
 */
#include "testsupport/chinese_text.h"

namespace tarnwick::testing {

std::string chinese_text(std::mt19937_64& rng, std::size_t chars) {
  static const char* words[] = {"市场", "投资", "分析", "数据", "我们", "今天", "问题", "策略", "学习", "认为",
                                "公司", "增长", "风险", "价格", "社区", "星球", "分享", "经验", "方法", "未来"};
  std::string out;
  while (out.size() < chars * 3) out += words[rng() % 20];
  return out;
}

}  // namespace tarnwick::testing
