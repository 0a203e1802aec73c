#include "commands/records.hpp"

#include "core/record.hpp"

// Defined with the settings records.
VELMORA_DECLARE_READERS(velmora::shell, RuntimeConsumptionLimit)

namespace velmora::commands {

namespace json = core::json;

#define F(name) VELMORA_FIELD(S, name)

constexpr auto describe(const SetSessionTokenArgs*) {
    using S = SetSessionTokenArgs;
    return json::record("struct SetSessionTokenArgs", F(token), F(workspace_id), F(token_id), F(expires_at));
}
constexpr auto describe(const ForgetRuntimeArgs*) {
    using S = ForgetRuntimeArgs;
    return json::record("struct ForgetRuntimeArgs", F(runtime_id));
}
constexpr auto describe(const RuntimeMemorySessionArgs*) {
    using S = RuntimeMemorySessionArgs;
    return json::record("struct RuntimeMemorySessionArgs", F(session_id));
}
constexpr auto describe(const RuntimeMemoryManualNoteArgs*) {
    using S = RuntimeMemoryManualNoteArgs;
    return json::record("struct RuntimeMemoryManualNoteArgs", F(session_id), F(content), F(tags));
}
constexpr auto describe(const RuntimeMemoryProjectArgs*) {
    using S = RuntimeMemoryProjectArgs;
    return json::record("struct RuntimeMemoryProjectArgs", F(project_path));
}
constexpr auto describe(const RuntimeDeleteCustomArgs*) {
    using S = RuntimeDeleteCustomArgs;
    return json::record("struct RuntimeDeleteCustomArgs", F(kind));
}
constexpr auto describe(const RuntimeSetConcurrencyArgs*) {
    using S = RuntimeSetConcurrencyArgs;
    return json::record("struct RuntimeSetConcurrencyArgs", F(kind), F(limit));
}
constexpr auto describe(const RuntimeSuggestModelArgs*) {
    using S = RuntimeSuggestModelArgs;
    return json::record("struct RuntimeSuggestModelArgs", F(task));
}
constexpr auto describe(const RuntimeListThreadsArgs*) {
    using S = RuntimeListThreadsArgs;
    return json::record("struct RuntimeListThreadsArgs", F(runtime_kind), F(workspace_path));
}
constexpr auto describe(const RuntimeReadThreadArgs*) {
    using S = RuntimeReadThreadArgs;
    return json::record("struct RuntimeReadThreadArgs", F(runtime_kind), F(thread_id), F(workspace_path),
                        F(tail_limit), F(before_index));
}
constexpr auto describe(const RuntimeSendTurnArgs*) {
    using S = RuntimeSendTurnArgs;
    return json::record("struct RuntimeSendTurnArgs", F(runtime_kind), F(thread_id), F(workspace_path), F(input));
}
constexpr auto describe(const RuntimeAppServerSupportArgs*) {
    using S = RuntimeAppServerSupportArgs;
    return json::record("struct RuntimeAppServerSupportArgs", F(runtime_kind));
}

#undef F

}  // namespace velmora::commands

VELMORA_DEFINE_READERS(velmora::commands, SetSessionTokenArgs, ForgetRuntimeArgs, RuntimeMemorySessionArgs,
                       RuntimeMemoryManualNoteArgs, RuntimeMemoryProjectArgs, RuntimeDeleteCustomArgs,
                       RuntimeSetConcurrencyArgs, RuntimeSuggestModelArgs, RuntimeListThreadsArgs,
                       RuntimeReadThreadArgs, RuntimeSendTurnArgs, RuntimeAppServerSupportArgs)

// The proxy mode's reader lives with the settings, so this record is read field by field.
velmora::core::Result<velmora::commands::SupervisorPreferencesUpdate>
velmora::core::json::FromJson<velmora::commands::SupervisorPreferencesUpdate>::read(const Value& v,
                                                                                   const ReadOptions& opts) {
    using commands::SupervisorPreferencesUpdate;
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct SupervisorPreferencesUpdate",
                                    {"auto_launch_on_boot", "auto_start_daemon", "runtime_consumption_limits",
                                     "proxy_mode", "proxy_url"},
                                    ro));
    SupervisorPreferencesUpdate u;
    VTRY(u.auto_launch_on_boot, r.optional<bool>("auto_launch_on_boot"));
    VTRY(u.auto_start_daemon, r.optional<bool>("auto_start_daemon"));
    VTRY(u.runtime_consumption_limits,
         (r.optional<std::map<std::string, shell::RuntimeConsumptionLimit>>("runtime_consumption_limits")));
    VTRY(auto mode, r.optional<Value>("proxy_mode"));
    if (mode) {
        VTRY(u.proxy_mode, shell::read_proxy_mode(*mode));
    }
    VTRY(u.proxy_url, r.optional<std::string>("proxy_url"));
    VTRY_VOID(r.finish());
    return u;
}
