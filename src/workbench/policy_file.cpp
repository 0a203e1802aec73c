#include "workbench/policy_file.hpp"

namespace velmora::workbench::policy_file {

core::Result<void> save(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    const auto dir = path.parent_path();
    if (auto made = core::create_dirs(dir, 0755); !made)
        return std::unexpected(std::move(made).error().context(fmt::format("creating {}", dir.string())));
    const std::string text = core::json::pretty(value);
    // Atomic: a gate reading the file while a page saves it sees the old or the new policy.
    if (auto w = core::write_file_atomic(path, text); !w)
        return std::unexpected(std::move(w).error().context(fmt::format("writing {}", path.string())));
    return {};
}

}  // namespace velmora::workbench::policy_file
