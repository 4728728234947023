#include "ui/frame/download_frame.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "db/dbms.h"
#include "platform/files.h"
#include "refresh/harvest_lock.h"
#include "shell/config.h"
#include "shell/errors.h"
#include "shell/first_start.h"
#include "shell/log.h"
#include "ui/alerts/messagebox.h"
#include "ui/failure_text.h"

namespace tarnwick {

namespace {

constexpr const char* kNoBrowser = "浏览器未打开, 请先点击'打开星球'打开浏览器";
// What to put where when the browser or its driver is missing.
const char* no_browser_text(OperatingSystem system) {
  if (system == OperatingSystem::Windows)
    return "找不到 Chrome 浏览器或其驱动程序: 请把 Chrome for Testing 解压到工作目录的 chrome-win64 文件夹中, "
           "或安装 Google Chrome 并把与浏览器版本相同的 chromedriver.exe 放到程序所在目录的 bin 文件夹中, 然后重试。";
  return "找不到 Chromium 浏览器或其驱动程序, 请先安装 chromium 和 chromium-driver 软件包 "
         "(sudo apt install chromium chromium-driver) 后重试。";
}

QPushButton* make_button(QWidget* parent, const QString& text, int min_width) {
  auto* button = new QPushButton(text, parent);
  button->setMinimumWidth(min_width);
  button->setAccessibleName(text);
  return button;
}

QFrame* make_bar(QWidget* parent, int height = 0) {
  auto* bar = new QFrame(parent);
  bar->setFrameShape(QFrame::NoFrame);
  if (height > 0) bar->setFixedHeight(height);
  return bar;
}

}  // namespace

std::string format_log_line(const LogRecord& record) {
  std::time_t secs = std::chrono::system_clock::to_time_t(record.time);
  std::tm local = local_calendar(secs);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::string level = level_name(record.level);
  if (level.size() < 5) level.append(5 - level.size(), ' ');
  std::string line;
  line.reserve(record.message.size() + 24);
  line.append(stamp).append(" - ").append(level).append(" - ");
  // The message, then the details of a failure as the user can read them; the whole record is in the log file.
  std::size_t end = record.message.find('\n');
  line.append(record.message, 0, end);
  bool cut = false;
  while (end != std::string::npos) {
    std::size_t next = record.message.find('\n', end + 1);
    std::string detail = record.message.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
    std::string readable = readable_detail(detail);
    if (!readable.empty()) line.append("\n").append(readable);
    cut = cut || readable != detail;
    end = next;
  }
  if (cut) line.append(" (详细信息已写入日志)");
  line.append("\n");
  return line;
}

DownloadFrame::DownloadFrame(QWidget* master, Spider::SessionFactory browser_factory)
    : PageFrame(master),
      _log_queue(std::make_shared<Queue<LogRecord>>()),
      _queue_handler(std::make_shared<QueueHandler>(_log_queue)),
      _spider(std::make_unique<Spider>(_queue_handler, std::move(browser_factory))) {
  _reads = new ArchiveReads(this);
  _build_layout();
  _progress_timer.setInterval(1000);
  connect(&_progress_timer, &QTimer::timeout, this, &DownloadFrame::_poll_progress);
  _progress_timer.start();
  _log_poll.start([this] {
    _poll_log_queue();
    _poll_coverage();
    _watch_faults();
    return true;
  });
}

DownloadFrame::~DownloadFrame() {
  _log_poll.stop();
  stop_harvest_for_quit();
}

void DownloadFrame::_build_layout() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  links_frame = new PlanetLinksFrame(this);
  links_frame->setFixedHeight(80);
  column->addWidget(links_frame);

  QFrame* buttons_bar = make_bar(this);
  auto* buttons = new QHBoxLayout(buttons_bar);
  buttons->setContentsMargins(20, 10, 20, 10);
  buttons->setSpacing(10);
  open_button = make_button(buttons_bar, QStringLiteral("打开星球"), 50);
  start_button = make_button(buttons_bar, QStringLiteral("开始下载"), 50);
  pause_button = make_button(buttons_bar, QStringLiteral("暂停下载"), 50);
  stop_button = make_button(buttons_bar, QStringLiteral("退出下载"), 50);
  for (QPushButton* button : {open_button, start_button, pause_button, stop_button}) buttons->addWidget(button);
  progress_label = new QLabel(buttons_bar);
  progress_label->setAccessibleDescription(QStringLiteral("本次下载"));
  buttons->addSpacing(10);
  buttons->addWidget(progress_label);
  buttons->addStretch(1);
  column->addWidget(buttons_bar);

  log_box = new CTkLogBox(this);
  log_box->setAccessibleName(QStringLiteral("下载日志"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  log_box->setFont(mono);
  column->addWidget(log_box, 1);

  QFrame* footer = make_bar(this, 50);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(20, 0, 20, 0);
  clear_button = make_button(footer, QStringLiteral("清除日志"), 20);
  footer_row->addWidget(clear_button);
  footer_row->addStretch(1);
  column->addWidget(footer);

  connect(open_button, &QPushButton::clicked, this, &DownloadFrame::_on_open);
  connect(start_button, &QPushButton::clicked, this, &DownloadFrame::_on_start);
  connect(pause_button, &QPushButton::clicked, this, &DownloadFrame::_on_pause);
  connect(stop_button, &QPushButton::clicked, this, &DownloadFrame::_on_stop);
  connect(clear_button, &QPushButton::clicked, log_box, &CTkLogBox::clear);
}

// The flag covers the launch, when the spider may have no browser to show yet; the pointer covers
// a browser that is still there.
bool DownloadFrame::browser_open() const {
  return _harvest_running || _spider->browser() != nullptr;
}

void DownloadFrame::_show_hint(const std::string& message) {
  alerts::showinfo(window(), "提示", message);
}

void DownloadFrame::_on_open() {
  // Also while the browser is still being launched: a second harvest would fight over the same profile.
  if (browser_open()) {
    _show_hint("浏览器已打开, 无需重复点击");
    return;
  }
  auto link = links_frame->selected_link();
  if (!link) {
    _show_hint("请先添加一个星球链接");
    return;
  }
  if (!planet_link_usable(*link)) {
    alerts::showerror(window(), "错误",
                      "星球 " + link->name + " 的链接不是当前社区的星球链接, 无法打开, 请删除后重新添加");
    return;
  }
  // The browser and its driver come from Debian's packages: without them the harvest could only fail.
  if (!is_executable(browser_program(config())) || !is_executable(config().chrome_driver())) {
    alerts::showerror(window(), "错误", no_browser_text(this_system()));
    return;
  }
  std::filesystem::path download_dir = std::filesystem::absolute(config().download_dir() / utf8_path(link->group_id()));
  _harvest.reset();  // the previous session has returned already
  _harvest_running = true;
  _abandon_wait = false;
  {
    std::lock_guard lock(_run_start_lock);
    _run_start.reset();
  }
  _progress_clock.start();
  _progress_shown = true;
  progress_label->setText(QString::fromStdString(describe_progress({}, std::chrono::seconds(0))));
  std::int64_t group = 0;
  try {
    group = std::stoll(link->group_id());
  } catch (const std::exception&) {
  }
  _harvest =
      std::make_unique<BackgroundTask<>>("spider", [this, url = link->link, download_dir, group](BackgroundTask<>&) {
        // start logs its own failures; the task catches anything else, and the flag is cleared either way.
        struct Clear {
          std::atomic<bool>& flag;
          std::atomic<int>& ended;
          ~Clear() {
            flag = false;
            ++ended;
          }
        } clear{_harvest_running, _harvests_ended};
        // A refresh run holds the browser's profile: the user's harvest follows it at once (a run of this application
        // is ended for it, one of `tarnwick --refresh` is waited for).
        HarvestLock lock;
        if (!lock.try_lock()) {
          get_logger("spider")->info("后台更新正在进行, 结束后开始下载");
          if (before_user_harvest) before_user_harvest();
          if (!lock.lock([this] { return _abandon_wait.load(); })) return;
        }
        // What the archive holds before the first page: the progress counts from here. Without it the harvest still
        // runs; only its figures are missing.
        try {
          auto start = with_database([&] { return read_run_start(group, _spider->saved_topics()); });
          std::lock_guard lock(_run_start_lock);
          _run_start = start;
        } catch (const std::exception& e) {
          log_exception(get_logger("download_frame"), spdlog::level::warn, "读取本次下载的起点失败", e);
        }
        _spider->start(url, download_dir);
      });
}

// The buttons agree with "打开星球" on whether a harvest is open: from the moment its thread starts until its
// browser has quit, even while the browser is still being launched or has just been lost.
void DownloadFrame::_on_start() {
  if (!browser_open()) return _show_hint(kNoBrowser);
  _spider->resume();
}

void DownloadFrame::_on_pause() {
  if (!browser_open()) return _show_hint(kNoBrowser);
  _spider->pause();
}

void DownloadFrame::_on_stop() {
  if (!browser_open()) return _show_hint("浏览器未打开, 无需退出");
  _abandon_wait = true;  // a harvest still waiting for a refresh run does not start
  // stop waits for the batch in progress; on its own thread the window keeps responding meanwhile.
  std::erase_if(_stop_tasks, [](const auto& task) { return task->finished(); });
  _stop_tasks.push_back(std::make_unique<BackgroundTask<>>("spider_stop", [this](BackgroundTask<>&) {
    try {
      _spider->stop();
    } catch (const std::exception& e) {
      log_exception(get_logger("download_frame"), spdlog::level::err, "退出浏览器失败", e);
    }
  }));
}

void DownloadFrame::_poll_log_queue() {
  // One write for the whole backlog: a burst of thousands of lines costs one insertion and one scroll.
  std::string text;
  while (auto record = _log_queue->get_nowait()) text += format_log_line(*record);
  if (!text.empty()) log_box->write(QString::fromStdString(text));
}

void DownloadFrame::_poll_coverage() {
  const int now = _harvests_ended + _spider->coverage_milestones();
  if (now == _coverage_seen) return;
  _coverage_seen = now;
  links_frame->_show_coverage();
}

void DownloadFrame::_watch_faults() {
  std::string text;
  std::vector<std::string> failures;
  for (const auto& notice : take_database_notices()) {
    LogRecord record;
    record.time = std::chrono::system_clock::now();
    record.level = notice.failed ? spdlog::level::err : spdlog::level::warn;
    record.message = notice.text;
    text += format_log_line(record);
    if (notice.failed) failures.push_back(notice.text);
  }
  if (!text.empty()) log_box->write(QString::fromStdString(text));
  const int disk_full = _spider->disk_full_pauses();
  const bool new_disk_full = disk_full != _disk_full_seen;
  _disk_full_seen = disk_full;
  // The boxes come last: each waits for the user while the page goes on polling.
  for (const auto& failure : failures) alerts::showerror(window(), "错误", failure);
  if (new_disk_full) alerts::showerror(window(), "错误", DiskFullError::kMessage);
}

void DownloadFrame::_poll_progress() {
  if (!_progress_shown || _reads->busy("progress")) return;
  std::optional<RunStart> start;
  {
    std::lock_guard lock(_run_start_lock);
    start = _run_start;
  }
  if (!start) return;
  // The last read after the harvest has ended shows what it stored in all.
  if (!_harvest_running) _progress_shown = false;
  const auto elapsed = std::chrono::seconds(_progress_clock.elapsed() / 1000);
  _reads->read<RunCounts>(
      "progress", [start = *start, saved = _spider->saved_topics()] { return read_run_counts(start, saved); },
      [this, elapsed](RunCounts counts) {
        progress_label->setText(QString::fromStdString(describe_progress(counts, elapsed)));
      },
      [](const std::exception& e) {
        log_exception(get_logger("download_frame"), spdlog::level::warn, "读取本次下载的进度失败", e);
      });
}

void DownloadFrame::stop_harvest_for_quit() {
  _abandon_wait = true;
  if (browser_open()) {
    _spider->stop();
    // A stop that arrived before the session cleared its flags, or while the browser was being launched,
    // may leave a browser behind: stop again until the harvest thread has ended.
    while (_harvest_running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (_spider->browser()) _spider->stop();
    }
  }
  _join_threads();
}

void DownloadFrame::_join_threads() {
  if (_harvest) _harvest->join();
  _stop_tasks.clear();  // each joins as it goes
}

}  // namespace tarnwick
