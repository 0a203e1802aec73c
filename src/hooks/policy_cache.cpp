/*
 * Keeps compiled policies in memory, one global and one for each repository policy path, and
 * reuses them while the stamps of their files stay the same. probe takes the stamps; lookup
 * answers only when both halves are fresh, while load keeps a fresh half and reads, compiles and
 * stores the other. The mutex covers the stored entries but not the file reads, so two loads may
 * read the same file at once and the later store stays.
 */
#include "hooks/policy_cache.hpp"

#include <time.h>

#include <algorithm>

namespace velmora::hooks {

namespace fs = std::filesystem;

namespace {

// Different working folders a session may report; past this the oldest guess is as good as any.
constexpr size_t kRepoEntries = 64;

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The wall clock, since file stamps are wall-clock times and a monotonic clock could not be
// compared with them.
int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// Changed long enough before `read_at` that a later write must move its stamp.
bool settled(const FileStamp& s, int64_t read_at, int64_t settle_ns) {
    // With a settle time of 2 s, a file changed 1 s before read_at is not settled: another write
    // could still land on the same stamp and go unseen.
    return !s.exists || std::max(s.mtime_ns, s.ctime_ns) + settle_ns <= read_at;
}

}  // namespace

PolicyCache::PolicyCache(std::chrono::milliseconds settle)
    : settle_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(settle).count()) {}

PolicyCache::Probe PolicyCache::probe(const std::string& cwd) {
    Probe p;
    if (auto path = policy::hook_policy::hook_policy_path()) {
        p.global_path = path->string();
        p.global = stamp_of(*path);
    }
    // The cwd exactly as the call gave it, as the trust check reads it.
    p.repo_path = policy::ai_policy::ai_policy_path(cwd).string();
    p.file = stamp_of(p.repo_path);
    if (p.file.exists) {
        p.trust_key = policy::ai_policy::trust_key(cwd);
        if (auto store = policy::ai_policy::trust_store_path()) {
            p.store_path = store->string();
            p.store = stamp_of(*store);
        }
    }
    return p;
}

bool PolicyCache::global_fresh(const Probe& p) const {
    return p.global_path && global_.policy && global_.settled && global_.path == *p.global_path &&
           global_.stamp == p.global;
}

bool PolicyCache::repo_fresh(const Probe& p) const {
    auto it = repos_.find(p.repo_path);
    if (it == repos_.end()) return false;
    const RepoEntry& e = it->second;
    if (!e.settled || e.file != p.file) return false;
    // A missing file has nothing to trust.
    if (!p.file.exists) return true;
    // The trust store counts too: granting or withdrawing trust changes its stamp, not the policy
    // file's.
    return p.store_path && e.store_path == *p.store_path && e.store == p.store && e.trust_key == p.trust_key;
}

std::optional<Policies> PolicyCache::lookup(const std::string& cwd) {
    const Probe p = probe(cwd);
    std::lock_guard l(mu_);
    if (!global_fresh(p) || !repo_fresh(p)) return std::nullopt;
    return Policies{global_.policy, repos_.at(p.repo_path).policy};
}

Policies PolicyCache::load(const std::string& cwd) {
    // The clock before the stamps, the stamps before the reads: a write after either is seen next time.
    const int64_t read_at = now_ns();
    const Probe p = probe(cwd);
    Policies out;
    bool global_ok = false, repo_ok = false;
    {
        std::lock_guard l(mu_);
        if ((global_ok = global_fresh(p))) out.global = global_.policy;
        if ((repo_ok = repo_fresh(p))) out.repository = repos_.at(p.repo_path).policy;
    }
    if (!global_ok) {
        ++reads_;
        // When this load fails, the compiled defaults take its place and are cached under the same
        // stamp.
        auto cfg = policy::hook_policy::load();
        out.global = std::make_shared<const CompiledHookPolicy>(
            compile(cfg ? std::move(*cfg) : policy::HookPolicyConfig::defaults()));
        if (p.global_path) {
            std::lock_guard l(mu_);
            global_ = {*p.global_path, p.global, settled(p.global, read_at, settle_ns_), out.global};
        }
    }
    if (!repo_ok) {
        if (p.file.exists) {
            ++reads_;
            auto trusted = policy::ai_policy::load_trusted(cwd);
            // Without trust, or when the load fails, the repository policy stays null, and that
            // answer is cached as well.
            if (trusted && *trusted) out.repository = std::make_shared<const CompiledAiPolicy>(compile(std::move(**trusted)));
        }
        RepoEntry e{p.trust_key, p.store_path.value_or(""), p.file, p.store,
                    settled(p.file, read_at, settle_ns_) && settled(p.store, read_at, settle_ns_) &&
                        (!p.file.exists || p.store_path),
                    out.repository};
        std::lock_guard l(mu_);
        // Makes room only for a new path: at 64 entries a 65th drops one, while a known path is
        // overwritten in place.
        if (repos_.size() >= kRepoEntries && !repos_.contains(p.repo_path)) repos_.erase(repos_.begin());
        repos_[p.repo_path] = std::move(e);
    }
    return out;
}

}  // namespace velmora::hooks
