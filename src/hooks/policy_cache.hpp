#pragma once
// The gate's policies, read and compiled once per version of their files. A file is the same while its
// stamp is (device, inode, size, modification and change times in nanoseconds); any write changes the
// change time, which no one but the kernel sets. A repository's policy still applies only while the
// trust store holds the digest of the very bytes that were compiled: a change of either file reads both
// again through the trust check.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/files.hpp"
#include "hooks/decide.hpp"

namespace velmora::hooks {

using core::FileStamp;
using core::stamp_of;

class PolicyCache {
public:
    // A file changed less than `settle` before it was read is read again at the next call: a second
    // write within the file system's timestamp granularity could leave its stamp as it was.
    explicit PolicyCache(std::chrono::milliseconds settle = std::chrono::seconds(2));

    // The policies for a call from `cwd` when every file behind them is as it was read; none otherwise.
    // Only stats the files.
    std::optional<Policies> lookup(const std::string& cwd);
    // Reads and compiles what changed, and keeps it (blocking: run it off the I/O threads). A global
    // policy that is missing or does not read is the default one; a repository policy that is missing,
    // untrusted, changed since it was trusted or does not read is none. What does not read is logged.
    Policies load(const std::string& cwd);

    // How many times a policy file was read and compiled.
    size_t reads() const { return reads_.load(); }

private:
    struct GlobalEntry {
        std::string path;
        FileStamp stamp;
        bool settled = false;
        std::shared_ptr<const CompiledHookPolicy> policy;
    };
    struct RepoEntry {
        std::string trust_key;
        std::string store_path;
        FileStamp file;
        FileStamp store;
        bool settled = false;
        std::shared_ptr<const CompiledAiPolicy> policy;
    };
    // What a call from `cwd` looks at: the paths and their stamps now.
    struct Probe {
        std::optional<std::string> global_path;
        FileStamp global;
        std::string repo_path;
        std::string trust_key;
        std::optional<std::string> store_path;
        FileStamp file;
        FileStamp store;
    };
    static Probe probe(const std::string& cwd);
    bool global_fresh(const Probe& p) const;
    bool repo_fresh(const Probe& p) const;

    const int64_t settle_ns_;
    mutable std::mutex mu_;
    GlobalEntry global_;
    std::unordered_map<std::string, RepoEntry> repos_;
    std::atomic<size_t> reads_{0};
};

}  // namespace velmora::hooks
