#pragma once
// The output pipeline of one piped session, from its launch to its end: the child, its output
// readers (each read's lines as one block, with the adapter's events among them, to every observer), the
// input writer, and the end once the child has gone and its output is all emitted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/async.hpp"
#include "core/process.hpp"
#include "model/events.hpp"
#include "model/session_handle.hpp"

namespace velmora::runtime {

// How a session ended: its final state, its exit code (none after a stop) and its terminal event.
struct SessionOutcome {
    model::SessionState state = model::SessionState::Failed;
    std::optional<int32_t> exit_code;
    model::SessionEvent terminal;
};

// How a piped session ended, from how its process ended: a tool that a signal ended once the stop was asked
// (the stop's signals, the program's own SIGTERM when it quits) was stopped; otherwise its exit code decides,
// 0 completed and anything else (none, after a signal nobody asked for) failed.
SessionOutcome outcome_of(const std::string& session_id, const core::Result<core::ExitStatus>& status, bool stop_asked);

// The steps after the terminal event. A pane session runs neither.
struct EndSteps {
    bool post_session = false;  // tests, commit, pull request of a completed session
    bool memory = false;        // the memory end step (skill learning, or the last action only)
};

// What a pipeline needs of the one that runs its session.
class PipelineOwner {
public:
    virtual ~PipelineOwner() = default;
    // A partial event of the session's output as a full event; a request is registered before its
    // event exists.
    virtual model::SessionEvent partial_to_event(const std::string& session_id, adapters::SessionEventPartial p) = 0;
    // The child's leader has been waited for: its process group may name another one from now on.
    virtual void child_waited(const std::string& session_id) = 0;
    // The record, the terminal event and the end steps, once the output has closed.
    virtual boost::asio::awaitable<void> finish(model::SessionHandlePtr handle, SessionOutcome outcome,
                                                EndSteps steps) = 0;
};

class OutputPipeline {
public:
    struct Session {
        std::string id;
        model::SessionHandlePtr handle;
        adapters::AdapterPtr adapter;
        // Written to the child's input first (a line end added), when the adapter feeds it that way.
        std::optional<std::string> prompt;
        bool close_stdin_after_prompt = false;
    };

    // Takes the child's pipes; `stdin_rx` is the receiving end of the session's input channel.
    OutputPipeline(std::shared_ptr<PipelineOwner> owner, core::Child child, core::Receiver<model::InputBytes> stdin_rx,
                   Session session);
    ~OutputPipeline();
    OutputPipeline(const OutputPipeline&) = delete;
    OutputPipeline& operator=(const OutputPipeline&) = delete;

    // Both readers, the input writer and the end, awaited together; the pipeline lives until then.
    static boost::asio::awaitable<void> run(std::shared_ptr<OutputPipeline> pipeline);

private:
    struct Stream;
    boost::asio::awaitable<void> read_output(Stream& o);
    boost::asio::awaitable<void> write_input();
    boost::asio::awaitable<void> end_session();

    std::shared_ptr<PipelineOwner> owner_;
    Session s_;
    core::Child child_;
    std::unique_ptr<Stream> out_;
    std::unique_ptr<Stream> err_;
    std::optional<core::Child::Stream> stdin_pipe_;
    core::Receiver<model::InputBytes> stdin_rx_;
    struct Counts;
    std::unique_ptr<Counts> counts_;
};

}  // namespace velmora::runtime
