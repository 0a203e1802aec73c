#pragma once
// Skill installation: the skills of an agent's plugins copied into the skills folder of the agent
// tool inside a task's workspace, under "velmora-<slug>-<name>", with a manifest
// ("velmora-installed.json") so that the next run removes exactly what this one installed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::automation::skills {

inline constexpr std::string_view kManifestName = "velmora-installed.json";
inline constexpr std::string_view kInstalledPrefix = "velmora-";

struct InstalledSkill {
    std::string plugin;
    std::string skill_name;
    std::string install_path;
    bool operator==(const InstalledSkill&) const = default;
};

struct InstalledManifest {
    std::vector<InstalledSkill> installed;
};

struct InstalledSkillSet {
    std::vector<InstalledSkill> skills;
    // "Skill(<name>)" per skill, sorted, each once.
    std::vector<std::string> allow_patterns() const;
};

nlohmann::ordered_json to_json(const InstalledSkill& s);
nlohmann::ordered_json to_json(const InstalledManifest& m);

// The folder, relative to the workspace, from which a provider's tool reads skills; none for a
// provider that has no such folder.
std::optional<std::filesystem::path> provider_skills_dir(std::string_view provider);

// Removes what the previous install for this workspace and provider recorded, then installs the
// skills of each plugin (see plugins::ensure_cached) and writes the manifest.
boost::asio::awaitable<core::Result<InstalledSkillSet>> install_for(std::filesystem::path workspace,
                                                                    std::string provider,
                                                                    std::vector<std::string> plugins);

// Lowercase ASCII letters, digits and single dashes, at most 32 characters.
std::string slug_for(std::string_view spec);

// Copies src into dst (merging). A symbolic link is copied as what it points to only when that
// lies inside `root` (src itself when root is empty); a link that leaves it is skipped.
boost::asio::awaitable<core::Result<void>> copy_dir_recursive(std::filesystem::path src, std::filesystem::path dst,
                                                              std::filesystem::path root = {});

// ~/.tolvek/skills; none without a home folder.
std::optional<std::filesystem::path> tolvek_skills_dir();

// Replaces <project>/.claude/skills/<skill> with a copy of the user's skill folder of that name. False
// (nothing touched) when the name is not one plain folder name, there is no home folder or no such skill;
// errors: "creating {}" (the parent folder) and those of copy_dir_recursive.
boost::asio::awaitable<core::Result<bool>> ensure_skill_in_workspace(std::string skill, std::filesystem::path project);

}  // namespace velmora::automation::skills

VELMORA_DECLARE_READERS(velmora::automation::skills, InstalledSkill, InstalledManifest)
