#pragma once
// The pipeline of one session in a detached tmux pane, from its launch to its end: the tailer of the pane's
// output file (its lines as stdout blocks) and the watcher of the pane's end, then the end once the pane has
// gone and its output is all emitted.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/time.hpp"
#include "model/session_handle.hpp"
#include "runtime/session_end.hpp"
#include "tmux/tmux_backend.hpp"

namespace velmora::runtime {

class PanePipeline {
public:
    struct Session {
        std::string id;
        model::SessionHandlePtr handle;
        tmux::TmuxSpawn spawn;
        // Checks of the pane without new output after which it counts as stalled, and their period.
        uint64_t stall_limit = 300;
        core::Duration interval = std::chrono::seconds(1);
    };

    PanePipeline(std::shared_ptr<PipelineOwner> owner, Session session);
    PanePipeline(const PanePipeline&) = delete;
    PanePipeline& operator=(const PanePipeline&) = delete;

    // The tailer and the watcher, awaited together; the pipeline lives until then.
    static boost::asio::awaitable<void> run(std::shared_ptr<PanePipeline> pipeline);

private:
    boost::asio::awaitable<void> tail();
    boost::asio::awaitable<void> watch();

    std::shared_ptr<PipelineOwner> owner_;
    Session s_;
    core::CancellationToken pane_gone_;  // the watcher saw the pane end (or ended it)
    core::CancellationToken drained_;    // the tailer has emitted everything the file holds
};

}  // namespace velmora::runtime
