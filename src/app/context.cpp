#include "app/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/version.hpp"

namespace velmora::app {

namespace {

// An environment address that parses as an absolute URL, else the embedded page.
std::string env_page(const char* name, std::string_view fallback) {
    if (const char* v = std::getenv(name)) {
        if (boost::urls::parse_uri(v)) return v;
    }
    return std::string(fallback);
}

}  // namespace

std::string asset_url(std::string_view page) {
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

core::Result<AppContext> build_context() {
    AppContext c;
    c.product_name = std::string(kProductName);
    c.version = std::string(core::kVersion);
    c.identifier = std::string(kIdentifier);
    c.main_window = main_window_spec();
    VTRY(c.permissions, PermissionTable::standard());
    return c;
}

namespace {

struct ContextJob {
    core::Result<AppContext> result = core::fail("not built");
};

void* build_context_thread(void* arg) {
    static_cast<ContextJob*>(arg)->result = build_context();
    return nullptr;
}

}  // namespace

AppContext build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::_Exit(101);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the application context failed during its creation: %s\n",
                     job.result.error().full().c_str());
        std::_Exit(101);
    }
    return std::move(*job.result);
}

}  // namespace velmora::app
