#pragma once
// What the readers of the agent tools' own session stores share: locations, file listing, JSON lines,
// working-folder comparison, titles and change identities. The stores are read, never written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "model/thread_records.hpp"

namespace velmora::adapters::external_sessions {

// The user's home folder, absent when it cannot be found; every store root is absent with it.
std::optional<std::filesystem::path> home_dir();

// Regular files (a link counts by its target) directly in `dir` whose name ends with `suffix`, newest
// modification first. A missing folder lists as empty; an unreadable one fails with "read_dir {dir}".
core::Result<std::vector<std::filesystem::path>> list_files_with_suffix(const std::filesystem::path& dir,
                                                                        std::string_view suffix);

// The same through every subfolder, symbolic links skipped, unreadable folders skipped; never fails.
std::vector<std::filesystem::path> walk_files_with_suffix(const std::filesystem::path& root, std::string_view suffix);

// Bounds on what the readers take from one of the tools' files: the tools' files are not ours, and a parsed
// JSON value takes several times its text's size in memory.
struct ReadLimits {
    // A thread is not read whole from a larger file (check_file_size); listing reads only the lines it needs.
    uint64_t max_file_bytes = 256ull * 1024 * 1024;
    // A longer line is skipped with a warning.
    size_t max_line_bytes = 64u * 1024 * 1024;
};

// Called with each value in turn; returning false stops the reading.
using JsonLineVisitor = std::function<bool(nlohmann::json&& value)>;

// Every line that parses as one JSON value (through core::lenient), in file order, one line in memory at a
// time; blank, broken, too deep and too long lines are skipped. Lines are split at "\n", a closing "\r"
// removed, trimmed; bytes that are not UTF-8 are replaced, so one torn character does not hide the rest of
// the file. Fails with "read {path}" when the file cannot be read.
core::Result<void> for_each_json_line(const std::filesystem::path& path, const JsonLineVisitor& visit,
                                      const ReadLimits& limits = {});
// The same from the last line to the first: what a file ends with, without reading the rest.
core::Result<void> for_each_json_line_backward(const std::filesystem::path& path, const JsonLineVisitor& visit,
                                               const ReadLimits& limits = {});

// Fails with "{path} is {size} bytes; threads are read from files of at most {max} bytes" past the bound (and
// with "read {path}" when its size cannot be found).
core::Result<void> check_file_size(const std::filesystem::path& path, const ReadLimits& limits = {});

// Every value of for_each_json_line, collected; a file past the size bound fails as in check_file_size.
core::Result<std::vector<nlohmann::json>> iter_json_lines(const std::filesystem::path& path,
                                                          const ReadLimits& limits = {});

// A whole thread: each JSON line's items from `decode`, in file order, one line in memory at a time; a file
// past the size bound fails as in check_file_size.
using RowDecoder = std::function<std::vector<model::ThreadItem>(const nlohmann::json& row)>;
core::Result<std::vector<model::ThreadItem>> read_thread_items(const std::filesystem::path& path,
                                                               const RowDecoder& decode, const ReadLimits& limits);

// The first non-blank line parsed, reading no further; absent for a file without one; a broken (or too long,
// or too deep) first line fails with "parse first json line of {path}".
core::Result<std::optional<nlohmann::json>> read_first_json_line(const std::filesystem::path& path,
                                                                 const ReadLimits& limits = {});

// Trimmed, "\" as "/", trailing "/" removed ("/" when nothing else is left); blank gives "".
std::string normalize_cwd(std::string_view text);

// The candidate is the base or lies below it (after normalize_cwd; an empty side never matches).
bool cwd_matches(std::string_view candidate, const std::filesystem::path& base);

// Every character that is not an ASCII letter or digit becomes one "-".
std::string claude_encode_project_path(const std::filesystem::path& path);

// The trimmed text (else the fallback), cut to 80 characters with "…" when longer.
std::string make_title(std::string_view text, std::string_view fallback);

// Size and "ctime:{c}:mtime:{m}:size:{size}" (nanoseconds since the epoch; creation time 0 where the
// file system does not report it); absent when the file cannot be examined.
std::optional<model::ThreadIdentity> file_identity(const std::filesystem::path& path);

// A store's time as text: numbers above 10^12 are milliseconds, others seconds; UTC RFC 3339 without
// fraction; absent when not representable.
std::optional<std::string> epoch_to_iso(std::optional<int64_t> value);

// A JSON string's text; for an array, the "text" strings of its object elements joined with "\n"; else "".
std::string extract_text(const nlohmann::json& value);

// Thread ids from outside reach paths only as one plain file-name component: not empty, not "." or
// "..", no "/" or "\" or NUL. The error names what was wrong.
core::Result<void> check_thread_id(std::string_view id);

// The same for an id that goes on a tool's command line as an option's value: it may not begin with "-",
// or the tool would take it for an option of its own.
core::Result<void> check_argument_thread_id(std::string_view id);

// A hung or very slow `sqlite3` must not hold a thread listing for ever; nor may one query fill the memory.
inline constexpr std::chrono::milliseconds kSqliteLimit = std::chrono::seconds(15);
inline constexpr std::size_t kSqliteMaxOutput = 256u * 1024 * 1024;

// Runs `sqlite3 -json DB SQL` (its own session, stdin from /dev/null, killed at `limit`) and gives the rows
// it printed. No database file gives no rows, and so does a run that exits non-zero (an unreadable or foreign
// database: the reason is logged). Fails when `sqlite3` cannot start, runs past the limit, prints more than
// `max_output` bytes, or prints something that is not a JSON array. `sql` is fixed text: values from outside
// reach it only through `sql_string_literal`.
boost::asio::awaitable<core::Result<std::vector<nlohmann::json>>> sqlite_json_rows(
    std::filesystem::path db, std::string sql, std::chrono::milliseconds limit = kSqliteLimit,
    std::size_t max_output = kSqliteMaxOutput);

// `value` as an SQL string literal: in single quotes, every quote inside doubled.
std::string sql_string_literal(std::string_view value);

}  // namespace velmora::adapters::external_sessions
