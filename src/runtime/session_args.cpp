/*
 * Copies fields between creation arguments and a session's record, driven by two compile-time
 * tables of member pointer pairs. Both directions walk the same tables, so a field listed there
 * once is carried both ways, while the few that differ are assigned by hand.
 */
#include "runtime/session_args.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

namespace {

using model::Session;
using A = CreateSessionArgs;

// The fields a record and its arguments hold alike, each pair read in both directions.
constexpr auto kSameFields = std::tuple{
    std::pair{&Session::workspace_path, &A::workspace_path},
    std::pair{&Session::prompt, &A::prompt},
    std::pair{&Session::project_id, &A::project_id},
    std::pair{&Session::issue_id, &A::issue_id},
    std::pair{&Session::agent_id, &A::agent_id},
    std::pair{&Session::task_id, &A::task_id},
    std::pair{&Session::parent_session_id, &A::parent_session_id},
    std::pair{&Session::post_session_options, &A::post_session_options},
};
// The fields the arguments may leave out: the record holds their defaults.
constexpr auto kDefaultedFields = std::tuple{
    std::pair{&Session::retry_count, &A::retry_count},
    std::pair{&Session::max_retries, &A::max_retries},
    std::pair{&Session::env, &A::env},
    std::pair{&Session::args, &A::args},
};

}  // namespace

model::Session record_from_args(const std::string& id, const std::string& kind, const CreateSessionArgs& args,
                                std::string log_path) {
    // The sandbox profile in the arguments is not copied: it is only a request, and the start
    // writes the profile that was really applied.
    Session record;
    record.id = id;
    record.runtime_kind = kind;
    record.log_path = std::move(log_path);
    std::apply([&](auto... f) { ((record.*f.first = args.*f.second), ...); }, kSameFields);
    // An absent argument becomes its type's empty value, such as 0 for retry_count or an empty map
    // for env.
    std::apply([&](auto... f) { ((record.*f.first = (args.*f.second).value_or(std::remove_cvref_t<decltype(record.*f.first)>{})), ...); },
               kDefaultedFields);
    return record;
}

CreateSessionArgs args_from_record(const model::Session& record) {
    CreateSessionArgs a;
    a.runtime_kind = record.runtime_kind;
    std::apply([&](auto... f) { ((a.*f.second = record.*f.first), ...); }, kSameFields);
    // The way back sets these optionals even if the first start left them out: an absent
    // retry_count returns as 0.
    std::apply([&](auto... f) { ((a.*f.second = record.*f.first), ...); }, kDefaultedFields);
    a.sandbox_profile = record.sandbox_profile;
    if (record.sandbox_profile) a.sandbox = true;
    return a;
}

}  // namespace velmora::runtime
