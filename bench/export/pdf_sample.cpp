// export_pdf_sample OUT_DIR: writes OUT_DIR/sample/sample.pdf, one page that shows how the PDF writer sets type:
// a title, a Simplified Chinese paragraph, a Traditional one, one mixed with Latin words and ASCII signs, Latin
// text alone, and emoji and symbols. The manual's picture of a PDF page is this page, rendered with
// `pdftoppm -r 150 -png OUT_DIR/sample/sample.pdf`.
// It also writes a month of a planet merged, OUT_DIR/2024-03/2024-03.pdf and 2024-03.epub: the manual's pictures
// of the title page and the table of contents are its first two pages, and its picture of a book's page is the
// EPUB converted to PDF by calibre's ebook-convert.
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "export/epub_writer.h"

#include "export/pdf_writer.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_pdf_sample OUT_DIR\n");
    return 2;
  }
  tarnwick::ArticleEntity article{"排版样张：简体与繁體 Typography",
                                  "样张",
                                  "2024-03-05 14:22",
                                  "简体：我们在学习资料里讨论了这个问题，结论是“先做再说”：每天读一点，坚持下去，三个月"
                                  "后回头看，变化会比想象的大。\n"
                                  "繁體：這個問題與學習資料有關，請參閱《臺灣史》與「香港舊報」的相關記載；這些舊帖在網"
                                  "路上也找得到，引用時請註明出處。\n"
                                  "混合：用 Rust/C++ 写的 API 返回 a & b < c，准确率 100%，在 iPhone 上也 OK；详见 "
                                  "https://example.com/docs 第 3 节。\n"
                                  "Latin: The quick brown fox jumps over the lazy dog, 1234567890.\n"
                                  "表情与符号：好 😀👍🎉 ☂★ ✓ → ©",
                                  {},
                                  {},
                                  {},
                                  {}};
  try {
    std::printf("%s\n", tarnwick::export_pdf_as(argv[1], "sample", article).c_str());
    const char* texts[] = {
        "今天读完了《置身事内》，作者用很多地方财政的例子讲清楚了土地、债务和产业政策之间的关系。\n"
        "最有收获的是第三章：为什么地方政府热衷于招商引资，以及这背后的激励机制。\n推荐给想了解中国经济的朋友。",
        "分享一个读书方法：每读完一章，用三句话写下这一章讲了什么、我同意什么、我怀疑什么。\n坚持一个月，读书笔记"
        "会变成一份很有价值的资料。",
        "有球友问怎么安排阅读时间。我的做法是早上通勤读纸质书，晚上睡前半小时读电子书，周末集中整理笔记。",
        "本周书单：《穷查理宝典》《原则》《思考，快与慢》。\n欢迎大家在评论区补充自己在读的书。",
    };
    const char* authors[] = {"星主", "小林", "阿杰", "星主"};
    std::vector<tarnwick::ArticleEntity> month;
    for (int day = 1; day <= 30; ++day) {
      tarnwick::ArticleEntity topic;
      char title[32], date[32];
      std::snprintf(title, sizeof title, "2024-03-%02d_%02d-15-00", day, 8 + day % 12);
      std::snprintf(date, sizeof date, "2024-03-%02d %02d:15", day, 8 + day % 12);
      topic.title = title;
      topic.date = date;
      topic.author = authors[day % 4];
      topic.text = texts[day % 4];
      topic.planet = "读书星球";
      topic.link = "https://wx.zsxq.com/topic/" + std::to_string(18854521 + day);
      if (day % 4 == 3)
        topic.comments = {{"小红", std::string(date).substr(0, 11) + "21:30", "补充一本《被讨厌的勇气》。", {}},
                          {"老周", "", "谢谢分享，已加入书单。", {}}};
      month.push_back(topic);
    }
    std::printf("%s\n", tarnwick::convergent_export_pdf(argv[1], "2024-03", "2024-03", month).c_str());
    std::printf("%s\n", tarnwick::export_epub(argv[1], "2024-03", "2024-03", month, true).at(0).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_pdf_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
