/*
 * Describes the application's windows and assembles its context: names, parsed version, package
 * data and permission table. build_context reports a bad version as an error, while
 * build_context_on_own_thread runs it on a thread with a chosen stack size and ends the process if
 * the thread or the context cannot be made. app_info_answer later reads the name and version from
 * the finished context.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace velmora::app {

namespace {

// An environment address that parses as an absolute URL, else the embedded page.
std::string env_page(const char* name, std::string_view fallback) {
    // An unset variable, or a value without a scheme such as "terminal/index.html", gives the
    // fallback.
    if (const char* v = std::getenv(name)) {
        if (boost::urls::parse_uri(v)) return v;
    }
    return std::string(fallback);
}

}  // namespace

std::string asset_url(std::string_view page) {
    // Leading slashes go because the format supplies its own: "/index.html" and "index.html" give
    // the same address.
    std::string_view p = page;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return fmt::format("{}://localhost/{}", kAssetScheme, p);
}

WindowSpec main_window_spec() {
    return {.label = "main", .title = "Velmora", .page = "index.html", .width = 1280, .height = 800,
            .min_width = 960, .min_height = 600};
}

WindowSpec terminal_window_spec() {
    return {.label = "terminal", .title = "tolvek Terminal",
            .page = env_page("VELMORA_TERMINAL_URL", "terminal/index.html"), .width = 1040, .height = 680,
            .min_width = 640, .min_height = 420};
}

WindowSpec supervisor_window_spec() {
    return {.label = "supervisor", .title = "Velmora Supervisor",
            .page = env_page("VELMORA_SUPERVISOR_URL", "supervisor/index.html")};
}

core::Result<AppContext> build_context(const ContextSource& source) {
    AppContext c;
    c.product_name = std::string(kProductName);
    c.version = std::string(source.version);
    c.identifier = std::string(kIdentifier);
    c.main_window = main_window_spec();
    auto version = core::parse_semver(source.version);
    if (!version) return core::fail(fmt::format("invalid version {:?}: not a semantic version", source.version));
    c.package = {.name = std::string(kProductName), .version = std::move(*version), .authors = "Tolvek",
                 .description = "Velmora desktop shell", .internal_name = "velmora"};
    VTRY(c.permissions, PermissionTable::build(source.windows, source.origins, granted_operations()));
    return c;
}

// Answers are JSON text, so version 1.2.3 comes back with its quotes; any other operation gives no
// value.
std::optional<std::string> app_info_answer(const AppContext& context, std::string_view op) {
    if (op == "app:name") return nlohmann::json(context.package.name).dump();
    if (op == "app:version") return nlohmann::json(context.package.version.text()).dump();
    return std::nullopt;
}

namespace {

struct ContextJob {
    ContextSource source;
    // A placeholder failure, replaced when the thread stores its result.
    core::Result<AppContext> result = core::fail("not built");
};

void* build_context_thread(void* arg) {
    // Linux limits a thread name to 15 characters; a longer one is refused, and the result is not
    // checked here.
    pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
    auto* job = static_cast<ContextJob*>(arg);
    job->result = build_context(job->source);
    return nullptr;
}

}  // namespace

AppContext build_context_on_own_thread(ContextSource source, size_t stack_size) {
    // The job lives on this stack frame and the thread writes into it, so the join must come
    // before the result is read and before this function returns. That join also makes a lock
    // unnecessary.
    ContextJob job{.source = std::move(source)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    // Runs only when the stack size was accepted; a size below the system minimum is refused and
    // ends in the exit below.
    if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::_Exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "velmora: the generated application context failed during its creation (thread %s): %s\n",
                     std::string(kContextThreadName).c_str(), job.result.error().full().c_str());
        // Ends the process at once with status 101, without running destructors or exit handlers.
        std::_Exit(101);
    }
    return std::move(*job.result);
}

}  // namespace velmora::app
