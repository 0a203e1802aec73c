// The session starts of the pages: a new session from its creation arguments, a retry or a resume of a
// finished one, and a Claude Code session that runs one of the user's local skills.
#include <fmt/format.h>

#include "automation/skills.hpp"
#include "commands/session_commands.hpp"
#include "core/json.hpp"

namespace velmora::commands {

namespace asio = boost::asio;

asio::awaitable<core::Result<runtime::SessionPublic>> runtime_create_session(runtime::RuntimeManager& manager,
                                                                            model::AppHandlePtr app,
                                                                            runtime::CreateSessionArgs args) {
    co_return co_await manager.start_session(std::move(args), std::move(app));
}

asio::awaitable<core::Result<runtime::SessionPublic>> runtime_retry_session(runtime::RuntimeManager& manager,
                                                                           model::AppHandlePtr app,
                                                                           RuntimeRetrySessionArgs args) {
    co_return co_await manager.retry_session(std::move(args.session_id), std::move(app));
}

asio::awaitable<core::Result<runtime::SessionPublic>> runtime_resume_session(runtime::RuntimeManager& manager,
                                                                            model::AppHandlePtr app,
                                                                            RuntimeResumeSessionArgs args) {
    co_return co_await manager.resume_session(std::move(args.session_id), std::move(args.prompt_override),
                                              std::move(app));
}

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
