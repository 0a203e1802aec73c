#pragma once
// One-shot tool turns: run the tool once with the thread id and the turn on its command line and wait for it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/adapter.hpp"
#include "core/error.hpp"
#include "model/thread_records.hpp"

namespace velmora::adapters {

inline constexpr std::chrono::milliseconds kOneShotLimit = std::chrono::seconds(300);

// Text items as they are, image items as "[image: {url}]", one "\n" between; "empty turn input" when the
// result is blank.
core::Result<std::string> flatten_turn_input(const std::vector<model::TurnInputItem>& items);

// Runs `program` with `args` (stdin from /dev/null, no terminal, both outputs captured), under `confine` when
// given, until it exits or `limit` passes, which kills it. Succeeds on exit code 0; every failure message
// begins with `label`.
boost::asio::awaitable<core::Result<void>> spawn_cli_oneshot(std::string program, std::vector<std::string> args,
                                                             std::string label,
                                                             std::optional<std::filesystem::path> cwd,
                                                             std::chrono::milliseconds limit = kOneShotLimit,
                                                             Confine confine = {});

}  // namespace velmora::adapters
