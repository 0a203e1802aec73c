/*
 * Plain data between the page's JSON and the command bodies. A body asks its Call for one of these
 * types by argument key, and the reader declared at the end of the header fills it. The types
 * carry shape only: limits, id formats and path rules are checked afterwards by the command that
 * uses the values.
 */
#pragma once
// The argument records of the sign-in, daemon, memory, runtime and settings commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "shell/config.hpp"

namespace velmora::commands {

// Only the token is required; the other three may be absent.
struct SetSessionTokenArgs {
    std::string token;
    std::optional<std::string> workspace_id;
    std::optional<std::string> token_id;
    std::optional<int64_t> expires_at;
};

struct ForgetRuntimeArgs {
    std::string runtime_id;
};

// The id is still unchecked text here; runtime_get_notepad tests that it is a UUID.
struct RuntimeMemorySessionArgs {
    std::string session_id;
};
// Absent tags count as an empty list when the note is saved; validate_manual_note applies the size
// limits.
struct RuntimeMemoryManualNoteArgs {
    std::string session_id;
    std::string content;
    std::optional<std::vector<std::string>> tags;
};
// Holds the path as the page wrote it; validate_project_path must run before it is used.
struct RuntimeMemoryProjectArgs {
    std::string project_path;
};

struct RuntimeDeleteCustomArgs {
    std::string kind;
};

// The initial 0 keeps `limit` defined in a record that has not been filled yet.
struct RuntimeSetConcurrencyArgs {
    std::string kind;
    uint32_t limit = 0;
};
struct RuntimeSuggestModelArgs {
    std::string task;
};

// Optional throughout, so "not sent" differs from "sent as false": `{"auto_start_daemon": false}`
// fills that field and leaves the other four empty.
struct SupervisorPreferencesUpdate {
    std::optional<bool> auto_launch_on_boot;
    std::optional<bool> auto_start_daemon;
    std::optional<std::map<std::string, shell::RuntimeConsumptionLimit>> runtime_consumption_limits;
    std::optional<shell::ProxyMode> proxy_mode;
    std::optional<std::string> proxy_url;
};

// What the dashboard sends to four names that are not registered; no command reads them.
struct RuntimeListThreadsArgs {
    std::string runtime_kind;
    std::optional<std::string> workspace_path;
};
struct RuntimeReadThreadArgs {
    std::string runtime_kind;
    std::string thread_id;
    std::optional<std::string> workspace_path;
    std::optional<uint64_t> tail_limit;
    std::optional<uint64_t> before_index;
};
struct RuntimeSendTurnArgs {
    std::string runtime_kind;
    std::string thread_id;
    std::optional<std::string> workspace_path;
    std::string input;
};
struct RuntimeAppServerSupportArgs {
    std::string runtime_kind;
};

}  // namespace velmora::commands

// Declares the FromJson specializations, which must be visible before a body reads one of these
// types. A new record needs its name here and a reader in records.cpp.
VELMORA_DECLARE_READERS(velmora::commands, SetSessionTokenArgs, ForgetRuntimeArgs, RuntimeMemorySessionArgs,
                        RuntimeMemoryManualNoteArgs, RuntimeMemoryProjectArgs, RuntimeDeleteCustomArgs,
                        RuntimeSetConcurrencyArgs, RuntimeSuggestModelArgs, SupervisorPreferencesUpdate,
                        RuntimeListThreadsArgs, RuntimeReadThreadArgs, RuntimeSendTurnArgs,
                        RuntimeAppServerSupportArgs)
