#pragma once
// A narrow handle through which code can drive the daemon without knowing where it runs.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/daemon.hpp"

namespace velmora::daemon {

class DaemonHandle {
public:
    virtual ~DaemonHandle() = default;
    virtual boost::asio::awaitable<bool> is_running() = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
    virtual boost::asio::awaitable<void> start() = 0;
    virtual boost::asio::awaitable<DaemonStatus> status() = 0;
};

// The daemon of this process.
class InProcessDaemonHandle final : public DaemonHandle {
public:
    explicit InProcessDaemonHandle(std::shared_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}
    boost::asio::awaitable<bool> is_running() override { return daemon_->is_running(); }
    boost::asio::awaitable<void> stop() override { return daemon_->stop(); }
    boost::asio::awaitable<void> start() override { return daemon_->start(); }
    boost::asio::awaitable<DaemonStatus> status() override { return daemon_->status(); }

private:
    std::shared_ptr<Daemon> daemon_;
};

}  // namespace velmora::daemon
