/*
 * Checks the fixed editor table against PATH, either to list the editors found or to start one of
 * them on a folder. Both uses look the command up at call time and keep nothing in between, so an
 * editor listed earlier can still be refused when it is opened. Each refusal is returned as text.
 */
#include "commands/ide_launcher.hpp"

#include <fmt/format.h>

#include "core/process.hpp"

namespace velmora::commands::ide_launcher {

nlohmann::ordered_json to_json(const IdeInfo& i) {
    nlohmann::ordered_json out;
    out["id"] = i.id;
    out["display_name"] = i.display_name;
    return out;
}

std::vector<IdeInfo> detect_installed_ides() {
    std::vector<IdeInfo> out;
    for (const auto& row : kIdes)
        if (core::find_executable(row.command)) out.push_back({std::string(row.id), std::string(row.display_name)});
    return out;
}

std::expected<void, std::string> open_in_ide(std::string_view id, const std::string& path) {
    // Ids are unique in the table, so the loop needs no early exit; "sublime" picks the row whose
    // command is `subl`.
    const IdeRow* row = nullptr;
    for (const auto& r : kIdes)
        if (r.id == id) row = &r;
    if (!row) return std::unexpected(fmt::format("unknown ide id: {}", id));
    const std::string command(row->command);
    if (path.starts_with("-")) return std::unexpected(fmt::format("spawning `{} {}`: the path must not begin with \"-\"", command, path));
    auto exe = core::find_executable(command);
    if (!exe) return std::unexpected(fmt::format("spawning `{} {}`: program not found: {}", command, path, command));
    // In a session of its own, with nothing of ours but null standard streams: a socket or file it
    // inherited would outlive this process in the editor.
    core::Command cmd(exe->string());
    cmd.arg(path).stdin_mode(core::Stdio::null).stdout_mode(core::Stdio::null).stderr_mode(core::Stdio::null);
    auto r = core::spawn_detached(cmd);
    if (!r) {
        const auto& chain = r.error().chain();
        std::string reason;
        // Entry 0 is left out because the message below opens with its own `spawning` text: a
        // chain of A, B, C gives "B: C".
        for (size_t i = 1; i < chain.size(); ++i) reason += (i > 1 ? ": " : "") + chain[i];
        return std::unexpected(fmt::format("spawning `{} {}`: {}", command, path, reason));
    }
    return {};
}

}  // namespace velmora::commands::ide_launcher
