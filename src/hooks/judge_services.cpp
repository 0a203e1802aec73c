/*
 * Passes the judge's two cloud calls on to the API client, and cuts a fetched run mode down to the
 * two fields the judge gets: its system prompt and its judge policy.
 */
#include "hooks/judge_services.hpp"

#include "cloud/api_client.hpp"

namespace velmora::hooks {

boost::asio::awaitable<core::Result<std::optional<runtime::JudgeMode>>> CloudJudgeServices::fetch_run_mode(
    std::string mode_id) {
    auto r = co_await api_->fetch_run_mode(std::move(mode_id));
    if (!r) co_return std::unexpected(std::move(r).error());
    // A call that worked but found no mode gives an empty optional, not an error, so the caller
    // can tell it from a failed fetch.
    if (!*r) co_return std::optional<runtime::JudgeMode>();
    co_return std::optional<runtime::JudgeMode>(runtime::JudgeMode{(*r)->system_prompt, (*r)->judge_policy});
}

boost::asio::awaitable<core::Result<void>> CloudJudgeServices::log_project_memory_entry(std::string project_id,
                                                                                        std::string kind,
                                                                                        std::string title,
                                                                                        std::string content) {
    co_return co_await api_->log_project_memory_entry(std::move(project_id), std::move(kind), std::move(title),
                                                      std::move(content));
}

}  // namespace velmora::hooks
