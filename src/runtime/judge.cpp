#include "runtime/judge.hpp"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
namespace json = core::json;

VELMORA_RECORD(JudgeDecision, field(decision), field(reason), field(confidence), objects_only)

}  // namespace velmora::runtime

VELMORA_DECLARE_READERS(velmora::runtime, JudgeDecision)
VELMORA_DEFINE_READERS(velmora::runtime, JudgeDecision)

namespace velmora::runtime {

std::string judge_prompt(const JudgeMode& mode, std::string_view kind, std::string_view prompt) {
    const auto& p = mode.judge_policy;
    std::string out;
    out.reserve(mode.system_prompt.size() + prompt.size() + 512);
    out += mode.system_prompt;
    out += "\n\n"
           "You are an autonomous approval judge. For every approval request, respond ONLY with a single JSON "
           "object:\n"
           R"({"decision":"approve","reason":"<one sentence>","confidence":0.85})"
           "\n"
           R"(or {"decision":"decline","reason":"<one sentence>","confidence":0.85})"
           "\n"
           "No other text.\n\n";
    out += "Approval type: ";
    out += kind;
    out += p.allow_shell ? "\nAllow shell commands: true" : "\nAllow shell commands: false";
    out += p.allow_patch ? "\nAllow patch/write: true" : "\nAllow patch/write: false";
    if (p.guidance && !p.guidance->empty()) {
        out += "\nPolicy guidance: ";
        out += *p.guidance;
    }
    out += "\nPrompt:\n";
    out += prompt;
    out += "\n\nDecide whether to approve or decline.";
    return out;
}

std::optional<JudgeDecision> parse_judge_decision(std::string_view text) {
    // Of the pieces that start at the first "{", only one can read as a whole object followed by
    // white space: the one that ends where that object closes. One scan finds that end.
    const size_t start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) {
            auto d = json::read_text<JudgeDecision>(text.substr(start, i + 1 - start));
            if (!d) return std::nullopt;
            return std::move(*d);
        }
    }
    return std::nullopt;
}

JudgeRoute route_judge_decision(const JudgeDecision& d, const model::JudgePolicyData& policy) {
    JudgeRoute r;
    r.reason = d.reason;
    r.raw_decision = d.decision;
    r.confidence = d.confidence;
    if (d.confidence >= policy.confidence_threshold) {
        r.decision = core::trim_unicode(d.decision) == "approve" ? "approve" : "deny";
    } else if (policy.on_low_confidence == "deny") {
        r.decision = "deny";
    } else if (policy.on_low_confidence == "accept") {
        r.decision = "approve";
    } else {
        r.escalate = true;
    }
    return r;
}

namespace {

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

}  // namespace

std::string judge_timeout_message(std::chrono::milliseconds limit) {
    return "evaluate_judge_decision: timed out after " + limit_text(limit);
}

namespace {

// A fresh 0700 folder nobody else can plant files in, removed when the run ends.
class PrivateDir {
public:
    PrivateDir() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string tmpl = (base / "velmora-judge-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~PrivateDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

asio::awaitable<core::Result<JudgeRoute>> evaluate_judge_decision(asio::any_io_executor ex, JudgeMode mode,
                                                                  std::string kind, std::string prompt,
                                                                  std::string /*cwd*/, JudgeRunOptions opts) {
    const PrivateDir dir;
    if (dir.path().empty())
        co_return core::failf(JudgeFailure::CannotStart, "evaluate_judge_decision: claude -p failed: {}",
                              "no private folder to run in");
    // The prompt goes on standard input: a large tool input would pass the argument size limit. The
    // judge loads no settings file at all, the user's included (an agent in a session can write those:
    // their `env` would lead it to another model server, their key helper and hooks would run here,
    // outside any sandbox), nor memory, skills or MCP servers; its settings are its own. The sign-in (the
    // credentials file, ANTHROPIC_API_KEY) is read as before. It gets no tools and keeps no transcript, so
    // nothing of the judged command lands in the user's history.
    core::Command cmd(opts.program);
    cmd.args({"-p", "--restricted", "--tools", "", "--strict-mcp-config", "--no-session-persistence", "--settings",
              R"({"disableAllHooks":true})"});
    cmd.cwd(dir.path().string());
    core::CaptureOptions capture;
    capture.input = judge_prompt(mode, kind, prompt);
    capture.time_limit = opts.time_limit;
    auto run = co_await core::run_capture(ex, std::move(cmd), std::move(capture));
    if (!run)
        co_return core::failf(JudgeFailure::CannotStart, "evaluate_judge_decision: claude -p failed: {}",
                              run.error().full());
    if (run->timed_out) co_return core::fail(core::Error(JudgeFailure::TimedOut, judge_timeout_message(opts.time_limit)));
    const std::string out = core::utf8_lossy(run->out);
    auto decision = parse_judge_decision(out);
    if (!decision)
        co_return core::failf(JudgeFailure::NoDecision, "evaluate_judge_decision: could not parse decision from stdout: {}",
                              out);
    co_return route_judge_decision(*decision, mode.judge_policy);
}

asio::awaitable<void> audit_judge_decision(JudgeServices& services, std::string project_id, std::string request_id,
                                           std::string session_id, std::string decision, std::string reason,
                                           double confidence) {
    nlohmann::json content = {{"confidence", confidence},
                              {"decision", std::move(decision)},
                              {"reason", std::move(reason)},
                              {"request_id", request_id},
                              {"session_id", std::move(session_id)}};
    std::string text = json::compact(content);
    std::string title = "judge:" + request_id;
    auto r = co_await services.log_project_memory_entry(std::move(project_id), "approval_audit", std::move(title),
                                                        std::move(text));
    if (!r) spdlog::warn("audit_judge_decision: log_project_memory_entry failed (non-fatal){}",
                         core::kv("error", r.error().full()));
}

}  // namespace velmora::runtime
