#pragma once
// What the two policy files share: a read that tells a missing file from a bad one, and an atomic
// pretty write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace velmora::policy::policy_file {

// A policy file is a few rules: a repository's (or an agent's) link to a device or a huge file
// must not grow us.
inline constexpr size_t kPolicyFileLimit = 1024 * 1024;

// The file's bytes; none when the path has no metadata.
core::Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);

// A policy that does not read voids the whole file: the log names the file and, when rules are to
// blame, each bad rule's index, so nobody believes rules are in force that are not.
void log_unreadable(const std::filesystem::path& path, std::string_view text, const core::Error& error);

template <class T>
core::Result<T> parse(const std::filesystem::path& path, std::string_view text) {
    auto cfg = core::json::read_text<T>(text);
    if (!cfg) {
        log_unreadable(path, text, cfg.error());
        return std::unexpected(std::move(cfg).error().context(fmt::format("parsing {}", path.string())));
    }
    return std::move(*cfg);
}

// None when the path has no metadata.
template <class T>
core::Result<std::optional<T>> load(const std::filesystem::path& path) {
    VTRY(auto bytes, read_bytes(path));
    if (!bytes) return std::optional<T>();
    VTRY(auto cfg, parse<T>(path, *bytes));
    return std::optional<T>(std::move(cfg));
}

core::Result<void> save(const std::filesystem::path& path, const nlohmann::ordered_json& value);
// The same with the text already written out.
core::Result<void> save_text(const std::filesystem::path& path, std::string_view text);

}  // namespace velmora::policy::policy_file
