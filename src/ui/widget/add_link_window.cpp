/*
 * Builds the form and, on the add button, turns the two trimmed entries into a record that is
 * checked, then stored, then reported to the opener. A caught failure ends in a log entry, a box
 * and an early return, so the callback and the close are reached only once the record is stored.
 */
#include "ui/widget/add_link_window.h"

#include <QVBoxLayout>

#include "db/models.h"
#include "db/repository.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"
#include "ui/frame/pages.h"

namespace tarnwick {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 250;

QLineEdit* make_entry(QWidget* parent, const QString& placeholder) {
  auto* entry = new QLineEdit(parent);
  entry->setPlaceholderText(placeholder);
  entry->setAccessibleName(placeholder);
  entry->setFixedWidth(200);
  return entry;
}

QPushButton* make_button(QWidget* parent, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setAccessibleName(text);
  return button;
}

}  // namespace

// The example path is appended without a separator, so web_url has to end in a slash for the text
// to read as a link.
std::string planet_link_hint() {
  return "1. 名字必须长于1个字符\n2. 链接的正确格式类似 " + config().web_url + "group/51122554184184";
}

AddLinkWindow::AddLinkWindow(QWidget* main_window, std::function<void(const std::string&)> on_added)
    : GrabbingWindow(main_window, QStringLiteral("新增星球链接"), kWidth, kHeight), _on_added(std::move(on_added)) {
  setAttribute(Qt::WA_DeleteOnClose);

  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 40, 0, 0);
  rows->setSpacing(10);
  name_entry = make_entry(this, QStringLiteral("输入星球名称"));
  link_entry = make_entry(this, QStringLiteral("输入星球链接"));
  add_button = make_button(this, QStringLiteral("添加"));
  cancel_button = make_button(this, QStringLiteral("取消"));
  for (QWidget* control : std::initializer_list<QWidget*>{name_entry, link_entry, add_button, cancel_button})
    rows->addWidget(control, 0, Qt::AlignHCenter);
  rows->addStretch(1);

  connect(add_button, &QPushButton::clicked, this, &AddLinkWindow::_on_add);
  connect(cancel_button, &QPushButton::clicked, this, &QWidget::close);

  show_and_grab();
  name_entry->setFocus();
}

void AddLinkWindow::_on_add() {
  auto logger = get_logger("add_link_window");
  std::string name = name_entry->text().trimmed().toStdString();
  std::string link = link_entry->text().trimmed().toStdString();
  // Declared outside the try blocks because both the storing step and the callback use it after
  // the check.
  PlanetLink record;
  try {
    record = PlanetLink(name, link);
    // An id too long for a 64-bit number could never be searched or exported.
    planet_group_id(record);
  } catch (const TarnwickError& e) {
    log_exception(logger, spdlog::level::err, "星球链接无效", e);
    alerts::showinfo(this, "提示", planet_link_hint());
    return;
  }
  // InvalidValueError is caught before std::exception because the first matching handler wins: its
  // text is shown as it stands, while other failures are worded by failure_message.
  try {
    add_planet_link(record);
  } catch (const InvalidValueError& e) {
    log_exception(logger, spdlog::level::err, "星球链接已存在", e);
    alerts::showerror(this, "提示", e.what());
    return;
  } catch (const std::exception& e) {
    log_exception(logger, spdlog::level::err, "新增星球链接失败", e);
    alerts::showerror(this, "提示", failure_message("新增星球链接失败", e));
    return;
  }
  // Calling an empty std::function throws, hence the test. The opener gets the name held by the
  // record, not the entry's text.
  if (_on_added) _on_added(record.name);
  close();
}

}  // namespace tarnwick
