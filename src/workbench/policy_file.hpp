#pragma once
// What the two policy files share: a read that tells a missing file from a bad one, and an atomic
// pretty write.
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace velmora::workbench::policy_file {

// None when the path has no metadata.
template <class T>
core::Result<std::optional<T>> load(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec)) return std::optional<T>();
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes).error().context(fmt::format("reading {}", path.string())));
    auto cfg = core::json::read_text<T>(*bytes);
    if (!cfg) return std::unexpected(std::move(cfg).error().context(fmt::format("parsing {}", path.string())));
    return std::optional<T>(std::move(*cfg));
}

core::Result<void> save(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace velmora::workbench::policy_file
