/*
 * Turns the page's JSON argument objects into the typed records of records.hpp. Most records only
 * list their fields and get their reader from the macros; the supervisor preferences are read by
 * hand, because the proxy mode goes through a function of the settings code. A failed read is
 * returned as an error, which Call::arg turns into the refusal the page sees.
 */
#include "commands/records.hpp"

#include "core/record.hpp"

// Defined with the settings records.
VELMORA_DECLARE_READERS(velmora::shell, RuntimeConsumptionLimit)

namespace velmora::commands {

namespace json = core::json;

VELMORA_RECORD(SetSessionTokenArgs, field(token), field(workspace_id), field(token_id), field(expires_at))
VELMORA_RECORD(ForgetRuntimeArgs, field(runtime_id))
VELMORA_RECORD(RuntimeMemorySessionArgs, field(session_id))
VELMORA_RECORD(RuntimeMemoryManualNoteArgs, field(session_id), field(content), field(tags))
VELMORA_RECORD(RuntimeMemoryProjectArgs, field(project_path))
VELMORA_RECORD(RuntimeDeleteCustomArgs, field(kind))
VELMORA_RECORD(RuntimeSetConcurrencyArgs, field(kind), field(limit))
VELMORA_RECORD(RuntimeSuggestModelArgs, field(task))
VELMORA_RECORD(RuntimeListThreadsArgs, field(runtime_kind), field(workspace_path))
VELMORA_RECORD(RuntimeReadThreadArgs, field(runtime_kind), field(thread_id), field(workspace_path), field(tail_limit),
               field(before_index))
VELMORA_RECORD(RuntimeSendTurnArgs, field(runtime_kind), field(thread_id), field(workspace_path), field(input))
VELMORA_RECORD(RuntimeAppServerSupportArgs, field(runtime_kind))

}  // namespace velmora::commands

// Stands outside the namespace and takes it as the first argument. SupervisorPreferencesUpdate is
// absent because its reader is written out below; listing it too would define that reader twice.
VELMORA_DEFINE_READERS(velmora::commands, SetSessionTokenArgs, ForgetRuntimeArgs, RuntimeMemorySessionArgs,
                       RuntimeMemoryManualNoteArgs, RuntimeMemoryProjectArgs, RuntimeDeleteCustomArgs,
                       RuntimeSetConcurrencyArgs, RuntimeSuggestModelArgs, RuntimeListThreadsArgs,
                       RuntimeReadThreadArgs, RuntimeSendTurnArgs, RuntimeAppServerSupportArgs)

// The proxy mode's reader lives with the settings, so this record is read field by field.
velmora::core::Result<velmora::commands::SupervisorPreferencesUpdate>
velmora::core::json::FromJson<velmora::commands::SupervisorPreferencesUpdate>::read(const Value& v,
                                                                                   const ReadOptions& opts) {
    using commands::SupervisorPreferencesUpdate;
    // Hands the caller's read options on to the record reader, so this record is read under the
    // same options as its surroundings.
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct SupervisorPreferencesUpdate",
                                    {"auto_launch_on_boot", "auto_start_daemon", "runtime_consumption_limits",
                                     "proxy_mode", "proxy_url"},
                                    ro));
    // Starts with all five fields empty; VTRY leaves at the first field that fails, so a half-read
    // update is never returned.
    SupervisorPreferencesUpdate u;
    VTRY(u.auto_launch_on_boot, r.optional<bool>("auto_launch_on_boot"));
    VTRY(u.auto_start_daemon, r.optional<bool>("auto_start_daemon"));
    // The extra parentheses keep the comma inside `std::map<...>` from splitting the macro's
    // arguments.
    VTRY(u.runtime_consumption_limits,
         (r.optional<std::map<std::string, shell::RuntimeConsumptionLimit>>("runtime_consumption_limits")));
    // Taken as a raw value first, then converted by the settings code. Without one, `u.proxy_mode`
    // stays empty rather than getting a default mode.
    VTRY(auto mode, r.optional<Value>("proxy_mode"));
    if (mode) {
        VTRY(u.proxy_mode, shell::read_proxy_mode(*mode));
    }
    VTRY(u.proxy_url, r.optional<std::string>("proxy_url"));
    // Comes after the last field is read, and can itself fail the whole record.
    VTRY_VOID(r.finish());
    return u;
}
