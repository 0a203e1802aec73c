#pragma once
// Rows bound straight to a service: each reads its shared value and arguments in parameter order, calls the
// service with them and writes the answer, or the error in the form its command answers (the outermost line,
// or the whole chain). A command whose body would only forward is one of these in the table.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/groups.hpp"
#include "core/async.hpp"
#include "core/async_runtime.hpp"
#include "daemon/page_commands.hpp"
#include "model/session_handle.hpp"

namespace velmora::runtime {
class RuntimeManager;
class CustomRuntimes;
}
namespace velmora::workbench {
class PtyManager;
}

namespace velmora::commands::binders {

using Format = std::string (*)(const core::Error&);

// A page argument's key as a template argument.
template <std::size_t N>
struct Key {
    char text[N];
    constexpr Key(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<core::Result<T>> : std::true_type {};

// What a service answered, as the page sees it.
template <class T>
nlohmann::ordered_json json_of(const T& v) {
    if constexpr (is_vector<T>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& x : v) out.push_back(json_of(x));
        return out;
    } else if constexpr (is_optional<T>::value) {
        if (!v) return nlohmann::ordered_json(nullptr);
        return json_of(*v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::ordered_json>) {
        return nlohmann::ordered_json(v);
    } else {
        return to_json(v);
    }
}

template <class R>
Answer answer(R r, Format format) {
    if constexpr (is_result<R>::value) {
        if (!r) return std::unexpected(format(r.error()));
        if constexpr (std::is_void_v<typename R::value_type>) return null_answer();
        else return json_of(*r);
    } else {
        return json_of(r);
    }
}

// A page argument under `key`; an optional type also takes a missing key or null as absent.
template <class T>
std::expected<T, std::string> read(const Call& c, std::string_view key) {
    if constexpr (is_optional<T>::value) return c.optional_arg<typename T::value_type>(key);
    else return c.arg<T>(key);
}

// The parameter types of a service function or method, as the page arguments are read into them.
template <class... T>
struct Types {};
template <class F>
struct Params;
template <class R, class... A>
struct Params<R (*)(A...)> {
    using type = Types<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct Params<R (C::*)(A...)> {
    using type = Types<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct Params<R (C::*)(A...) const> {
    using type = Types<std::decay_t<A>...>;
};
template <std::size_t I, class T>
struct At;
template <class H, class... T>
struct At<0, Types<H, T...>> {
    using type = H;
};
template <std::size_t I, class H, class... T>
struct At<I, Types<H, T...>> : At<I - 1, Types<T...>> {};
template <auto Fn, std::size_t I = 0>
using ParamOf = typename At<I, typename Params<decltype(Fn)>::type>::type;

template <class R, class M>
R record_of(M R::*);
template <auto First, auto...>
struct FirstRecord {
    using type = decltype(record_of(First));
};
template <auto... Fields>
using RecordOf = typename FirstRecord<Fields...>::type;

// ---- The one shared value of each family ----

// A shared value a family of binders reads: its member of the context, and the parameter key the refusal
// names while set-up has not placed it. A family reads its value through this, not the context at large.
template <auto Member, Key Name>
struct Uses {
    static auto of(const Call& c) { return c.state(Name.view(), c.ctx().*Member); }
};
using UsesManager = Uses<&Context::runtime, "manager">;
using UsesTerminals = Uses<&Context::pty, "manager">;
using UsesRegistry = Uses<&Context::workbench, "registry">;
using UsesApp = Uses<&Context::app, "app">;
using UsesWindows = Uses<&Context::windows, "app">;

// ---- The runtime manager ----

// The object a manager-side method belongs to: the manager, or the service of it that holds the custom runtimes.
template <class F>
struct ClassOf;
template <class R, class C, class... A>
struct ClassOf<R (C::*)(A...)> {
    using type = C;
};
template <class R, class C, class... A>
struct ClassOf<R (C::*)(A...) const> {
    using type = C;
};
template <auto Method, class Manager>
auto& part_of(Manager& m) {
    using C = typename ClassOf<decltype(Method)>::type;
    if constexpr (std::is_same_v<C, runtime::CustomRuntimes>) return m.custom_runtimes();
    else return m;
}

// "manager", then the record under "args", whose members, in the order given, are the method's arguments;
// without members the method takes none and no argument is read.
template <auto Method, Format F, auto... Fields>
boost::asio::awaitable<Answer> manager_call(const Call& c) {
    CMD_TRY(auto manager, UsesManager::of(c));
    if constexpr (sizeof...(Fields) == 0) {
        auto r = co_await (part_of<Method>(*manager).*Method)();
        co_return answer(std::move(r), F);
    } else {
        CMD_TRY(auto args, c.arg<RecordOf<Fields...>>("args"));
        auto r = co_await (part_of<Method>(*manager).*Method)(std::move(args.*Fields)...);
        co_return answer(std::move(r), F);
    }
}

// The same for a start, which also passes the application handle so that the new session's events reach
// the pages.
template <auto Method, Format F, auto... Fields>
boost::asio::awaitable<Answer> manager_start(const Call& c) {
    CMD_TRY(auto manager, UsesManager::of(c));
    CMD_TRY(auto args, c.arg<RecordOf<Fields...>>("args"));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await ((*manager).*Method)(std::move(args.*Fields)..., std::move(app));
    co_return answer(std::move(r), F);
}

// "manager", then the method's one argument under `K`, whole.
template <auto Method, Format F, Key K>
boost::asio::awaitable<Answer> manager_value(const Call& c) {
    CMD_TRY(auto manager, UsesManager::of(c));
    CMD_TRY(auto value, read<ParamOf<Method>>(c, K.view()));
    auto r = co_await (part_of<Method>(*manager).*Method)(std::move(value));
    co_return answer(std::move(r), F);
}

// A body of ours between the page and the manager: "manager", then its record under `K`, as
// `Body(manager, record)`.
template <auto Body, Format F, Key K = "args">
boost::asio::awaitable<Answer> manager_body(const Call& c) {
    using Args = ParamOf<Body, 1>;
    CMD_TRY(auto manager, UsesManager::of(c));
    CMD_TRY(auto args, c.arg<Args>(K.view()));
    auto r = co_await Body(*manager, std::move(args));
    co_return answer(std::move(r), F);
}

// The same for a body that starts a session, which also passes the application handle so that the new
// session's events reach the pages: `Body(manager, app, record)`.
template <auto Body, Format F, Key K = "args">
boost::asio::awaitable<Answer> manager_start_body(const Call& c) {
    using Args = ParamOf<Body, 2>;
    CMD_TRY(auto manager, UsesManager::of(c));
    CMD_TRY(auto args, c.arg<Args>(K.view()));
    model::AppHandlePtr app = c.ctx().app;
    auto r = co_await Body(*manager, std::move(app), std::move(args));
    co_return answer(std::move(r), F);
}

// ---- The pseudo-terminals ----

// "manager" (the pseudo-terminals), then the record under "args".
template <auto Fn>
boost::asio::awaitable<Answer> pty_call(const Call& c) {
    using Args = ParamOf<Fn, 1>;
    CMD_TRY(auto pty, UsesTerminals::of(c));
    CMD_TRY(auto args, c.arg<Args>("args"));
    co_return answer(Fn(*pty, args), chain);
}

// ---- Services without shared values ----

// A task of the service's own, with no argument.
template <auto Fn, Format F>
boost::asio::awaitable<Answer> call_without_args(const Call&) {
    auto r = co_await Fn();
    co_return answer(std::move(r), F);
}

// The same with the service's one argument under `K`.
template <auto Fn, Format F, Key K = "args">
boost::asio::awaitable<Answer> call_with(const Call& c) {
    CMD_TRY(auto value, read<ParamOf<Fn>>(c, K.view()));
    auto r = co_await Fn(std::move(value));
    co_return answer(std::move(r), F);
}

// File work, on the blocking pool: an agent can replace a file with something slow to read.
template <auto Fn, Format F>
boost::asio::awaitable<Answer> blocking(const Call&) {
    auto r = co_await core::run_blocking([] { return Fn(); });
    co_return answer(std::move(r), F);
}

template <auto Fn, Format F, Key K = "args">
boost::asio::awaitable<Answer> blocking_with(const Call& c) {
    CMD_TRY(auto value, read<ParamOf<Fn>>(c, K.view()));
    auto r = co_await core::run_blocking([&] { return Fn(value); });
    co_return answer(std::move(r), F);
}

// ---- The device daemon ----

// The daemon's port, or the answer that it is not wired in yet.
std::expected<const DaemonPort*, std::string> daemon_of(const Call& c);

// "state", then one operation of the daemon's port.
template <auto Op>
boost::asio::awaitable<Answer> daemon_call(const Call& c) {
    CMD_TRY(const DaemonPort* daemon, daemon_of(c));
    using R = typename decltype((daemon->*Op)())::value_type;
    if constexpr (std::is_void_v<R>) {
        co_await (daemon->*Op)();
        co_return null_answer();
    } else {
        auto r = co_await (daemon->*Op)();
        co_return answer(std::move(r), outer);
    }
}

// ---- The daemon's page commands ----

// What the daemon's page commands draw on, from the shared values.
daemon::page_commands::CommandState page_state(const Context& ctx);

// "state", then a page command of the daemon's, with its one argument under `K` when the row names one.
template <auto Fn, Key K = "">
boost::asio::awaitable<Answer> cloud_call(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    daemon::page_commands::CommandState state = page_state(c.ctx());
    if constexpr (K.view().empty()) {
        auto r = co_await Fn(std::move(state));
        co_return answer(std::move(r), outer);
    } else {
        using Arg = ParamOf<Fn, 1>;
        CMD_TRY(auto value, read<Arg>(c, K.view()));
        auto r = co_await Fn(std::move(state), std::move(value));
        co_return answer(std::move(r), outer);
    }
}

// ---- The windows ----

// "app" (the windows), then one of their operations.
template <auto Op>
boost::asio::awaitable<Answer> window_call(const Call& c) {
    CMD_TRY(auto windows, UsesWindows::of(c));
    auto r = co_await ((*windows).*Op)();
    if (!r) co_return std::unexpected(outer(r.error()));
    co_return null_answer();
}

// The same for an operation that reads the settings: "state" first.
template <auto Op>
boost::asio::awaitable<Answer> window_call_after_state(const Call& c) {
    CMD_TRY_VOID(c.app_state());
    co_return co_await window_call<Op>(c);
}

// ---- Self-updates ----

// "app", then the update operation over what an update replaces.
template <auto Fn>
boost::asio::awaitable<Answer> update_call(const Call& c) {
    CMD_TRY_VOID(UsesApp::of(c));
    updates::UpdateHost host = c.ctx().update_host;
    updates::UpdateOptions opts = c.ctx().update_options;
    auto r = co_await Fn(std::move(host), std::move(opts));
    co_return answer(std::move(r), outer);
}

}  // namespace velmora::commands::binders
