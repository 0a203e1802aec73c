#pragma once
// The argument and result records of the session, page-event and Claude Code settings commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/records.hpp"
#include "core/json.hpp"

namespace velmora::commands {

struct RuntimeRetrySessionArgs {
    std::string session_id;
};
struct RuntimeResumeSessionArgs {
    std::string session_id;
    std::optional<std::string> prompt_override;
};
struct RuntimeStopArgs {
    std::string session_id;
};
struct RuntimeSendInputArgs {
    std::string session_id;
    std::string text;
};
struct RuntimeResolveApprovalArgs {
    std::string session_id;
    std::string request_id;
    std::string option_id;
};
struct RuntimeResolveElicitationArgs {
    std::string session_id;
    std::string request_id;
    std::string value;
};
struct RuntimeGetSessionArgs {
    std::string session_id;
};
struct ReadLogArgs {
    std::string session_id;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
};

struct RunSkillPayload {
    std::string skill;
    nlohmann::json params;  // null when absent
    std::string project_path;
    std::optional<std::string> project_id;
};

// The three rule lists of Claude Code's user settings; each empty when not given.
struct ClaudePermissions {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> ask;
    bool operator==(const ClaudePermissions&) const = default;
};

// The answer of the browser-extension companion, and the command's result.
struct ExtBridgeStatus {
    bool connected = false;
};

nlohmann::ordered_json to_json(const ClaudePermissions& p);
nlohmann::ordered_json to_json(const ExtBridgeStatus& s);

}  // namespace velmora::commands

VELMORA_DECLARE_READERS(velmora::commands, RuntimeRetrySessionArgs, RuntimeResumeSessionArgs, RuntimeStopArgs,
                        RuntimeSendInputArgs, RuntimeResolveApprovalArgs, RuntimeResolveElicitationArgs,
                        RuntimeGetSessionArgs, ReadLogArgs, RunSkillPayload, ClaudePermissions, ExtBridgeStatus)
