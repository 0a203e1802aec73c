// The session start that is more than a call of the runtime manager: a Claude Code session that runs one of
// the user's local skills. A plain start, a retry and a resume are bound to the manager's methods in their rows.
#include <fmt/format.h>

#include "automation/skills.hpp"
#include "commands/session_commands.hpp"
#include "core/json.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

std::string build_run_skill_prompt(const std::string& skill, const nlohmann::json& params) {
    std::string rendered;
    try {
        rendered = params.dump(2);
    } catch (const std::exception&) {
        rendered = core::json::compact(params);
    }
    return fmt::format(
        "Invoke the local skill `{}` now, non-interactively, with these parameters (JSON). Do exactly what the "
        "skill defines; when done, the skill writes results back to the backend API itself.\n\nparams = {}",
        skill, rendered);
}

asio::awaitable<core::Result<runtime::SessionPublic>> run_skill(runtime::RuntimeManager& manager,
                                                               model::AppHandlePtr app, RunSkillPayload payload) {
    // The session starts whether or not the skill could be put in place; the agent reports a missing one.
    {
        std::string skill = payload.skill;
        std::filesystem::path project = payload.project_path;
        (void)co_await automation::skills::ensure_skill_in_workspace(std::move(skill), std::move(project));
    }
    nlohmann::json object = {{"runtime_kind", "claude"},
                             {"workspace_path", payload.project_path},
                             {"prompt", build_run_skill_prompt(payload.skill, payload.params)},
                             {"project_id", payload.project_id ? nlohmann::json(*payload.project_id) : nullptr}};
    auto args = core::json::read<runtime::CreateSessionArgs>(core::json::from_generic(object));
    if (!args) co_return std::unexpected(std::move(args).error());
    co_return co_await manager.start_session(std::move(*args), std::move(app));
}

}  // namespace velmora::commands
