#pragma once
// A map of the runtime's tables whose values are copied in and out under a plain mutex.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::runtime {

// A map behind a std::mutex that is never held across an await: values are copied out.
template <class V>
class LockedMap {
public:
    std::optional<V> get(const std::string& k) const {
        std::lock_guard l(mu_);
        auto it = m_.find(k);
        if (it == m_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& k, V v) {
        std::lock_guard l(mu_);
        m_.insert_or_assign(k, std::move(v));
    }
    bool put_if_absent(const std::string& k, V v) {
        std::lock_guard l(mu_);
        return m_.emplace(k, std::move(v)).second;
    }
    // Answers how many entries are left.
    size_t erase(const std::string& k) {
        std::lock_guard l(mu_);
        m_.erase(k);
        return m_.size();
    }
    // Calls f on the value under the lock; false when there is none or f answers false.
    template <class F>
    bool update(const std::string& k, F&& f) {
        std::lock_guard l(mu_);
        auto it = m_.find(k);
        return it != m_.end() && f(it->second);
    }
    // Removes the entry and hands it over: of several takers, exactly one gets it.
    std::optional<V> take(const std::string& k) {
        std::lock_guard l(mu_);
        auto it = m_.find(k);
        if (it == m_.end()) return std::nullopt;
        std::optional<V> v(std::move(it->second));
        m_.erase(it);
        return v;
    }
    std::vector<std::pair<std::string, V>> snapshot() const {
        std::lock_guard l(mu_);
        return {m_.begin(), m_.end()};
    }
    size_t size() const {
        std::lock_guard l(mu_);
        return m_.size();
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, V> m_;
};

}  // namespace velmora::runtime
