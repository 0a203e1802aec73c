// Claude Code's user settings: the managed hook entries, and the three permission rule lists.
#include <mutex>

#include "commands/session_commands.hpp"
#include "core/async.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

asio::awaitable<core::Result<void>> install_claude_hooks(hooks::SharedSecret holder) {
    // The lambda may take holder by reference because this coroutine's frame, which owns it, stays
    // alive until the awaited call ends. Work that outlived the await would need its own copy.
    co_return co_await core::run_blocking([&] { return hooks::install(holder); });
}

asio::awaitable<core::Result<void>> uninstall_claude_hooks() {
    co_return co_await core::run_blocking([] { return hooks::uninstall(); });
}

namespace {

// Reads leniently and never fails on shape: {"allow": ["Bash", 3]} gives just "Bash" for "allow",
// and a missing key or a non-array gives an empty list.
std::vector<std::string> string_list(const nlohmann::json& permissions, const char* key) {
    std::vector<std::string> out;
    if (!permissions.is_object()) return out;
    auto it = permissions.find(key);
    if (it == permissions.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

core::Result<ClaudePermissions> claude_permissions_get() {
    VTRY(auto path, hooks::claude_settings_path());
    std::lock_guard l(hooks::settings_mutex());
    VTRY(auto settings, hooks::read_settings(path));
    // A null value stands in for a missing "permissions" member, so string_list sees a non-object
    // and all three lists come out empty.
    static const nlohmann::json none;
    auto it = settings.find("permissions");
    const nlohmann::json& permissions = it == settings.end() ? none : *it;
    return ClaudePermissions{string_list(permissions, "allow"), string_list(permissions, "deny"),
                             string_list(permissions, "ask")};
}

core::Result<void> claude_permissions_save(const ClaudePermissions& permissions) {
    VTRY(auto path, hooks::claude_settings_path());
    // Held from the read to the write, so that two saves cannot both start from the same old
    // content and one undo the other.
    std::lock_guard l(hooks::settings_mutex());
    VTRY(auto settings, hooks::read_settings(path));
    auto& section = settings["permissions"];
    // operator[] has just added a null member if the key was absent. The change is in memory only,
    // so the refusal below leaves the file alone.
    if (section.is_null()) section = nlohmann::json::object();
    // A value of some other shape is the user's own: replacing it would lose it without a word.
    if (!section.is_object()) return core::fail("settings.json 'permissions' field must be a JSON object");
    // Each list is replaced whole, not merged; other keys of the section stay.
    section["allow"] = permissions.allow;
    section["deny"] = permissions.deny;
    section["ask"] = permissions.ask;
    return hooks::write_settings(path, settings);
}

}  // namespace velmora::commands
