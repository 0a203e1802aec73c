/*
 * Finds and creates the configuration folder, walks and deletes folder trees below a base through
 * open descriptors, and reads, replaces and sets aside single files. The walks first split the
 * relative path into plain names, then open one folder at a time from its parent's descriptor, so
 * each step depends on the one before. Writing goes from link resolution to a temporary name, then
 * data, owner, mode, sync and rename, in that order. The temporary names carry a per-process
 * number, the one state shared between calls, by which the cleanup of leftovers spares this
 * process's own files.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/log_format.hpp"
#include "core/time.hpp"

namespace velmora::core {

namespace fs = std::filesystem;

std::optional<fs::path> home_from_env() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    return std::nullopt;
}

Result<fs::path> home_dir() {
    if (auto h = home_from_env()) return *h;
    // The strings `pw` points to live in `buf`, so `buf` must outlive the reads of `out->pw_dir`;
    // the returned path has its own copy.
    struct passwd pw {};
    struct passwd* out = nullptr;
    std::string buf(16384, '\0');
    // getpwuid_r answers 0 with `out` null when the user has no entry, so the return code alone
    // does not prove a result.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
        return fs::path(out->pw_dir);
    return fail("unable to resolve $HOME for config dir");
}

Result<fs::path> config_dir() {
    VTRY(auto home, home_dir());
    return home / ".velmora";
}

// Works from the top down by recursion: for "a/b/c" it makes "a", then "a/b", then "a/b/c". A
// folder that exists ends the recursion, and its mode is left alone. An empty path counts as done.
Result<void> create_dirs(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as that folder.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return failf("{} exists and is not a folder", dir.string());
    }
    // The root is its own parent; without the comparison the recursion would not end there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        VTRY_VOID(create_dirs(dir.parent_path(), mode));
    }
    // EEXIST is accepted because another process can make the folder after the stat above. It also
    // covers a trailing slash: for "a/b/" the parent "a/b" was just made by the recursive call.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return fail(Error::from_errno(errno).context(fmt::format("creating folder {}", dir.string())));
    return {};
}

namespace {

// Sole owner of a descriptor, closed on destruction; -1 stands for none. Declaring the moves
// removes the copies, so two objects cannot close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it; from then on the caller, or whoever took it
    // over, must close it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Splits a relative path into the names a walk opens one by one: "a/b/" gives "a" and "b", while
// "a/../b" is refused. An empty path gives an empty list, which open_beneath takes as the base
// itself.
Result<std::vector<std::string>> plain_names(const fs::path& below) {
    std::vector<std::string> names;
    if (below.is_absolute()) return failf("{} is not a relative path", below.string());
    for (const auto& part : below) {
        std::string name = part.string();
        if (name.empty()) continue;  // a trailing slash
        if (name == "." || name == "..") return failf("{} is not a plain relative path", below.string());
        names.push_back(std::move(name));
    }
    return names;
}

// The folder `name` in the folder `dir`, never through a link; -1 with errno (ELOOP for a link) otherwise.
int open_child_dir(int dir, const std::string& name) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    // openat2 rejects a struct with unknown bits set, so the fields not filled in here must be
    // zero.
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    // A kernel before 5.6, or a seccomp filter that does not know the call: one name with O_NOFOLLOW is the same.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = ::openat(dir, name.c_str(), flags);
    // From here on the call has failed, and errno is the only account of why; it is saved before
    // fstatat can overwrite it.
    if (fd >= 0) return static_cast<int>(fd);
    // O_DIRECTORY answers ENOTDIR for a link too: tell the two apart.
    const int err = errno;
    struct stat st {};
    const bool link = err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    errno = link ? ELOOP : err;
    return -1;
}

// Turns the errno of open_child_dir into an error callers can test by kind. It has no success
// path, so VTRY_VOID around it always leaves the calling function.
Result<void> refused(const fs::path& reached, int err) {
    switch (err) {
        case ELOOP: return failf(BeneathError::Link, "{} is a link, refused", reached.string());
        case ENOTDIR: return failf(BeneathError::NotFolder, "{} is not a folder", reached.string());
        case ENOENT: return failf(BeneathError::Missing, "{} does not exist", reached.string());
        default: return fail(Error::from_errno(err).context(fmt::format("opening folder {}", reached.string())));
    }
}

// Returns a descriptor for the last folder of the walk, or for `base` when `names` is empty. With
// a `mode` missing folders are made on the way; without one the first missing folder ends the walk
// as Missing.
Result<Fd> open_beneath(const fs::path& base, const std::vector<std::string>& names, std::optional<unsigned> mode) {
    // No O_NOFOLLOW here: only the names below the base are held to the rule against links.
    Fd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        const int err = errno;
        return fail(Error::from_errno(err).context(fmt::format("opening folder {}", base.string())));
    }
    // Used for messages only; the opens go through the descriptor, not through this path.
    fs::path reached = base;
    for (const auto& name : names) {
        reached /= name;
        int fd = open_child_dir(at.get(), name);
        if (fd < 0 && errno == ENOENT && mode) {
            // If something else took the name in the meantime, EEXIST lets the walk go on, and the
            // open below decides whether it is a real folder. A link put there is still refused.
            if (::mkdirat(at.get(), name.c_str(), *mode) != 0 && errno != EEXIST) {
                const int err = errno;
                return fail(Error::from_errno(err).context(fmt::format("creating folder {}", reached.string())));
            }
            fd = open_child_dir(at.get(), name);
        }
        if (fd < 0) {
            VTRY_VOID(refused(reached, errno));
        }
        // The move assignment closes the parent's descriptor, so the walk holds one folder open
        // between steps, however deep it goes.
        at = Fd(fd);
    }
    return at;
}

// What the folder `dir` holds, then the folder: each entry through the folder's descriptor, a link unlinked.
Result<void> remove_contents(int dir, const fs::path& shown) {
    // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and `dir`
    // stays usable for the unlinkat calls below.
    Fd listing(::dup(dir));
    DIR* d = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!d) return fail(Error::from_errno(errno).context(fmt::format("listing folder {}", shown.string())));
    // The stream owns the descriptor now; without the release it would be closed twice.
    listing.release();
    // The names are collected before anything is removed, since readdir does not promise a steady
    // listing while entries disappear. It also closes the stream before the recursion opens more
    // folders.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& name : names) {
        // Tried as a file first: this removes a link itself, not its target. An entry that has
        // vanished already counts as removed.
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // Linux answers EISDIR for a folder and POSIX names EPERM; both lead to the folder branch.
        // Any other errno is a real failure.
        if (errno != EISDIR && errno != EPERM) {
            const int err = errno;
            return fail(Error::from_errno(err).context(fmt::format("removing {}", (shown / name).string())));
        }
        Fd child(open_child_dir(dir, name));
        if (child.get() < 0) {
            VTRY_VOID(refused(shown / name, errno));
        }
        VTRY_VOID(remove_contents(child.get(), shown / name));
        // A folder can only be removed once empty, hence after the recursion.
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            const int err = errno;
            return fail(Error::from_errno(err).context(fmt::format("removing {}", (shown / name).string())));
        }
    }
    return {};
}

}  // namespace

Result<void> make_dirs_beneath(const fs::path& base, const fs::path& below, unsigned mode) {
    VTRY(auto names, plain_names(below));
    // Only the making matters: the descriptor of the last folder is closed at the end of this
    // statement.
    if (auto fd = open_beneath(base, names, mode); !fd) return std::unexpected(std::move(fd).error());
    return {};
}

Result<void> check_dirs_beneath(const fs::path& base, const fs::path& below, bool missing_is_fine) {
    VTRY(auto names, plain_names(below));
    auto fd = open_beneath(base, names, std::nullopt);
    // `missing_is_fine` forgives only Missing; a link or a non-folder on the way fails in either
    // case.
    if (!fd && !(missing_is_fine && fd.error().is(BeneathError::Missing))) return std::unexpected(std::move(fd).error());
    return {};
}

// Opens the parent of the last name and removes that name relative to it. For "a/b/c" the walk
// opens "a/b" and "c" is unlinked there, as a file or link if possible, else emptied and removed
// as a folder.
Result<void> remove_beneath(const fs::path& base, const fs::path& below) {
    VTRY(auto names, plain_names(below));
    // An empty `below` would otherwise mean the base itself, which this function does not remove.
    if (names.empty()) return failf("{}: nothing to remove below it", base.string());
    const std::string last = names.back();
    names.pop_back();
    auto parent = open_beneath(base, names, std::nullopt);
    // When a folder on the way is missing, the target cannot exist either, so there is nothing to
    // do.
    if (!parent && parent.error().is(BeneathError::Missing)) return {};
    if (!parent) return std::unexpected(std::move(parent).error());
    const fs::path shown = base / below;
    if (::unlinkat(parent->get(), last.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) {
        const int err = errno;
        return fail(Error::from_errno(err).context(fmt::format("removing {}", shown.string())));
    }
    Fd dir(open_child_dir(parent->get(), last));
    if (dir.get() < 0) return refused(shown, errno);
    VTRY_VOID(remove_contents(dir.get(), shown));
    if (::unlinkat(parent->get(), last.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        const int err = errno;
        return fail(Error::from_errno(err).context(fmt::format("removing {}", shown.string())));
    }
    return {};
}

Result<fs::path> ensure_config_dir() {
    VTRY(auto dir, config_dir());
    VTRY_VOID(create_dirs(dir, 0700));
    return dir;
}

namespace {

constexpr size_t kHexDigits = 16;

// One generator per thread, seeded on its first use, so threads need no lock between them.
uint64_t random_u64() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
}

// Drawn once: a process id comes back after a restart, this does not.
uint64_t this_writer() {
    static const uint64_t writer = random_u64();
    return writer;
}

// Shared by the naming and the cleanup, which must agree on it: "settings.json" gives
// ".settings.json.tmp-".
std::string temp_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

// Lower case only, because the names are printed with {:016x}.
bool is_hex(std::string_view s) {
    return s.size() == kHexDigits && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// The writer number comes first so that the cleanup can tell whose file it is; the second number
// is new on each call and keeps parallel writes of one path apart. A bare file name gets "." as
// its folder, which puts the temporary file beside it.
fs::path temp_path_for(const fs::path& path) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return dir / fmt::format("{}{:016x}-{:016x}", temp_prefix(path), this_writer(), random_u64());
}

size_t remove_stale_temp_files(const fs::path& path, std::chrono::seconds min_age) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = temp_prefix(path);
    const std::string ours = fmt::format("{:016x}", this_writer());
    const auto cutoff = fs::file_time_type::clock::now() - min_age;
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened, or an error while stepping, ends the loop quietly with the
    // count so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const bool earlier_form = is_hex(rest);
        // The current form is 16 + 1 + 16 = 33 characters with the dash at index 16; the earlier
        // one is 16 digits alone. Other names that share the prefix are left alone.
        const bool current_form = rest.size() == 2 * kHexDigits + 1 && rest[kHexDigits] == '-' &&
                                  is_hex(rest.substr(0, kHexDigits)) && is_hex(rest.substr(kHexDigits + 1));
        if (!earlier_form && !current_form) continue;
        if (current_form && rest.substr(0, kHexDigits) == ours) continue;
        std::error_code fec;
        // is_regular_file follows links, so a link to a file would pass it; the second test keeps
        // links out.
        if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
        const auto written = fs::last_write_time(it->path(), fec);
        // A file whose age cannot be read is kept, as is one younger than `min_age`, which another
        // process may still be writing.
        if (fec || written > cutoff) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    if (removed > 0)
        spdlog::info("files: removed stale temporary files{}{}", kv("count", removed), kv("path", path.string()));
    return removed;
}

namespace {

// The file a write of `path` lands in: a link (a dotfile manager's, say) is followed to its final target so that
// the link stays; with the target's status when it exists.
struct WriteTarget {
    fs::path path;
    std::optional<struct stat> existing;
};

// Follows the links by hand because the target may not exist yet: a dangling link yields the path
// it names, with no status, and the write then creates that file.
Result<WriteTarget> resolve_write_target(const fs::path& path) {
    fs::path at = path;
    // Bounds the walk, so links that point at each other end in ELOOP instead of looping forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return WriteTarget{at, std::nullopt};
            return fail(Error::from_errno(errno).context(fmt::format("reading {}", at.string())));
        }
        if (!S_ISLNK(st.st_mode)) return WriteTarget{at, st};
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return fail(Error::from_errno(errno).context(fmt::format("reading link {}", at.string())));
        // readlink adds no terminator and returns the length, so the string is cut to it.
        link.resize(static_cast<size_t>(n));
        const fs::path next(link);
        // A relative target counts from the link's own folder: "/home/u/a" pointing to "dots/a"
        // gives "/home/u/dots/a".
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return fail(Error::from_errno(ELOOP).context(fmt::format("following {}", path.string())));
}

}  // namespace

Result<void> write_file_atomic(const fs::path& requested, std::string_view data, unsigned new_mode) {
    VTRY(auto target, resolve_write_target(requested));
    const fs::path& path = target.path;
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path tmp = temp_path_for(path);
    // A file we rewrite keeps its mode, so a user's 0600 settings file stays 0600; only a caller that asks for
    // an owner-only mode (a secret of ours) gets exactly that on an existing file too.
    const bool owner_only = (new_mode & 077) == 0;
    // With 0600, 0600 & 077 is 0, so the new mode wins even over an existing 0644 file. With 0644
    // the result is 044, and an existing 0600 file stays 0600.
    const unsigned mode = target.existing && !owner_only ? (target.existing->st_mode & 07777) : new_mode;

    // O_EXCL makes the open fail if the name is taken, even by a link, so no other file is written
    // through it.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("creating {}", tmp.string())));
    // Takes the error number as an argument because close and unlink can change errno.
    auto abandon = [&](int err, std::string what) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(Error::from_errno(err).context(std::move(what)));
    };
    size_t off = 0;
    // write may take only part of the data, so the loop goes on from `off`; an interrupted call is
    // repeated.
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno, fmt::format("writing {}", tmp.string()));
        }
        off += static_cast<size_t>(n);
    }
    // The umask may have narrowed the mode; a secret file must end up exactly as asked.
    if (target.existing) {
        // Keep the owner where we may (root rewriting a user's file); otherwise at least the group.
        if (::fchown(fd, target.existing->st_uid, target.existing->st_gid) != 0) {
            // A uid of -1 leaves the owner as it is. The result is dropped on purpose: a refused
            // group change does not fail the write.
            [[maybe_unused]] const int group_only = ::fchown(fd, static_cast<uid_t>(-1), target.existing->st_gid);
        }
    }
    // Must come after fchown, which can clear the set-user-ID and set-group-ID bits that `mode`
    // may carry.
    if (::fchmod(fd, mode) != 0) return abandon(errno, fmt::format("setting mode of {}", tmp.string()));
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) return abandon(errno, fmt::format("syncing {}", tmp.string()));
    // `abandon` is not used from here on, because it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::from_errno(err).context(fmt::format("closing {}", tmp.string())));
    }
    // Same folder means same file system, so the rename swaps the file in one step and a reader
    // sees either the old or the new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(Error::from_errno(err).context(fmt::format("replacing {}", path.string())));
    }
    // The rename itself is durable only once the folder is synced.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Reads until end of file without trusting a reported size. The errors carry only the errno, not
// the path.
Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::from_errno(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<fs::path> keep_aside(const fs::path& path) {
    // Two set aside within one millisecond must not land on one name: the second would replace the first.
    for (auto ms = now_unix_millis();; ++ms) {
        auto aside = path;
        aside += fmt::format(".corrupt-{}", ms);
        // RENAME_NOREPLACE tests and renames in one step. If the name ending in 1000 is taken, the
        // call fails with EEXIST and the loop tries 1001.
        int r = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: the name is looked at first instead.
            std::error_code ec;
            if (fs::exists(aside, ec)) continue;
            r = ::rename(path.c_str(), aside.c_str());
        }
        if (r == 0) return aside;
        if (errno != EEXIST)
            return fail(Error(std::error_code(errno, std::generic_category()).message())
                            .context(fmt::format("keeping aside {}", path.string())));
    }
}

Result<void> files_detail::keep_aside_if_refused(const fs::path& path,
                                                 const std::function<std::optional<Error>()>& refusal,
                                                 std::string_view what) {
    // Only a file holds what the user had; anything else in its place fails the save as it stands.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    // Asked only after the file test, so a missing file does not cost a load.
    auto refused = refusal();
    if (!refused) return {};
    // If the rename fails, its error is returned, so the caller knows the refused file is still in
    // its place.
    VTRY(auto aside, keep_aside(path));
    spdlog::warn("{} kept aside before the save{}{}{}", what, kv("path", path.string()), kv("aside", aside.string()),
                 kv("error", log_excerpt(refused->full())));
    return {};
}

Result<std::string> read_file_bounded(const fs::path& path, size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(Error::from_errno(errno));
    // The argument is built before the body runs, so an errno inside it is read before close can
    // change it.
    auto done = [fd](auto&& result) {
        ::close(fd);
        return std::forward<decltype(result)>(result);
    };
    struct stat st {};
    // Asks the open descriptor rather than the path, so the type and size belong to the very file
    // that is read below, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return done(fail(Error::from_errno(errno)));
    if (!S_ISREG(st.st_mode))
        return done(failf(FileReadError::NotRegular, "{} is not a regular file", path.string()));
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return done(failf(FileReadError::TooLarge, "{} is larger than {} bytes", path.string(), max_bytes));
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // One byte past the cap is enough to know the file grew beyond it.
        const size_t room = std::min(sizeof buf, max_bytes + 1 - out.size());
        const ssize_t n = ::read(fd, buf, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done(fail(Error::from_errno(errno)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // With a cap of 10, the first read asks for up to 11 bytes: 10 fit and the next read looks
        // for the end, while 11 are refused.
        if (out.size() > max_bytes)
            return done(failf(FileReadError::TooLarge, "{} is larger than {} bytes", path.string(), max_bytes));
    }
    return done(Result<std::string>(std::move(out)));
}

FileStamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    // Any stat failure, not only a missing file, gives the default stamp, whose `exists` is false.
    if (::stat(path.c_str(), &st) != 0) return {};
    // Widened to 64 bits before multiplying; 2 s and 5 ns become 2000000005.
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace velmora::core
