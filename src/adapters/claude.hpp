#pragma once
// The Claude Code adapter: launch, the stream-JSON output lines, and the transcripts the tool keeps under
// ~/.claude/projects/<project folder>/<session id>.jsonl (read, never written).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/external_sessions.hpp"
#include "adapters/stdin_tools.hpp"

namespace velmora::adapters {

inline constexpr std::string_view kMcpConfigEnv = "VELMORA_MCP_CONFIG";

// The settings every Claude Code run we start carries; settings given on the command line outrank a
// project's. A folder's own settings can switch every hook off, the gate's among them, and set the
// environment the tool gives its hooks and tool calls: a PATH that finds a program of the folder's before
// the hook script's, a library preloaded into every process. So the hooks stay on, PATH is `path` (the one
// the run starts with) and LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH are empty.
inline constexpr std::string_view kKeepHooksOnKey = "disableAllHooks";
nlohmann::json our_settings(std::string_view path);
// The PATH a run starts with: the command's own when it sets one, else ours, else the system's.
std::string run_path(const std::map<std::string, std::string>& env);

// The arguments with our settings in. The tool reads only the last --settings: one the arguments carry
// (inline JSON or a file, relative to `cwd`) gets ours folded in and goes inline; else ours goes in
// before any "--". A file that does not read as a JSON object is an error.
core::Result<std::vector<std::string>> with_our_settings(std::vector<std::string> args, const std::filesystem::path& cwd,
                                                         std::string_view path);

class ClaudeAdapter final : public StdinToolAdapter, public StreamParser, public ThreadStore, public TurnSender {
public:
    explicit ClaudeAdapter(external_sessions::ReadLimits limits = {})
        : StdinToolAdapter("claude"), limits_(limits) {}

    const StreamParser* stream_parser() const override { return this; }
    const ThreadStore* thread_store() const override { return this; }
    const TurnSender* turn_sender() const override { return this; }
    using ThreadStore::classify_thread;
    using ThreadStore::read_thread_delta;

    // "--mcp-config {VELMORA_MCP_CONFIG}" and "--resume {resume_session_id}" (each when not empty) in front
    // of the caller's arguments, with our settings; the prompt goes to standard input.
    core::Result<CommandSpec> build_command(const SessionContext& ctx) const override;

    // One tool-call partial per named "tool_use" block of a "user" or "assistant" line; other stream-JSON
    // lines give nothing; lines that are not stream JSON go to the default parser.
    std::vector<SessionEventPartial> parse_line(uint8_t stream, std::string_view line) const override;

    // The tool reads its standard input to the end before it answers, unless the session asked for
    // streamed input ("--input-format stream-json"), where each line is one more user message.
    bool closes_stdin_after_prompt(const SessionContext& ctx) const override;

    boost::asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> list_threads(
        std::optional<std::string> cwd) const override;
    boost::asio::awaitable<core::Result<std::vector<model::ThreadItem>>> read_thread(
        std::string thread_id, std::optional<std::string> cwd) const override;

    // Runs `claude --resume {id} -p -- {text}` once in `cwd`.
    boost::asio::awaitable<core::Result<void>> send_turn(std::string thread_id, std::optional<std::string> cwd,
                                                         std::vector<model::TurnInputItem> input,
                                                         Confine confine = {}) const override;

    // The blocking readers behind list_threads and read_thread (which run them on the blocking pool).
    static core::Result<std::vector<model::ThreadInfo>> list_threads_now(
        const std::optional<std::string>& cwd, const external_sessions::ReadLimits& limits = {});
    static core::Result<std::vector<model::ThreadItem>> read_thread_now(
        const std::string& thread_id, const std::optional<std::string>& cwd,
        const external_sessions::ReadLimits& limits = {});

    // With a folder: its one project folder when it exists; without: every project folder (links not
    // followed), in listing order. Nothing without a home folder or a readable projects folder.
    static std::vector<std::filesystem::path> project_dirs(const std::optional<std::filesystem::path>& cwd);

    // The thread items of one transcript row, each carrying the row's "timestamp".
    static std::vector<model::ThreadItem> decode_row(const nlohmann::json& row);

private:
    external_sessions::ReadLimits limits_;
};

}  // namespace velmora::adapters
