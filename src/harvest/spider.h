// The harvester: opens a planet in the browser, scrolls it, captures the topic replies from the browser's
// network log, stores them and downloads what they mention.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <nlohmann/json.hpp>

#include "db/models.h"
#include "harvest/file_names.h"
#include "harvest/reply_tracker.h"
#include "harvest/webdriver.h"

namespace tarnwick {

// A stop arrived while a page waited for the disk or the database: its work was left undone, and it does not
// count as covered.
class PageAbandoned : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// The page could not be made to download an attachment: its link or its button was not found or not clickable.
class LocateError : public DriverError {
 public:
  using DriverError::DriverError;
};

// The harvester: opens a planet in the browser, scrolls it, captures the topic replies from the browser's
// network log, stores them and downloads what they mention. One instance lives as long as the download page.
class Spider {
 public:
  using SessionFactory = std::function<std::shared_ptr<BrowserSession>(const SessionOptions&)>;

  // log_handler, when given, also receives every record of the "spider" logger (the download page's log box).
  // factory makes the browser sessions; the default starts chromedriver and the browser.
  explicit Spider(std::shared_ptr<spdlog::sinks::sink> log_handler = nullptr, SessionFactory factory = nullptr);
  ~Spider();
  Spider(const Spider&) = delete;
  Spider& operator=(const Spider&) = delete;

  // How the last session ended: stopped (by `stop`, or still running), done by itself (a run without the user),
  // stopped because the community asked for a login, or failed (the browser could not start or was lost).
  enum class SessionEnd { Stopped, Done, LoginRequired, Failed };

  // A run without the user (a refresh): the browser has no window and the saved login must serve, so no time is
  // given to log in; the harvest goes on whatever `allow_automatic_download` says and ends by itself: at the
  // duplicate stop (`stop_after_duplicate_count`, 20 when it is 0) once nothing below is missing and the topics of
  // the last `reread_days` days have been read again, at the end of the timeline, or when the community asks for a
  // login (no topic reply within `time_login_wait`, or a reply saying the user is not logged in).
  void set_unattended(bool unattended, int reread_days = 7);
  SessionEnd last_end() const { return _last_end; }
  // The failure that ended the last session (its own text, English for a driver's); empty unless it failed.
  std::string last_failure() const;

  // A whole harvest session on the calling thread; returns once the loop has ended and the browser has quit.
  // Never lets a failure escape.
  void start(const std::string& link, const std::optional<std::filesystem::path>& download_dir = std::nullopt);
  void pause();
  void resume();
  void stop();
  // The open browser session, or null.
  std::shared_ptr<BrowserSession> browser() const;

  bool suspended() const { return _suspend_flag; }
  int duplicated_saved_topics() const { return _duplicated_saved_topics; }
  // Topics stored (new, changed or again as they were) since the harvester was made; a run counts from its start.
  int saved_topics() const { return _saved_topics; }
  // How many times the stored coverage has filled a hole or become complete (a reason to show it again).
  int coverage_milestones() const { return _coverage_milestones; }
  // How many times a full disk has paused the harvest (the download page shows a box for each).
  int disk_full_pauses() const { return _disk_full_pauses; }
  std::vector<std::string> sticky_files() const;
  const std::filesystem::path& download_dir() const { return _download_dir; }

  // Inner operations, callable by the tests and the benchmark.
  std::shared_ptr<BrowserSession> _init_browser();
  void _attach_browser(std::shared_ptr<BrowserSession> session);
  void _scratch();
  void _refresh_page();
  void _quit_browser();
  // Takes note of the entries in order, then handles every API reply whose load has finished, sticky replies
  // first; replies still loading wait for a later batch. The number of entries in the batch. A failure of one
  // reply is logged with its URL and the next reply follows; only a lost session (SessionLostError) ends the batch.
  int _process_events(const std::vector<Json>& batch);
  // Takes note of one network event: an API reply is kept (by request id) until its load has finished or failed.
  void _process_single_event(const Json& event);
  // Fetches the body of a reply whose load has finished, saves its topics and downloads what they mention.
  void _process_reply(const std::string& url, const std::string& request_id);
  // True while a topic request of the page has been sent and its load has neither finished nor failed.
  bool _topic_request_pending() const;
  void _download_images(const Topics& topics);
  void _download_images_in_comments(const Topics& topics);
  void _download_files(const Topics& topics);
  void _download_accounts(const Topics& topics);
  static std::vector<std::string> _extract_files(const Topics& topics);
  // Clicks the attachment in the page and waits until the browser has saved it; one more try when nothing
  // arrives, then a warning naming it. `size` is the attachment's size as the topic tells it (0: not told).
  // A download folder without room for it is a DiskFullError, before the click or once the browser gives up.
  void _download_single_file(const std::string& name, const std::filesystem::path& path, std::uintmax_t size);
  // Runs one step of a page's work until it is done: a full disk pauses the harvest until the user resumes it,
  // a database that cannot be reached is waited for; then the step runs again. A stop meanwhile abandons the
  // page (PageAbandoned): nothing of it counts as covered, and the next harvest fetches it again.
  template <typename Step>
  void _until_done(Step&& step);
  // Waits until the user resumes after a full disk (or stops).
  void _wait_out_full_disk(const std::exception& error);
  // Waits until the database answers again (or the harvest is stopped).
  void _wait_for_database(const std::exception& error);
  // A time-out or a refused connection costs only that image (from the failing size on).
  void _download_image_list(const std::vector<Image>& images);
  void _download_single_image(const Image& image);
  void _download_account_from_qa(const Topic& topic);
  // A topic page the community refused (throttled, or failed on its side): warned with its code; the page stays
  // outstanding until the same list answers, and the loop asks again after a growing back-off.
  void _page_failed(const std::string& url, const std::string& code);
  // Waits the back-off, then makes the page ask again: scrolled up so that the next scroll down reloads, or,
  // when that brought no new request, refreshed.
  void _ask_again();
  // Merges the stretch of the planet's timeline that a saved page covers into the stored coverage; logs the holes
  // it fills and the moment the planet becomes complete.
  void _record_coverage(const Span& span);
  // Writes the coverage once more and waits for the answer, when a write of this session went unanswered: after
  // it, every reader sees the coverage as the session left it. Called when the session ends.
  void _confirm_coverage();
  // The hole of the planet's coverage right below the point the pass has reached; nothing when everything older
  // is covered, or when no pass down the timeline is under way.
  std::optional<Span> _hole_below() const;
  // The planet as the user named it, for the log; its group number when it is not registered.
  std::string _planet_name();

 private:
  friend class SpiderTestPeer;

  // Runs f on the session under the session lock; SessionLostError when the browser has been quit.
  template <typename F>
  auto with_driver(F&& f) {
    std::lock_guard lock(_driver_lock);
    if (!_driver) throw SessionLostError("浏览器已关闭");
    return f(*_driver);
  }
  // Clicks the link, the download button and beside it; false when the page has no download button.
  bool click_attachment(const std::string& name);
  // Waits until a file that is not in `before` is complete in the download folder and no new partial file is
  // left; gives up after _download_timeout without any change there, when the browser removes its partial file,
  // or on a stop. DiskFullError when the browser gave up for lack of space.
  bool wait_for_download(const std::string& name, const std::map<std::string, std::uintmax_t>& before,
                         std::uintmax_t size);
  // Waits up to the given seconds; a stop (and, when asked, a resume) ends the wait early.
  void wait_seconds(int seconds, bool until_resumed = false);
  void wait_for(std::chrono::milliseconds duration, bool until_resumed = false);
  void wake();
  void fail_session(const std::string& text);
  // Whether a run without the user has done its work; logs why it ends.
  bool _unattended_done_at_duplicates();

  std::shared_ptr<spdlog::logger> _logger;
  std::shared_ptr<spdlog::sinks::sink> _log_handler;
  SessionFactory _factory;
  std::atomic<bool> _suspend_flag{false};
  std::atomic<bool> _stop_flag{false};
  std::atomic<bool> _is_scratching{false};
  mutable std::mutex _driver_lock;
  std::shared_ptr<BrowserSession> _driver;
  std::filesystem::path _download_dir;
  std::filesystem::path _cache_dir;
  mutable std::mutex _sticky_lock;
  std::vector<std::string> _sticky_files;
  std::string _group_id;
  std::atomic<int> _duplicated_saved_topics{0};
  std::atomic<int> _saved_topics{0};
  bool _unattended = false;
  int _reread_days = 7;
  std::atomic<SessionEnd> _last_end{SessionEnd::Stopped};
  mutable std::mutex _failure_lock;
  std::string _last_failure;
  int _topic_replies = 0;          // topic pages answered in this session, good or refused
  bool _login_required = false;    // a topic page said the user is not logged in
  bool _reread_announced = false;  // the re-reading of the last days has been logged
  std::chrono::steady_clock::time_point _session_began;
  std::optional<std::string> _name_of_group;  // of _group_id, read at the first look

  ReplyTracker _tracker{_logger};
  std::set<std::string> _failed_lists;    // topic lists whose last page was refused, by path
  bool _refreshed_after_failure = false;  // the page was reloaded to ask again for a refused page
  int _failures_in_row = 0;               // refused pages since the last good one
  int _asked_again = 0;                   // times asked again since the last refusal
  bool _waited_after_asking = false;      // a pass has been given to the page to send the request asked again
  std::chrono::milliseconds _backoff_base{std::chrono::seconds(30)};
  std::chrono::milliseconds _backoff_max{std::chrono::minutes(10)};
  std::optional<Spans> _coverage;      // of _group_id, read from the archive at the first page saved
  bool _coverage_unconfirmed = false;  // a write of _coverage was sent without waiting for the answer
  std::atomic<int> _coverage_milestones{0};
  std::atomic<int> _disk_full_pauses{0};
  std::optional<Span> _announced_hole;  // the hole the duplicate stop last went on for
  std::chrono::milliseconds _download_timeout{std::chrono::seconds(30)};

  std::mutex _wake_mutex;
  std::condition_variable _wake;
};

// The pause before a refused page is asked for again: the base after the first refusal in a row, doubled after
// each further one, never more than max.
std::chrono::milliseconds backoff_after(int failures, std::chrono::milliseconds base, std::chrono::milliseconds max);

}  // namespace tarnwick
