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
#include "runtime/session_end.hpp"

namespace velmora::runtime {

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
