/*
 * Cuts a date range into chunks, turns column names into folder names, and runs bulk exports whose
 * progress goes through a queue. Every export hands its loop to _run, which catches whatever ends
 * it, queues the last message and then clears the shared running flag. Inside the loop, records
 * come in through _next_readable and go out through _write; both add to the success and failure
 * counts, kept in topics, from which progress is computed. A stop request travels as a JobStopped
 * exception from _stop_point up to _run. The counts are not reset, so one ExportJob object serves
 * one export.
 */
#include "export/export_jobs.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <algorithm>
#include <exception>
#include <utility>

#include "db/bson_codec.h"
#include "db/repository.h"
#include "export/articles.h"
#include "shell/errors.h"
#include "shell/log.h"
#include "shell/utils.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr qint64 kDaySeconds = 24 * 60 * 60;
// Bytes of a column's folder name; with " (n)" and ".docx" it stays far below the 255 a file name may hold.
constexpr qsizetype kColumnNameBytes = 150;

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("export");
}

std::string progress_text(std::int64_t done, std::int64_t total) {
  return "导出进度: " + std::to_string(done) + "/" + std::to_string(total);
}

// A total of 0 counts as finished, which also avoids a division by zero. The result is not capped:
// more topics done than counted give a share above 1.
double share(std::int64_t done, std::int64_t total) {
  return total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
}

// Matches a device name that is the whole name or stands before its first dot, in either case:
// "con" and "Aux.txt" match, "CONSOLE" and "COM10" do not.
bool is_reserved_device_name(const QString& name) {
  // Windows refuses these as file names, also with an extension after them ("CON.txt").
  static const QRegularExpression reserved(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
  return reserved.match(name).hasMatch();
}

// Adds whole characters until the next one would pass the limit, then stops. With 150 bytes, 50
// Chinese characters of 3 bytes each fit; the 51st would make 153 and is left out with all that
// follows.
QString cut_to_bytes(const QString& name, qsizetype max_bytes) {
  QString out;
  qsizetype bytes = 0;
  for (qsizetype i = 0; i < name.size();) {
    // A surrogate pair is taken as one piece: half a pair has no valid UTF-8 form, so measuring or
    // cutting between the halves would damage the character.
    qsizetype width = name[i].isHighSurrogate() && i + 1 < name.size() ? 2 : 1;
    QString piece = name.mid(i, width);
    qsizetype piece_bytes = piece.toUtf8().size();
    if (bytes + piece_bytes > max_bytes) break;
    out += piece;
    bytes += piece_bytes;
    i += width;
  }
  return out;
}

// Ends a job between two units of work when its owner asks it to stop.
struct JobStopped {};

}  // namespace

// From 15 January 08:00 to 2 March 12:00 there are three chunks: 15 January 08:00 to the end of
// January, the whole of February, and 1 March to 2 March 12:00. A start after the end gives no
// chunk.
std::vector<TimeChunk> month_chunks(const QDateTime& start, const QDateTime& end) {
  std::vector<TimeChunk> chunks;
  for (QDateTime s = start; s <= end; s = start_of_next_month(s)) {
    QDateTime e = std::min(end_of_month(s), end);
    chunks.push_back({s, e, s.toString(QStringLiteral("yyyy-MM")).toStdString()});
  }
  return chunks;
}

std::vector<TimeChunk> day_chunks(const QDateTime& start, const QDateTime& end) {
  std::vector<TimeChunk> chunks;
  for (QDateTime s = start; s <= end; s = s.addSecs(kDaySeconds)) {
    // One second short of a day, because both ends belong to the chunk: a start at 08:00:00 ends
    // at 07:59:59 the next day, and the next chunk begins at 08:00:00 with no second shared.
    QDateTime e = std::min(s.addSecs(kDaySeconds - 1), end);
    chunks.push_back({s, e, s.toString(QStringLiteral("yyyy-MM-dd")).toStdString()});
  }
  return chunks;
}

Json create_time_filter(const QDateTime& start, const QDateTime& end) {
  // An end of 23:59:59 in Beijing becomes 15:59:59.999 UTC on the same day.
  QDateTime last_instant = end.toUTC().addMSecs(999);
  return Json{{"create_time", {{"$gte", make_date(start.toUTC())}, {"$lte", make_date(last_instant)}}}};
}

// The order of the steps matters. The cut comes before the trailing dots and spaces are replaced,
// since cutting can leave one of them at the end, and the device name check looks at the name
// after both. For example, "a/b. " first becomes "a_b. " and then "a_b__".
std::string column_folder_name(const std::string& column_name) {
  QString in = QString::fromStdString(column_name);
  QString name;
  for (QChar c : in) {
    bool refused = c.unicode() < 0x20 || c.unicode() == 0x7f || QStringLiteral("<>:\"/\\|?*").contains(c);
    name += refused ? QChar(u'_') : c;
  }
  name = cut_to_bytes(name, kColumnNameBytes);
  // Windows drops trailing dots and spaces, so "a." and "a" would share a folder there; "." and ".." name
  // the folder itself and its parent everywhere.
  qsizetype keep = name.size();
  while (keep > 0 && (name[keep - 1] == QChar(u'.') || name[keep - 1] == QChar(u' '))) --keep;
  for (qsizetype i = keep; i < name.size(); ++i) name[i] = QChar(u'_');
  if (name.isEmpty()) name = QStringLiteral("_");
  // Cutting to one byte less leaves room for the underscore within the same limit.
  if (is_reserved_device_name(name)) name = cut_to_bytes(name, kColumnNameBytes - 1) + QChar(u'_');
  return name.toStdString();
}

// Compares case-folded names but returns them as spelled. A generated name counts as taken too:
// "News", "news", "news (2)" give "News", "news (2)", "news (2) (2)". The result has one entry per
// input at the same index, which _export_by_column_merge relies on.
std::vector<std::string> column_folder_names(const std::vector<std::string>& column_names) {
  std::vector<std::string> names;
  QSet<QString> taken;
  for (const std::string& column : column_names) {
    std::string base = column_folder_name(column);
    std::string name = base;
    for (int n = 2; taken.contains(QString::fromStdString(name).toCaseFolded()); ++n)
      name = base + " (" + std::to_string(n) + ")";
    taken.insert(QString::fromStdString(name).toCaseFolded());
    names.push_back(name);
  }
  return names;
}

ExportJob::ExportJob(ExportRequest request, std::shared_ptr<ProgressQueue> queue,
                     std::shared_ptr<std::atomic<bool>> running)
    : _request(std::move(request)), _queue(std::move(queue)), _running(std::move(running)) {}

// The three early endings differ for the page: a stop is queued without the failed flag, an error
// of either kind with it. They report the topics handled so far, successes and failures together,
// as the share reached.
template <typename Body>
void ExportJob::_run(const char* job_name, Body&& body) {
  std::int64_t total = _request.topic_count;
  try {
    body();
    // done_text replaces only the base sentence; a failure count is appended to either wording.
    // The default names topic_count, not the number written: 3 failures among 120 read as 120 in
    // total, 3 of them failed.
    std::string end =
        _request.done_text.empty() ? "导出完成, 总贴数" + std::to_string(total) + "个" : _request.done_text;
    if (_failure > 0) end += ", 其中" + std::to_string(_failure) + "个导出失败, 详见日志";
    _queue->put({1.0, end});
  } catch (const JobStopped&) {
    std::int64_t done = _success + _failure;
    logger()->warn("{} 导出已停止 (已处理{}/{})", job_name, done, total);
    _queue->put({share(done, total), "导出已停止 (已处理" + std::to_string(done) + "/" + std::to_string(total) + ")"});
  } catch (const std::exception& error) {
    log_exception(logger(), spdlog::level::err, std::string(job_name) + " 导出中断", error);
    std::int64_t done = _success + _failure;
    std::string meaning = _failure_text ? _failure_text(error) : "程序内部错误";
    _queue->put({share(done, total),
                 "导出失败: " + meaning + "，详细信息已写入日志 (已处理" + std::to_string(done) + "/" +
                     std::to_string(total) + ")",
                 true});
  } catch (...) {
    logger()->error("{} 导出中断: 未知错误", job_name);
    std::int64_t done = _success + _failure;
    _queue->put(
        {share(done, total), "导出失败 (已处理" + std::to_string(done) + "/" + std::to_string(total) + ")", true});
  }
  logger()->info("{} 导出结束: 成功{}个, 失败{}个", job_name, _success, _failure);
  // Cleared only after the last message is queued: the page unlocks its window once it sees both.
  _running->store(false);
}

// Without a stop check set, the job runs to its end. Do not call this inside the callable given to
// _write: the catch-all there would count the stop as a failed write and carry on.
void ExportJob::_stop_point() const {
  if (_stop_requested && _stop_requested()) throw JobStopped{};
}

// The outcome applies to every topic of the document: a merged document of 40 that fails adds 40
// to _failure, even if part of it reached the disk. Nothing is rethrown, so the caller's loop goes
// on with the next unit.
template <typename Write>
void ExportJob::_write(std::int64_t topics, const std::string& what, Write&& write) {
  try {
    write();
    _success += topics;
  } catch (const std::exception& error) {
    log_exception(logger(), spdlog::level::err, "导出失败: " + what, error);
    _failure += topics;
  } catch (...) {
    logger()->error("导出失败: {}: 未知错误", what);
    _failure += topics;
  }
}

// Checks for a stop before each read, so that reading a long result can be interrupted as well.
// Unreadable records send no progress message of their own; they show in the next one.
template <typename T>
std::optional<T> ExportJob::_next_readable(Cursor<T>& cursor) {
  _stop_point();
  // One odd record costs that record: it is counted as failed and the job goes on.
  return cursor.next_readable([this](const Json& doc, const ValidationError& error) {
    log_unreadable_topic("export", doc, error);
    ++_failure;
  });
}

// Holds the whole result in memory, because the merged writers take a vector. A stop during the
// reading drops the records gathered so far, which then appear in neither count.
template <typename T>
std::vector<T> ExportJob::_read_all(Cursor<T> cursor) {
  std::vector<T> out;
  while (auto record = _next_readable(cursor)) out.push_back(std::move(*record));
  return out;
}

void ExportJob::_report_progress() {
  std::int64_t done = _success + _failure;
  _queue->put({share(done, _request.topic_count), progress_text(done, _request.topic_count)});
}

// A chunk without readable topics writes no document but still sends a progress message, which
// then includes any records that failed to read.
void ExportJob::_merge_by_chunks(const std::vector<TimeChunk>& chunks, const fs::path& export_dir,
                                 TopicType topic_type) {
  for (const TimeChunk& chunk : chunks) {
    _stop_point();
    Json filter = create_time_filter(chunk.start, chunk.end);
    if (topic_type == TopicType::QA) {
      std::vector<Qa> qas = _read_all(search_qa("", 0, 0, _request.group_id, filter, 1));
      if (!qas.empty())
        _write(static_cast<std::int64_t>(qas.size()), chunk.label,
               [&] { convergent_export_qas(export_dir, chunk.label, chunk.label, qas); });
    } else {
      std::vector<Talk> talks = _read_all(search_talk("", 0, 0, _request.group_id, _request.only_owner, filter, 1));
      if (!talks.empty())
        _write(static_cast<std::int64_t>(talks.size()), chunk.label,
               [&] { convergent_export_talks(export_dir, chunk.label, chunk.label, talks); });
    }
    _report_progress();
  }
}

void ExportJob::_export_by_month_merge(const fs::path& export_dir, TopicType topic_type) {
  _run("按月合并",
       [&] { _merge_by_chunks(month_chunks(_request.start_date, _request.end_date), export_dir, topic_type); });
}

void ExportJob::_export_by_day_merge(const fs::path& export_dir, TopicType topic_type) {
  _run("按天合并",
       [&] { _merge_by_chunks(day_chunks(_request.start_date, _request.end_date), export_dir, topic_type); });
}

// Each topic is a unit of its own for _write, so a failed document costs one topic and the
// progress moves after every topic.
void ExportJob::_export_by_no_merge(const fs::path& export_dir, TopicType topic_type) {
  _run("不合并", [&] {
    Json filter = create_time_filter(_request.start_date, _request.end_date);
    if (topic_type == TopicType::QA) {
      auto cursor = search_qa("", 0, 0, _request.group_id, filter);
      while (auto qa = _next_readable(cursor)) {
        _write(1, "问答 " + std::to_string(qa->topic_id), [&] { export_qa(export_dir, *qa); });
        _report_progress();
      }
    } else {
      auto cursor = search_talk("", 0, 0, _request.group_id, _request.only_owner, filter);
      while (auto talk = _next_readable(cursor)) {
        _write(1, "话题 " + std::to_string(talk->topic_id), [&] { export_talk(export_dir, *talk); });
        _report_progress();
      }
    }
  });
}

// The filter comes from `q` alone; _request supplies only the total and the end text. Its
// topic_count therefore has to belong to the same query for the shares to make sense. The merged
// branches send no message before the final one.
void ExportJob::_export_search_result(const fs::path& export_dir, const QueryParams& q, bool merge) {
  _run("搜索结果", [&] {
    const bool qa = q.topic_type == TopicType::QA;
    if (merge && qa) {
      std::vector<Qa> qas = _read_all(search_qa(SearchKeyword(q.keyword, q.include_comments), 0, 0, q.group_id));
      // The folder name is taken inside the callable, so it carries the time at which writing
      // begins, after all topics were read.
      _write(static_cast<std::int64_t>(qas.size()), "问答合集",
             [&] { convergent_export_qas(export_dir, current_datetime_str_2(), "问答合集", qas); });
    } else if (merge) {
      std::vector<Talk> talks =
          _read_all(search_talk(SearchKeyword(q.keyword, q.include_comments), 0, 0, q.group_id, q.only_owner));
      _write(static_cast<std::int64_t>(talks.size()), "话题合集",
             [&] { convergent_export_talks(export_dir, current_datetime_str_2(), "话题合集", talks); });
    } else if (qa) {
      auto cursor = search_qa(SearchKeyword(q.keyword, q.include_comments), 0, 0, q.group_id);
      while (auto record = _next_readable(cursor)) {
        _write(1, "问答 " + std::to_string(record->topic_id), [&] { export_qa(export_dir, *record); });
        _report_progress();
      }
    } else {
      auto cursor = search_talk(SearchKeyword(q.keyword, q.include_comments), 0, 0, q.group_id, q.only_owner);
      while (auto record = _next_readable(cursor)) {
        _write(1, "话题 " + std::to_string(record->topic_id), [&] { export_talk(export_dir, *record); });
        _report_progress();
      }
    }
  });
}

// A talk is written and counted once for each column it sits in: 10 talks, 3 of them in two
// columns and the rest in one, bring the count to 13 and the share to 1.3.
void ExportJob::_export_by_column_merge(const fs::path& export_dir) {
  _run("按专栏合并", [&] {
    Json time = create_time_filter(_request.start_date, _request.end_date);
    std::vector<std::string> columns = list_columns(_request.group_id);
    // The stored name selects the talks and appears in the log; the cleaned name at the same index
    // goes to the writers, since a column name may hold a separator that cannot be part of a file
    // name.
    std::vector<std::string> folders = column_folder_names(columns);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      _stop_point();
      Json filter = time;
      filter["columns.name"] = columns[i];
      std::vector<Talk> talks = _read_all(search_talk("", 0, 0, _request.group_id, _request.only_owner, filter));
      // Skipped before the progress message, unlike an empty month or day.
      if (talks.empty()) continue;
      _write(static_cast<std::int64_t>(talks.size()), "专栏 " + columns[i],
             [&] { convergent_export_talks(export_dir, folders[i], folders[i], talks); });
      _report_progress();
    }
  });
}

}  // namespace tarnwick
