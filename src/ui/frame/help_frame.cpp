#include "ui/frame/help_frame.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "db/models.h"
#include "harvest/httpclient.h"
#include "platform/files.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/utils.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"

namespace tarnwick {

namespace {

constexpr int kLogLines = 1000;

// Builds the terms line by line, so each section keeps its fixed shape: empty line, heading, empty line, body.
std::string build_terms() {
  const std::pair<const char*, const char*> sections[] = {
      {"许可授权", "本软件仅授权您用于个人学习以及备份个人学习资料，不得将本软件用于任何商业用途。"},
      {"使用限制",
       "您不得：\n"
       "- 利用本软件侵犯他人的合法权益，或将本软件用于任何违法用途；\n"
       "- 对本软件进行反向工程、反编译、破解或修改；\n"
       "- 将本软件用于任何非法或不正当的目的。"},
      {"免责声明",
       "本软件按现状提供，开发者不保证本软件没有缺陷或错误。对于因使用或无法使用本软件而造成的任何直接或间接损失，"
       "开发者均不承担责任。"},
      {"知识产权", "本软件及其全部内容的知识产权归开发者所有。未经开发者授权，您不得复制、修改或再次分发本软件。"},
      {"法律责任", "若您通过本软件违反法律法规或侵犯他人的合法权益，由此产生的一切责任均由您自行承担。"},
      {"更新与修改", "开发者有权更新本软件并修改本协议的条款。新的条款须经您接受后方可生效。"},
      {"争议解决", "本协议适用中华人民共和国法律。因本协议引起的任何争议，均提交开发者所在地的人民法院解决。"},
  };
  std::string text = "\n软件使用协议\n\n通过下载、安装、使用或访问本软件，您同意以下条款。若不同意，请勿使用本软件。\n";
  int number = 1;
  for (const auto& [title, body] : sections) {
    text += "\n# " + std::to_string(number++) + ". " + title + "\n\n" + body + "\n";
  }
  return text;
}

// The last `count` lines of the file as they are stored, each with its own line end. Reads backwards from the
// end, so a log near its 100 MiB limit costs no more than its tail.
std::string last_lines(const fs::path& file, int count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + utf8_text(file));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  std::streamoff end = size;
  std::string tail;
  // A final line end closes the last line; it does not start another one.
  int newlines = 0;
  bool skipped_final = false;
  constexpr std::streamoff kBlock = 64 * 1024;
  while (end > 0) {
    std::streamoff start = std::max<std::streamoff>(0, end - kBlock);
    std::string block(static_cast<size_t>(end - start), '\0');
    in.seekg(start);
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    for (size_t i = block.size(); i-- > 0;) {
      if (block[i] != '\n') continue;
      if (!skipped_final && start + static_cast<std::streamoff>(i) == size - 1) {
        skipped_final = true;
        continue;
      }
      if (++newlines == count) return block.substr(i + 1) + tail;
    }
    tail = block + tail;
    end = start;
  }
  return tail;
}

}  // namespace

const std::string terms_content = build_terms();

HelpFrame::HelpFrame(QWidget* master) : PageFrame(master) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 10, 0, 0);
  auto* container = new QWidget(this);
  container->setAttribute(Qt::WA_TranslucentBackground);
  outer->addWidget(container, 0, Qt::AlignHCenter | Qt::AlignTop);
  outer->addStretch(1);

  auto* column = new QVBoxLayout(container);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  logo = new QLabel(container);
  logo->setPixmap(QPixmap::fromImage(
      open_builtin_image("logo-trans-no-font.png").scaled(130, 130, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  logo->setFixedSize(130, 130);
  logo->setAccessibleName(QString::fromStdString(config().app_name));
  column->addSpacing(20);
  column->addWidget(logo, 0, Qt::AlignHCenter);
  column->addSpacing(20);

  terms_box = new QPlainTextEdit(container);
  terms_box->setFixedSize(400, 200);
  terms_box->setPlainText(QString::fromStdString(terms_content));
  terms_box->setReadOnly(true);
  terms_box->setAccessibleName(QStringLiteral("软件使用协议"));
  column->addWidget(terms_box, 0, Qt::AlignHCenter);

  auto add_button = [&](const QString& text) {
    auto* button = new QPushButton(text, container);
    button->setFixedWidth(100);
    button->setAccessibleName(text);
    column->addSpacing(10);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    return button;
  };
  guide_btn = add_button(QStringLiteral("打开入门手册"));
  send_log_btn = add_button(QStringLiteral("发送日志"));
  connect(guide_btn, &QPushButton::clicked, this, &HelpFrame::_on_open_guide);
  connect(send_log_btn, &QPushButton::clicked, this, &HelpFrame::_on_send_log);
}

void HelpFrame::_on_open_guide() {
  const std::string& page = config().quick_start_page;
  if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(page))))
    get_logger("help")->error("无法打开入门手册: {}", page);
}

void HelpFrame::_on_send_log() {
  auto logger = get_logger("help");
  const fs::path file = config().log_file();
  if (!fs::exists(file)) {
    alerts::showerror(this, "错误", "日志文件不存在");
    return;
  }
  // The upload holds the window until the reply or the time-out; the cursor shows that it is busy.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  struct RestoreCursor {
    ~RestoreCursor() { QApplication::restoreOverrideCursor(); }
  };
  try {
    RestoreCursor restore;
    // Stray bytes that are not UTF-8 become replacement characters, so the body is always valid JSON text.
    std::string content = QString::fromUtf8(last_lines(file, kLogLines)).toStdString();
    LogRequest request{config().app_name, content};
    http_post(config().send_log_url, request.to_json());
  } catch (const HttpRequestException& e) {
    log_exception(logger, spdlog::level::err, "发送日志失败", e);
    alerts::showerror(this, "错误", failure_message("发送日志失败", e));
    return;
  } catch (const std::exception& e) {
    logger->error("发送日志失败: {}", e.what());
    return;
  }
  alerts::showsuccess(this, "提示", "日志发送成功");
}

}  // namespace tarnwick
