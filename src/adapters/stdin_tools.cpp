/*
 * Implements the shared adapter: the constructor binds the tool's profile row once, and detection
 * and command building pass that row's kind to the common helpers.
 */
#include "adapters/stdin_tools.hpp"

#include <stdexcept>

#include "adapters/detection.hpp"

namespace velmora::adapters {

namespace {

const ToolProfile& entry(std::string_view kind) {
    if (const auto* k = find_profile(kind)) return *k;
    // The row is held by reference, so a kind without one cannot be represented and construction
    // throws.
    throw std::logic_error("not a built-in kind");
}

}  // namespace

StdinToolAdapter::StdinToolAdapter(std::string_view kind) : k_(entry(kind)) {}

boost::asio::awaitable<AdapterDetection> StdinToolAdapter::detect() const {
    co_return co_await detect_by_provider(std::string(k_.kind));
}

core::Result<CommandSpec> StdinToolAdapter::build_command(const SessionContext& ctx) const {
    return build_stdin_command(k_.kind, ctx);
}

}  // namespace velmora::adapters
