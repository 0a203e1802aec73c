#pragma once
// The runtime judge's cloud side: run modes and audit entries through the API client.
#include <memory>

#include "runtime/judge.hpp"

namespace velmora::cloud {
class ApiClient;
}

namespace velmora::hooks {

class CloudJudgeServices final : public runtime::JudgeServices {
public:
    explicit CloudJudgeServices(std::shared_ptr<cloud::ApiClient> api) : api_(std::move(api)) {}
    boost::asio::awaitable<core::Result<std::optional<runtime::JudgeMode>>> fetch_run_mode(std::string mode_id) override;
    boost::asio::awaitable<core::Result<void>> log_project_memory_entry(std::string project_id, std::string kind,
                                                                        std::string title, std::string content) override;

private:
    std::shared_ptr<cloud::ApiClient> api_;
};

}  // namespace velmora::hooks
