// The adapter registry, custom runtimes, per-kind limits, and the external threads that each kind's
// adapter reads.
#include "runtime/kinds.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "adapters/custom_cli.hpp"
#include "core/log.hpp"
#include "shell/config.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;
namespace custom_config = discovery::custom_config;

// ---- Adapters ----

void AdapterRegistry::add(adapters::AdapterPtr a) {
    // The key is copied out before the next line moves the pointer, since the kind can no longer
    // be read through it afterwards. The adapter must not be null.
    auto kind = std::string(a->kind());
    adapters_.put(kind, std::move(a));
}

// The result shares ownership of the adapter, so a caller suspended in one of its calls keeps it
// alive even when the kind is replaced or erased meanwhile.
core::Result<adapters::AdapterPtr> AdapterRegistry::require(const std::string& kind) const {
    auto a = adapters_.get(kind);
    if (!a) return core::failf("adapter {} not registered", kind);
    return *a;
}

bool AdapterRegistry::kind_is_valid(std::string_view kind) const {
    // The prefix has seven characters, so "custom:" alone passes, while "custom" without the colon
    // falls through to the registry lookup.
    if (kind.size() >= 7 && kind.starts_with("custom:")) return true;
    return adapters_.get(std::string(kind)).has_value();
}

// ---- Custom runtimes ----

namespace {

// The records as loaded, normalized, each registered as an adapter under its kind, into `list`.
void adopt(AdapterRegistry& registry, std::vector<discovery::CustomCliConfig>& list,
           std::vector<discovery::CustomCliConfig> loaded) {
    // Only the list starts over; the registry gains or replaces entries here and loses none.
    list.clear();
    for (auto cfg : loaded) {
        // Normalizing comes first because the kind it leaves is both the registry key and what
        // later saves and removals compare with. If two records end up with one kind, both stay in
        // the list and the later one's adapter holds the registry entry.
        cfg.normalize();
        registry.put(cfg.kind, std::make_shared<adapters::CustomCliAdapter>(adapters::launch_of(cfg)));
        list.push_back(std::move(cfg));
    }
}

}  // namespace

asio::awaitable<void> CustomRuntimes::load() {
    auto loaded = co_await custom_config::load_configs(base_dir_);
    // The file is read before the lock is taken; the lock covers the list and the load error,
    // which are set together.
    auto list = co_await configs_.lock();
    if (!loaded) {
        const auto path = custom_config::config_file_path(base_dir_);
        spdlog::warn("runtime: failed to load custom configs; the next change keeps the file aside{}{}",
                     core::kv("path", path.string()), core::kv("error", loaded.error().full()));
        // Moved only after the log line above has read it. The list stays as it was, and the
        // stored error marks it as not loaded.
        load_error_ = std::move(loaded).error();
        co_return;
    }
    adopt(adapters_, *list, std::move(*loaded));
}

// The caller must already hold the lock of `configs_` and pass the list it guards; this routine
// takes no lock itself.
asio::awaitable<void> CustomRuntimes::reload_if_unread(std::vector<discovery::CustomCliConfig>& list) {
    if (!load_error_) co_return;
    auto again = co_await custom_config::load_configs(base_dir_);
    // A second failed read leaves the error and the list untouched, and the caller goes on with
    // the list it has.
    if (!again) co_return;
    adopt(adapters_, list, std::move(*again));
    load_error_.reset();
}

asio::awaitable<core::Result<std::vector<discovery::CustomCliConfig>>> CustomRuntimes::list() {
    auto l = co_await configs_.lock();
    // Without this check a failed load would look like a user who has no custom runtimes.
    if (load_error_)
        co_return core::failf("custom runtimes not loaded ({}); the next change keeps the file aside as {}.corrupt-<unix ms>",
                              load_error_->full(), discovery::kCustomConfigFileName);
    std::vector<discovery::CustomCliConfig> copy = *l;
    co_return copy;
}

// The list changes on a copy that replaces it only once the file holds it, so after a failed write
// the list, the registry and the file all still say what they said before. The lock is held across
// the write: two saves or deletes never interleave, and the file always holds one whole list.
asio::awaitable<core::Result<RuntimeInfo>> CustomRuntimes::save(discovery::CustomCliConfig cfg) {
    cfg.normalize();
    // A refused record returns before the lock, the file and the registry are touched.
    if (auto err = cfg.validate()) co_return core::fail(*err);
    // Declared outside the locked block because detection uses it after the lock is released.
    adapters::AdapterPtr adapter;
    {
        auto list = co_await configs_.lock();
        co_await reload_if_unread(*list);
        auto next = *list;
        // With custom:a and custom:b stored, saving custom:a overwrites the first and keeps two
        // records; saving custom:c appends a third.
        auto same = std::find_if(next.begin(), next.end(), [&](const auto& c) { return c.kind == cfg.kind; });
        if (same != next.end())
            *same = cfg;  // keeps its position
        else
            next.push_back(cfg);
        // A write error returns from here, before the list, the load error or the registry
        // changes.
        VCO_TRY_VOID(co_await custom_config::save_configs(base_dir_, next));
        *list = std::move(next);
        load_error_.reset();
        adapter = std::make_shared<adapters::CustomCliAdapter>(adapters::launch_of(cfg));
        adapters_.put(cfg.kind, adapter);
    }
    // Detection runs without the lock, so a slow probe does not hold up other changes. The runtime
    // is already saved by then, whatever detection finds.
    auto detection = co_await adapter->detect();
    co_return RuntimeInfo::make(*adapter, std::move(detection));
}

asio::awaitable<core::Result<void>> CustomRuntimes::remove(std::string kind) {
    // "custom:" alone is a kind too: normalization keeps it, so a runtime saved under it must be deletable.
    if (!kind.starts_with(discovery::kCustomKindPrefix)) co_return core::fail("kind must be a custom:* adapter");
    auto list = co_await configs_.lock();
    co_await reload_if_unread(*list);
    auto next = *list;
    // An unknown kind erases nothing; the unchanged list is still written and the call succeeds.
    std::erase_if(next, [&](const auto& c) { return c.kind == kind; });
    VCO_TRY_VOID(co_await custom_config::save_configs(base_dir_, next));
    *list = std::move(next);
    load_error_.reset();
    // Running sessions of the kind keep their own reference and run to their end.
    adapters_.erase(kind);
    co_return core::Result<void>{};
}

// ---- Limits ----

asio::awaitable<void> KindLimits::load(std::filesystem::path base_dir) {
    const auto cfg_path = base_dir / "config.json";
    // Capturing the path by reference works because it lives in this coroutine's frame, which
    // stays suspended until the blocking read ends.
    auto cfg = co_await core::run_blocking([&cfg_path] { return shell::AppConfig::load_from(cfg_path); });
    if (!cfg) co_return;
    auto limits = co_await limits_.lock();
    *limits = cfg->max_concurrent_sessions_per_kind;
}

asio::awaitable<core::Result<void>> KindLimits::set(std::string kind, uint32_t limit) {
    if (!adapters_.kind_is_valid(kind)) co_return core::failf("unknown runtime kind: {}", kind);
    auto l = co_await limits_.lock();
    (*l)[kind] = limit;
    co_return core::Result<void>{};
}

asio::awaitable<uint32_t> KindLimits::limit_of(std::string kind) {
    auto l = co_await limits_.lock();
    // A lookup with find adds no entry for a kind merely asked about. A stored 0 and a missing
    // entry read the same.
    auto it = l->find(kind);
    co_return it == l->end() ? 0 : it->second;
}

// ---- Threads ----

bool AgentThreads::supports_app_server(std::string_view kind) const {
    auto a = adapters_.get(std::string(kind));
    return a && a->supports_app_server();
}

asio::awaitable<core::Result<std::vector<model::ThreadInfo>>> AgentThreads::list(std::string kind,
                                                                              std::optional<std::string> cwd) {
    VCO_TRY(auto a, adapters_.require(kind));
    co_return co_await a->list_threads(std::move(cwd));
}

asio::awaitable<core::Result<model::ThreadPage>> AgentThreads::read(std::string kind, std::string thread_id,
                                                                    std::optional<std::string> cwd,
                                                                    std::optional<uint64_t> tail_limit,
                                                                    std::optional<uint64_t> before_index) {
    VCO_TRY(auto a, adapters_.require(kind));
    VCO_TRY(auto items, co_await a->read_thread(std::move(thread_id), std::move(cwd)));
    const uint64_t total = items.size();
    // The adapter returns the whole thread and the page is cut from it. With 100 items, before 80
    // and tail 20, end is 80 and start 60, so items 60 to 79 are returned; passing 60 as the next
    // before index gives the page preceding them.
    const uint64_t end = before_index ? std::min(*before_index, total) : total;
    // The comparison keeps the unsigned subtraction from wrapping: a tail of 50 with end 30 starts
    // at 0. A tail of 0 gives an empty page.
    const uint64_t start = tail_limit && *tail_limit < end ? end - *tail_limit : 0;
    model::ThreadPage page;
    page.items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
    // Counts the whole thread, not the page, so a caller can place the page within it.
    page.total = total;
    page.start_index = start;
    co_return page;
}

asio::awaitable<core::Result<model::ThreadDelta>> AgentThreads::read_delta(std::string kind, std::string thread_id,
                                                                           std::optional<std::string> cwd,
                                                                           std::optional<model::ThreadIdentity> identity,
                                                                           uint64_t from_offset) {
    VCO_TRY(auto a, adapters_.require(kind));
    co_return co_await a->read_thread_delta(std::move(thread_id), std::move(cwd), std::move(identity), from_offset);
}

asio::awaitable<core::Result<void>> AgentThreads::send_turn(std::string kind, std::string thread_id,
                                                            std::optional<std::string> cwd,
                                                            std::vector<model::TurnInputItem> input) {
    VCO_TRY(auto a, adapters_.require(kind));
    // Checked before the sandbox is looked up, so an unsupported kind costs no lookup.
    if (!a->supports_app_server()) co_return core::failf("adapter {} does not support app-server send", kind);
    adapters::Confine confine;
    if (confinement_) {
        // The folder is copied because the turn itself still needs it below.
        auto folder = cwd;
        auto tool = kind;
        // If the sandbox cannot be determined, the error returns here and no turn is sent. Without
        // a confinement callback the default value is passed on.
        VCO_TRY(confine, co_await confinement_(std::move(folder), std::move(tool)));
    }
    co_return co_await a->send_turn(std::move(thread_id), std::move(cwd), std::move(input), std::move(confine));
}

}  // namespace velmora::runtime
