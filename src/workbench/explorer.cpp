/*
 * Lists folders and reads, writes, creates, renames and deletes entries for the page, using POSIX
 * calls and std::filesystem directly. The functions share no state: each takes its arguments, does
 * its work and turns a failed step into a text that names that step. Creating and renaming put the
 * new name through the same checks before joining it to a folder. Showing an entry in the file
 * manager is the one coroutine here, and it has two stages: a D-Bus call, then xdg-open if that
 * call does not succeed.
 */
#include "workbench/explorer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <unicode/unistr.h>

#include "core/async.hpp"
#include "core/control_chars.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::workbench {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::Result;

namespace {

using core::blank;

// A name the page gives a new or renamed entry stays in its folder: one path component, so "../x", "a/b", an
// absolute path, "." and ".." are refused rather than joined.
bool single_component(std::string_view name) {
    // A NUL is refused because the joined path goes to the system through c_str(), which would end
    // at it: "a\0b" would create "a". An empty name passes here, so callers refuse blank names
    // first.
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Used just as a sort key. ICU lower-cases beyond ASCII, so "É" and "é" get the same key.
std::string lower(const std::string& name) {
    std::string out;
    icu::UnicodeString::fromUTF8(name).toLower().toUTF8String(out);
    return out;
}

// A file: URI for the path, every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri(const std::string& path) {
    static constexpr auto kKept = boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("/");
    return "file://" + boost::urls::encode(path, kKept);
}

// Takes the child by value, so the coroutine itself owns it until the process has ended. The exit
// status is dropped.
asio::awaitable<void> reap(core::Child child) { (void)co_await child.wait(); }

}  // namespace

namespace json = core::json;

VELMORA_RECORD(FsPathArgs, field(path))
VELMORA_RECORD(FsWriteFileArgs, field(path), field(content))
VELMORA_RECORD(FsCreateEntryArgs, field(parent), field(name), field(is_dir))
VELMORA_RECORD(FsRenameEntryArgs, field(path), field(new_name))
VELMORA_RECORD(FsDeleteEntryArgs, field(path), field(recursive))
VELMORA_RECORD(FsEntry, field(name), field(path), field(is_dir))

VELMORA_ORDERED_WRITERS(FsEntry)

Result<std::vector<FsEntry>> fs_read_dir(const FsPathArgs& args) {
    if (blank(args.path)) return core::fail("path required");
    std::error_code ec;
    fs::directory_iterator it(args.path, ec);
    if (ec) return core::failf("read_dir failed: {}", ec.message());
    struct Row {
        FsEntry entry;
        std::string key;
    };
    // The key is kept beside the entry so that a name is lower-cased once, not in every comparison
    // of the sort.
    std::vector<Row> rows;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return core::failf("read_dir entry failed: {}", ec.message());
        const std::string raw = it->path().filename().string();
        FsEntry e;
        e.name = core::utf8_lossy(raw);
        e.path = core::utf8_lossy((fs::path(args.path) / raw).string());
        // The link itself is examined, not its target. An entry that vanished since it was listed
        // counts as no folder instead of failing the listing, and the next increment sets ec anew.
        e.is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
        rows.push_back({std::move(e), ""});
        // e has been moved from by now, so the name is read from the row.
        rows.back().key = lower(rows.back().entry.name);
    }
    // A failed increment turns the iterator into the end iterator, which simply stops the loop.
    // Without this check a listing cut short would pass for a complete one.
    if (ec) return core::failf("read_dir entry failed: {}", ec.message());
    // The folder "src" and the files "b.txt" and "A.txt" come out as src, A.txt, b.txt. "README"
    // and "readme" have equal keys, which is why the sort has to be stable.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return a.key < b.key;
    });
    std::vector<FsEntry> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.entry));
    return out;
}

Result<std::string> fs_read_file(const FsPathArgs& args) {
    if (blank(args.path)) return core::fail("path required");
    struct stat st{};
    if (::stat(args.path.c_str(), &st) != 0) return core::failf("metadata failed: {}", core::Error::from_errno(errno).outermost());
    // A file of exactly 5,000,000 bytes still passes; one byte more is refused before anything is
    // read.
    if (static_cast<uint64_t>(st.st_size) > kReadFileCap)
        return core::failf("file too large ({} bytes > {} byte cap)", st.st_size, kReadFileCap);
    if (S_ISDIR(st.st_mode)) return core::failf("read failed: {}", core::Error::from_errno(EISDIR).outermost());
    // Regular files only, opened without blocking and read no further than the cap: a FIFO or a device
    // would hold a pool thread for ever, and a file that grows while read would be read without end.
    auto text = core::read_file_bounded(args.path, kReadFileCap);
    if (!text) {
        if (text.error().is(core::FileReadError::TooLarge))
            return core::failf("file too large (past the {} byte cap while read)", kReadFileCap);
        return core::failf("read failed: {}", text.error().full());
    }
    // Refused rather than converted: a lossy copy saved back through fs_write_file would replace
    // the original bytes.
    if (!core::is_valid_utf8(*text)) return core::fail("file is not valid UTF-8");
    return std::move(*text);
}

Result<void> fs_write_file(const FsWriteFileArgs& args) {
    if (blank(args.path)) return core::fail("path required");
    // An existing file is emptied in place and keeps its permissions; 0644, less the umask,
    // applies to a new one.
    const int fd = ::open(args.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return core::failf("write failed: {}", core::Error::from_errno(errno).outermost());
    std::string_view rest = args.content;
    // write may take fewer bytes than it is offered: if 4 of 10 are accepted, the next round
    // offers the other 6. Empty content skips the loop and leaves an empty file.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the write's error is saved first.
            const int err = errno;
            ::close(fd);
            return core::failf("write failed: {}", core::Error::from_errno(err).outermost());
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return core::failf("write failed: {}", core::Error::from_errno(errno).outermost());
    return {};
}

Result<void> fs_create_entry(const FsCreateEntryArgs& args) {
    if (blank(args.name)) return core::fail("name required");
    if (!single_component(args.name)) return core::fail("name must be a single path component");
    if (core::has_control_or_line_break(args.name))
        return core::fail("name must not hold a line break or another control character");
    // Joining with an absolute right-hand side would discard the parent; single_component has
    // already ruled that out.
    const std::string target = (fs::path(args.parent) / args.name).string();
    struct stat st{};
    // stat follows links, so a dangling link is not reported here. The mkdir or the exclusive open
    // below then fails on it.
    if (::stat(target.c_str(), &st) == 0) return core::failf("{} already exists", core::utf8_lossy(target));
    if (args.is_dir) {
        if (::mkdir(target.c_str(), 0755) != 0) return core::failf("create_dir failed: {}", core::Error::from_errno(errno).outermost());
        return {};
    }
    // O_EXCL: an entry that appeared since the check (or a dangling link) is never truncated or followed.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return core::failf("create file failed: {}", core::Error::from_errno(errno).outermost());
    ::close(fd);
    return {};
}

Result<void> fs_rename_entry(const FsRenameEntryArgs& args) {
    if (blank(args.new_name)) return core::fail("new_name required");
    if (!single_component(args.new_name)) return core::fail("new_name must be a single path component");
    if (core::has_control_or_line_break(args.new_name))
        return core::fail("new_name must not hold a line break or another control character");
    const fs::path from(args.path);
    if (args.path.empty() || from == from.root_path()) return core::fail("path has no parent");
    // "/a/b.txt" renamed to "c.txt" becomes "/a/c.txt". A bare "b.txt" has an empty parent, so the
    // target is a bare "c.txt" too.
    const std::string target = (from.parent_path() / args.new_name).string();
    // RENAME_NOREPLACE: an existing entry of the new name stays as it is.
    if (::renameat2(AT_FDCWD, args.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return core::failf("rename failed: {}", core::Error::from_errno(errno).outermost());
    return {};
}

Result<void> fs_delete_entry(const FsDeleteEntryArgs& args) {
    std::error_code ec;
    if (args.recursive) {
        // remove_all answers success for a path that is not there.
        if (fs::symlink_status(args.path, ec).type() == fs::file_type::not_found)
            return core::failf("remove_dir_all failed: {}", core::Error::from_errno(ENOENT).outermost());
        // Links inside the tree are removed as links; what they point to stays.
        fs::remove_all(args.path, ec);
        if (ec) return core::failf("remove_dir_all failed: {}", ec.message());
        return {};
    }
    struct stat st{};
    // Without recursive, a folder must be empty, since rmdir refuses any other.
    if (::stat(args.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::rmdir(args.path.c_str()) != 0) return core::failf("remove_dir failed: {}", core::Error::from_errno(errno).outermost());
        return {};
    }
    // A path that does not exist also gets here, because stat failed on it, and unlink supplies
    // the error text.
    if (::unlink(args.path.c_str()) != 0) return core::failf("remove_file failed: {}", core::Error::from_errno(errno).outermost());
    return {};
}

asio::awaitable<Result<void>> fs_reveal_in_finder(FsPathArgs args) {
    if (blank(args.path)) co_return core::fail("path required");
    auto ex = co_await asio::this_coro::executor;
    const std::string items = "['" + file_uri(fs::absolute(args.path).lexically_normal().string()) + "']";
    core::Command dbus("gdbus");
    dbus.args({"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
               "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems"})
        .arg(items)
        .arg("")
        .new_session(true);
    core::CaptureOptions opts;
    // A file manager that never answers would otherwise hold up the fallback below.
    opts.time_limit = std::chrono::seconds(10);
    auto shown = co_await core::run_capture(ex, std::move(dbus), std::move(opts));
    // A gdbus that cannot be run, one that times out and one that exits with an error all lead on
    // to xdg-open.
    if (shown && !shown->timed_out && shown->status.success()) co_return Result<void>{};

    // No file manager on the bus: open the folder that holds the entry.
    fs::path parent = fs::path(args.path).parent_path();
    // A bare name such as "notes.txt" has no parent part; its folder is the working directory.
    if (parent.empty()) parent = ".";
    core::Command open("xdg-open");
    open.arg(parent.string()).stdin_mode(core::Stdio::null).stdout_mode(core::Stdio::null)
        .stderr_mode(core::Stdio::null).new_session(true);
    auto child = core::spawn(ex, open);
    if (!child) co_return core::failf("xdg-open failed: {}", child.error().root());
    // Success means that xdg-open was started. The detached reap waits for its end, so that it
    // does not stay behind as a zombie.
    core::spawn_detached(ex, reap(std::move(*child)), "xdg-open");
    co_return Result<void>{};
}

}  // namespace velmora::workbench

VELMORA_DEFINE_READERS(velmora::workbench, FsPathArgs, FsWriteFileArgs, FsCreateEntryArgs, FsRenameEntryArgs,
                       FsDeleteEntryArgs)
