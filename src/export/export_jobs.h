// The bulk export jobs: the topics of a filter written out one document each or merged in one of four ways,
// run on a background task that reports its progress to the page.
#pragma once

#include <QDateTime>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/repository.h"
#include "shell/queue.h"

namespace tarnwick {

// What a bulk export job tells its page: the share of topics done (0 at the start, 1 at the end, above 1 when a
// talk sits in several columns) and the text shown above the bar.
struct ProgressMessage {
  double fraction = 0;
  std::string label;
  bool failed = false;  // the job's end message when it ended early: the page also shows it in a box
  bool operator==(const ProgressMessage&) const = default;
};
using ProgressQueue = Queue<ProgressMessage>;

// The search page's filter, read from the controls on the window thread and handed to workers as a value.
struct QueryParams {
  std::string keyword;
  TopicType topic_type = TopicType::TALK;
  std::int64_t group_id = 0;  // 0: all planets
  bool only_owner = false;
  bool include_comments = false;  // a topic is also found by the text of its comments
};

// The export page's request as a job reads it: a range of whole seconds in Beijing time, the planet (0 = all),
// the owner-only choice for talks and the number of topics counted for it.
struct ExportRequest {
  QDateTime start_date;
  QDateTime end_date;
  std::int64_t group_id = 0;
  bool only_owner = false;
  std::int64_t topic_count = 0;
  // The end message of a job that ran to its end; the two pages word it differently. Empty: the export page's
  // "导出完成, 总贴数{topic_count}个".
  std::string done_text;
};

// One merged document's share of the range: [start, end], both whole seconds, and the label that names its
// folder and files.
struct TimeChunk {
  QDateTime start;
  QDateTime end;
  std::string label;
};

// Calendar months of Beijing time, labelled YYYY-MM: the first chunk starts at `start`, the last ends at `end`.
std::vector<TimeChunk> month_chunks(const QDateTime& start, const QDateTime& end);
// 24-hour windows that begin at `start`'s time of day, labelled YYYY-MM-DD; the last ends at `end`.
std::vector<TimeChunk> day_chunks(const QDateTime& start, const QDateTime& end);

// The `create_time` filter of the seconds from `start` to `end`, both included, in UTC. Topics carry
// milliseconds, so the upper bound takes in the whole of the last second: a topic at 23:59:59.500 on the last
// day of a month belongs to that month and to no gap between two chunks.
Json create_time_filter(const QDateTime& start, const QDateTime& end);

// A column name as one file name inside the bulk export folder: the characters that Windows, macOS or Linux
// refuse (separators, controls, <>:"|?*) become "_", trailing dots and spaces too, a name of dots only becomes
// underscores, a reserved device name (CON, COM1, ...) gets "_" after it, and the result holds at most 150 bytes
// of UTF-8 cut at a character boundary (room for the extensions and a suffix).
std::string column_folder_name(const std::string& column_name);
// The folder names of a list of columns, in order: names that would fall on the same folder (also when they
// differ only in case, as on Windows and macOS) get " (2)", " (3)", ... so no column overwrites another.
std::vector<std::string> column_folder_names(const std::vector<std::string>& column_names);

// The bulk export jobs. Each writes through the export entry points, counts what was written and what
// failed, puts a progress message after each unit of work and finally the end message, and only then clears
// `running`. A writer's error or a stored topic that cannot be read is logged and counted and the job goes on;
// the end message then gives both counts. Any other error (the database stops answering) ends the job with a
// message that says so. No job touches a widget.
class ExportJob {
 public:
  ExportJob(ExportRequest request, std::shared_ptr<ProgressQueue> queue, std::shared_ptr<std::atomic<bool>> running);

  // One merged document per month, oldest topic first.
  void _export_by_month_merge(const std::filesystem::path& export_dir, TopicType topic_type);
  // One merged document per 24 hours from the start time, oldest topic first.
  void _export_by_day_merge(const std::filesystem::path& export_dir, TopicType topic_type);
  // One folder per topic, newest first, streamed from the database one topic at a time.
  void _export_by_no_merge(const std::filesystem::path& export_dir, TopicType topic_type);
  // One merged document per column of the planet (talks only), newest first.
  void _export_by_column_merge(const std::filesystem::path& export_dir);
  // The search page's whole result, newest first: one folder per topic with a progress message after each, or,
  // merged, one document "话题合集" / "问答合集" in a sub-folder named by the time it was written.
  void _export_search_result(const std::filesystem::path& export_dir, const QueryParams& query, bool merge);

  // Read between units of work: once it answers true the job ends early with "导出已停止" (the application quits).
  void set_stop_check(std::function<bool()> stop_requested) { _stop_requested = std::move(stop_requested); }
  // What an error that ends the job means for the user, in Chinese, for the end message; the error itself goes
  // to the log. Without it the message says "程序内部错误".
  void set_failure_text(std::function<std::string(const std::exception&)> failure_text) {
    _failure_text = std::move(failure_text);
  }

  std::int64_t success() const { return _success; }
  std::int64_t failure() const { return _failure; }

 private:
  template <typename Body>
  void _run(const char* job_name, Body&& body);
  void _merge_by_chunks(const std::vector<TimeChunk>& chunks, const std::filesystem::path& export_dir,
                        TopicType topic_type);
  // Runs one call of the writers for `topics` topics and counts them as written or failed.
  template <typename Write>
  void _write(std::int64_t topics, const std::string& what, Write&& write);
  void _report_progress();
  // The next record that validates; each one that does not is logged with its id and counted as failed.
  template <typename T>
  std::optional<T> _next_readable(Cursor<T>& cursor);
  template <typename T>
  std::vector<T> _read_all(Cursor<T> cursor);

  ExportRequest _request;
  std::shared_ptr<ProgressQueue> _queue;
  std::shared_ptr<std::atomic<bool>> _running;
  void _stop_point() const;

  std::function<bool()> _stop_requested;
  std::function<std::string(const std::exception&)> _failure_text;
  std::int64_t _success = 0;
  std::int64_t _failure = 0;
};

}  // namespace tarnwick
