/*
 * Loads and saves the layout as one JSON file, and turns the callback of a folder picker into
 * something a coroutine can await. Nothing is kept in memory between calls, so the file on disk is
 * the only state the load and the save share. Both judge an existing file with the same reader,
 * which means a file the load would refuse is also one the save moves aside before it writes.
 * Failures come back as results whose text names the step and the path.
 */
#include "workbench/layout.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/log_format.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::workbench {

namespace fs = std::filesystem;
namespace json = core::json;
using core::Result;

VELMORA_RECORD(LaunchConfig, field(kind).or_default(), field(command).omit_absent(), field(args).or_default())
VELMORA_RECORD(LayoutInfo, field(group), field(split), field(order), fields_default)
VELMORA_RECORD(LocalDir, field(name), field(path))
VELMORA_RECORD(WindowConfig, field(id), field(project_id).omit_absent(), field(repo_name).omit_absent(), field(cwd),
               field(title).or_default(), field(launch).or_default(), field(auto_intervention).or_default(),
               field(cols).or_default(), field(rows).or_default(), field(layout).or_default(),
               field(last_claude_session_id).omit_absent())
VELMORA_RECORD(WorkbenchState, field(version), field(global_auto_intervention), field(local_dirs), field(windows),
               fields_default)

VELMORA_ORDERED_WRITERS(LaunchConfig, LayoutInfo, LocalDir, WindowConfig, WorkbenchState)

Result<fs::path> workbench_path() {
    VTRY(auto dir, core::config_dir());
    return dir / "terminal-workbench.json";
}

namespace {

// Only reads and reports, and leaves the file where it is, so the save can use it as a test of the
// old file. The prefix "reading" or "parsing" tells which step refused it.
Result<WorkbenchState> read_layout(const fs::path& path) {
    auto text = core::read_file_bounded(path, kMaxLayoutBytes);
    if (!text) return core::fail(std::move(text.error()).context("reading " + path.string()));
    auto state = json::read_text<WorkbenchState>(*text);
    if (!state) return core::fail(std::move(state.error()).context("parsing " + path.string()));
    return state;
}

}  // namespace

Result<WorkbenchState> terminal_workbench_load() {
    VTRY(auto path, workbench_path());
    struct stat st{};
    // lstat does not follow a link, so a dangling symbolic link counts as something standing there
    // and goes on to the read. With no entry at all, the defaults are a success, not an error.
    if (::lstat(path.c_str(), &st) != 0) return WorkbenchState{};
    core::remove_stale_temp_files(path);
    auto state = read_layout(path);
    if (state) return state;
    // Whatever stands there (a file that does not read, one too large, a folder) goes aside now, so that the
    // page's next change is saved, and the page is told where it went.
    const std::string reason = state.error().full();
    auto aside = core::keep_aside(path);
    if (!aside) {
        spdlog::warn("workbench: the layout file could not be read nor set aside{}{}{}", core::kv("path", path.string()),
                     core::kv("error", core::log_excerpt(reason)), core::kv("rename_error", aside.error().full()));
        // The file is still in place here, so the plain error goes back without a claim that it
        // was moved. The next save tries again to keep it aside.
        return core::fail(std::move(state.error()));
    }
    spdlog::warn("workbench: the layout file could not be read and was set aside{}{}{}", core::kv("path", path.string()),
                 core::kv("aside", aside->string()), core::kv("error", core::log_excerpt(reason)));
    // A successful move is still reported as an error, so the page learns of it. A load after that
    // finds no file and returns the defaults.
    return core::failf("the layout could not be read and was set aside as {}: {}", aside->string(), reason);
}

Result<void> terminal_workbench_save(const WorkbenchState& state) {
    VTRY(auto path, workbench_path());
    const fs::path dir = path.parent_path();
    if (auto made = core::create_dirs(dir); !made) return core::fail(std::move(made.error()).context("creating " + dir.string()));
    // A layout that does not read stays beside the new one, for a hand repair, instead of being replaced by
    // what the page showed without it.
    auto kept = core::keep_aside_if_unreadable(path, [&path] { return read_layout(path); },
                                               "workbench: unreadable layout file");
    const std::string text = json::pretty(to_json(state));
    // When the old file could not be kept aside, the write is skipped, because it would replace
    // the only copy. Both failures then share the context and the log line below.
    auto wrote = kept ? core::write_file_atomic(path, text) : Result<void>(std::unexpected(std::move(kept.error())));
    if (!wrote) {
        auto failed = std::move(wrote.error()).context("writing " + path.string());
        spdlog::warn("workbench: the layout could not be saved{}{}", core::kv("path", path.string()),
                     core::kv("error", core::log_excerpt(failed.full())));
        return core::fail(std::move(failed));
    }
    return {};
}

boost::asio::awaitable<Result<std::optional<std::string>>> terminal_pick_directory(FolderPicker* picker) {
    // Without a picker the answer is the same as for a cancel: a success that holds no folder.
    if (!picker) co_return std::optional<std::string>{};
    // One slot is enough for the single answer, so the callback can leave it from whatever thread
    // it runs on without waiting for the coroutine.
    auto channel = core::make_channel<std::optional<std::string>>(1);
    auto rx = std::move(channel.second);
    // The picker holds the only sender: dropping the callback uncalled closes the channel.
    picker->pick_folder([tx = std::move(channel.first)](std::optional<fs::path> chosen) {
        // A cancel is sent as an empty optional and not left unsent, which keeps it apart from a
        // picker that ended without an answer.
        std::optional<std::string> answer;
        if (chosen) answer = core::utf8_lossy(chosen->string());
        (void)tx.try_send(std::move(answer));
    });
    // The result has two layers: the outer one is empty when the channel closed, the inner one
    // when the user cancelled.
    auto answer = co_await rx.recv();
    if (!answer) co_return core::fail("channel closed");
    co_return std::move(*answer);
}

}  // namespace velmora::workbench

VELMORA_DEFINE_READERS(velmora::workbench, LaunchConfig, LayoutInfo, LocalDir, WindowConfig, WorkbenchState)
