#pragma once
// A counting semaphore for coroutines. Slots are counted per key, and each acquire names the limit it
// takes a slot under, so one semaphore serves a fixed count (one key) and limits that a setting changes
// (a key per kind). A slot is held by a Permit and given back when the permit goes, so no path (an error,
// an exception, a wait that lost a race) keeps one. A wait granted a slot just as it is cancelled
// (`acquire || timer`, with_timeout) still hands its permit over; dropped, the permit gives the slot back.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velmora::core {

namespace async_detail {
struct SemState;
struct SemAccess;
}  // namespace async_detail

class Semaphore {
public:
    // One slot of a key, until released or destroyed; it may outlive the semaphore.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept;
        Permit& operator=(Permit&& o) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release() noexcept;
        explicit operator bool() const noexcept { return state_ != nullptr; }

    private:
        friend struct async_detail::SemAccess;
        Permit(std::shared_ptr<async_detail::SemState> state, std::string key);
        std::shared_ptr<async_detail::SemState> state_;
        std::string key_;
    };

    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // A slot of `key` when fewer than `limit` are taken and nobody waits for one of `key`.
    std::optional<Permit> try_acquire(const std::string& key, size_t limit);
    // A slot of `key` whatever the limit: for what already runs and is found again.
    Permit take(const std::string& key);
    // Waits, first come first served within a key, until fewer than `limit` of `key` are taken; none once
    // closed. Cancelled while still waiting, it throws operation_aborted as other waits do.
    boost::asio::awaitable<std::optional<Permit>> acquire(std::string key, size_t limit);
    // The same for at most `wait`: none when no slot freed up in time.
    boost::asio::awaitable<std::optional<Permit>> acquire_for(std::string key, size_t limit,
                                                              std::chrono::milliseconds wait);
    size_t taken(const std::string& key) const;
    // Of every key.
    size_t taken() const;
    // Every wait ends with none, now and later; the slots taken stay until their permits go.
    void close();

private:
    std::shared_ptr<async_detail::SemState> state_;
};

}  // namespace velmora::core
