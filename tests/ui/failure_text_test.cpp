// What a message box says about a failure: Chinese for the user, whatever language the failure spoke.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "db/errors.h"
#include "db/workspace_move.h"
#include "harvest/httpclient.h"
#include "shell/errors.h"
#include "ui/failure_text.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// An errno value no text speaks of (EXFULL is Linux's own).
#ifdef EXFULL
constexpr int kUnknownErrno = EXFULL;
#else
// The value must stay one that failure_text has no wording for: the case "an unknown system error"
// needs it to reach the general text for file operations.
constexpr int kUnknownErrno = ECHILD;
#endif

TEST(FailureText, EveryKindOfFailureIsToldInChinese) {
  struct Case {
    const char* name;
    // Held by pointer to the base so that one table can carry each real type unsliced;
    // failure_text receives a std::exception reference and must tell the types apart behind it.
    std::shared_ptr<std::exception> error;
    std::string shown;
  };
  // WorkspaceMoveError and DatabaseError keep the Chinese they start with, and only the foreign
  // part after it is translated or cut: "无法写入 ...: Permission denied" keeps its path and gets a
  // Chinese reason, while "数据库启动超时: 2024-..." ends before the colon. The colon in
  // "db.example.net:27017" is no such cut. The HTTP errors lose their address although their text
  // is partly Chinese; of the refused upload only status 413 remains.
  const std::vector<Case> cases = {
      {"a move that ran out of space half-way",
       std::make_shared<WorkspaceMoveError>(
           "filesystem error: cannot create directory: No space left on device [/mnt/usb/data]"),
       "磁盘空间不足，请清理磁盘后再试"},
      {"our text with the system's reason after it",
       std::make_shared<WorkspaceMoveError>("无法写入 /mnt/usb/data/x: Permission denied"),
       "无法写入 /mnt/usb/data/x: 没有访问权限，请换一个目录或检查权限"},
      {"our own Chinese text", std::make_shared<WorkspaceMoveError>("目标目录中已存在 data"), "目标目录中已存在 data"},
      {"a file system error",
       std::make_shared<fs::filesystem_error>("cannot create", std::make_error_code(std::errc::read_only_file_system)),
       "磁盘是只读的，请换一个目录"},
      {"an unknown system error", std::make_shared<std::system_error>(kUnknownErrno, std::generic_category(), "x"),
       "文件操作失败"},
      {"the database server's own words", std::make_shared<OperationFailure>("Regular expression is invalid", 2),
       "数据库拒绝了该操作"},
      {"a deployment that cannot be reached",
       std::make_shared<DatabaseError>("无法连接数据库 db.example.net:27017: No suitable servers found: "
                                       "`serverSelectionTimeoutMS` expired"),
       "无法连接数据库 db.example.net:27017"},
      {"the database's output after our text",
       std::make_shared<DatabaseError>("数据库启动超时: 2024-01-02T03:04:05 lock file in use"), "数据库启动超时"},
      {"our database text with no English", std::make_shared<DatabaseError>("数据库端口已被占用"),
       "数据库端口已被占用"},
      {"a server lost in the middle of a run",
       std::make_shared<ConnectionFailure>("No suitable servers found: `serverSelectionTimeoutMS` expired"),
       "无法连接数据库"},
      {"a connection that failed", std::make_shared<HttpConnectionError>("连接 http://x 失败: Couldn't connect"),
       "无法连接服务器，请检查网络后再试"},
      {"a refused upload", std::make_shared<HttpRequestException>("请求 http://x 失败, 状态码 413", 413),
       "服务器返回错误 (状态码 413)"},
      {"a record that does not validate", std::make_shared<ValidationError>("owner.name", "field required"),
       "存储的记录不完整或格式不对"},
      {"a library's English", std::make_shared<std::runtime_error>("basic_string::_M_create"), "程序内部错误"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it; the name says
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(failure_text(*c.error), c.shown) << c.name;
  // failure_message puts the action in front, joins it to the failure_text wording with a colon
  // and ends with the pointer to the log.
  EXPECT_EQ(failure_message("操作失败", WorkspaceMoveError("目标目录中已存在 data")),
            "操作失败: 目标目录中已存在 data，详细信息已写入日志");
}

}  // namespace
}  // namespace tarnwick
