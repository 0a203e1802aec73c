#pragma once
// Files: the home folder, the configuration folder, atomic writes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace velmora::core {

// $HOME when set and not empty, else the password database's entry for this user.
Result<std::filesystem::path> home_dir();

// $HOME alone, for lookups that a user turns off by unsetting it; an empty HOME counts as unset, so that it
// never means the working folder.
std::optional<std::filesystem::path> home_from_env();

// ~/.velmora; not created or checked.
Result<std::filesystem::path> config_dir();

// ~/.velmora, created with mode 0700 when missing.
Result<std::filesystem::path> ensure_config_dir();

// Creates a folder and its missing parents; new folders get `mode`.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

// Folders under a workspace, which someone else writes (an agent, a repository): `below` (plain names, no "."
// or "..") is walked from `base` one name at a time with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or
// O_NOFOLLOW where the kernel has no openat2, so that a link on the way never takes the walk elsewhere. `base`
// is the caller's own and may be a link. Errors name the path: "… is a link, refused", "… is not a folder".
// make_dirs_beneath makes the missing folders (new ones get `mode`); check_dirs_beneath makes nothing and
// answers Missing at the first one that is missing, or success with `missing_is_fine`.
enum class BeneathError { Link = 1, NotFolder, Missing };
constexpr std::string_view error_domain(BeneathError) { return "beneath"; }
Result<void> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& below,
                               unsigned mode = 0755);
Result<void> check_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& below,
                                bool missing_is_fine = false);
// Removes `below` (a folder or a file) and what it holds, reached as above; a link inside is removed, never
// followed. Nothing there is no error.
Result<void> remove_beneath(const std::filesystem::path& base, const std::filesystem::path& below);

// Writes the file through a temporary file in the same folder, fsync and rename, so a crash
// leaves either the old or the new content. The parent folder must exist. A link is followed and its final
// target written, so the link stays. A new file gets `mode`; an existing one keeps its mode and owner, except
// that an owner-only `mode` (a secret's) is applied to it as well.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// A new name for the temporary file that write_file_atomic writes `path` through:
// ".{name}.tmp-{writer}-{unique}" beside it, {writer} (16 hex digits) the same for every write of
// this process.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Removes the temporary files of `path` that a writer killed mid-write left beside it: the names of
// temp_path_for (and the ".{name}.tmp-{16 hex digits}" of earlier builds) older than `min_age` and
// not written by this process, whose own writes may still be under way. Loaders call it for the
// files they read. Returns how many it removed; a folder it cannot list counts as none.
size_t remove_stale_temp_files(const std::filesystem::path& path,
                               std::chrono::seconds min_age = std::chrono::minutes(1));

// Whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Why read_file_bounded refused a file; the message names the path and the reason.
enum class FileReadError { NotRegular = 1, TooLarge };
constexpr std::string_view error_domain(FileReadError) { return "file_read"; }

// Whole file as bytes, for files that another user, a repository or an agent can plant: only a regular file
// (a link is followed to one), opened without blocking so a FIFO or a device cannot hang the caller, and at
// most `max_bytes`, checked on the size it reports and again while reading, so a file that grows stops too.
// A missing file fails with ENOENT as read_file does.
Result<std::string> read_file_bounded(const std::filesystem::path& path, size_t max_bytes);

// A file its loader refuses stays for a hand repair instead of being written over: it is renamed to
// "<name>.corrupt-<unix ms>" beside itself. Answers the new path.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

namespace files_detail {
Result<void> keep_aside_if_refused(const std::filesystem::path& path,
                                   const std::function<std::optional<Error>()>& refusal, std::string_view what);
}  // namespace files_detail

// Before a save replaces `path`: a regular file (or a link to one) there that `load` (any call answering a
// Result) refuses is kept aside, and a warning "{what} kept aside before the save" names both paths and the
// reason. Nothing happens when there is no such file or it loads.
template <class Load>
Result<void> keep_aside_if_unreadable(const std::filesystem::path& path, Load&& load, std::string_view what) {
    return files_detail::keep_aside_if_refused(
        path,
        [&load]() -> std::optional<Error> {
            auto loaded = load();
            if (loaded) return std::nullopt;
            return std::move(loaded).error();
        },
        what);
}

// What stat says of a file: it is the same file, unchanged, while this is equal (device, inode, size,
// modification and change times in nanoseconds; any write moves the change time, which only the kernel sets).
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` names (links followed); a path without metadata has the missing stamp.
FileStamp stamp_of(const std::filesystem::path& path);

}  // namespace velmora::core
