#pragma once
// The two narrow doors through which the task bridge and the session mirror reach the cloud service.
// The task layer holds them; ApiClient implements both.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/records.hpp"
#include "core/error.hpp"

namespace velmora::cloud {

class TaskHttpSink {
public:
    virtual ~TaskHttpSink() = default;
    virtual boost::asio::awaitable<core::Result<void>> send_message(std::string task_id, TaskMessage message) = 0;
    virtual boost::asio::awaitable<core::Result<void>> report(std::string task_id, TaskReport report) = 0;
    virtual boost::asio::awaitable<core::Result<void>> heartbeat(std::string task_id) = 0;
    virtual boost::asio::awaitable<core::Result<void>> bind_session(std::string task_id,
                                                                    std::string cli_session_id) = 0;
};

class MirrorHttpSink {
public:
    virtual ~MirrorHttpSink() = default;
    virtual boost::asio::awaitable<core::Result<void>> post_events(std::string client_session_id,
                                                                   std::vector<nlohmann::json> events) = 0;
    // Whether a post could be made now: a token is there. Asked for every block of output, so it must be cheap.
    virtual boost::asio::awaitable<bool> signed_in() = 0;
};

}  // namespace velmora::cloud
