#include "automation/skills.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "adapters/profile.hpp"
#include "automation/plugins.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::automation::skills {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = core::json;

VELMORA_RECORD(InstalledSkill, field(plugin), field(skill_name), field(install_path))

VELMORA_RECORD(InstalledManifest, field(installed))

VELMORA_ORDERED_WRITERS(InstalledSkill, InstalledManifest)

std::vector<std::string> InstalledSkillSet::allow_patterns() const {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back("Skill(" + s.skill_name + ")");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<fs::path> provider_skills_dir(std::string_view provider) {
    const auto dir = adapters::skill_layout(provider).skills_dir;
    if (!dir) return std::nullopt;
    return fs::path(*dir);
}

std::string slug_for(std::string_view spec) {
    std::string_view s = spec;
    while (s.ends_with(".git")) s.remove_suffix(4);
    const std::string host_prefix = std::string(plugins::kCodeHost) + "/";
    for (std::string_view p : {std::string_view("https://"), std::string_view("http://"), std::string_view("git@"),
                               std::string_view(host_prefix)})
        while (s.starts_with(p)) s.remove_prefix(p.size());
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80 && std::isalnum(c))
            out += static_cast<char>(std::tolower(c));
        else if (out.empty() || out.back() != '-')
            out += '-';
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    if (out.size() > 32) out.resize(32);
    return out;
}

std::optional<fs::path> tolvek_skills_dir() {
    auto home = core::home_dir();
    if (!home) return std::nullopt;
    return *home / ".tolvek" / "skills";
}

namespace {

// Whole components of `p` begin with those of `base`, and no further one is "..".
bool lies_inside(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;
        if (pi == p.end() || *pi != *bi) return false;
    }
    for (; pi != p.end(); ++pi)
        if (*pi == "..") return false;
    return true;
}

// Where a link finally points lies inside `root` (both resolved).
bool link_stays_inside(const fs::path& link, const fs::path& root) { return plugins::resolves_inside(link, root); }

core::Result<void> copy_tree(const fs::path& src, const fs::path& dst, const fs::path& root) {
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return core::fail(ec.message());
    fs::directory_iterator it(src, ec), end;
    if (ec) return core::fail(ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return core::fail(ec.message());
        const fs::path from = it->path();
        const fs::path to = dst / from.filename();
        const auto st = it->symlink_status(ec);
        if (ec) return core::fail(ec.message());
        if (fs::is_directory(st)) {
            if (auto r = copy_tree(from, to, root); !r) return r;
            continue;
        }
        if (fs::is_symlink(st) && !link_stays_inside(from, root)) {
            spdlog::warn("skill link leaves the plugin; not copied{}", core::kv("path", from.string()));
            continue;
        }
        if (fs::is_symlink(st) && fs::is_directory(from, ec)) {
            spdlog::warn("skill link to a folder; not copied{}", core::kv("path", from.string()));
            continue;
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return core::fail(core::Error(ec.message()).context(fmt::format("copy {} \u2192 {}", from.string(), to.string())));
    }
    if (ec) return core::fail(ec.message());
    return {};
}

constexpr size_t kManifestLimit = 1024 * 1024;

// `skills_dir` is `rel` below `workspace`; what goes is reached from the workspace without following a link.
void remove_previous(const fs::path& workspace, const fs::path& rel) {
    const fs::path skills_dir = workspace / rel;
    const fs::path manifest = skills_dir / kManifestName;
    std::error_code ec;
    const auto st = fs::symlink_status(manifest, ec);
    // A link in its place is only taken away: the manifest we write next is a file of our own.
    if (fs::is_symlink(st)) fs::remove(manifest, ec);
    if (!fs::is_regular_file(st)) return;
    auto text = core::read_file_bounded(manifest, kManifestLimit);
    if (!text) {
        spdlog::warn("skills manifest not read; the skills it lists stay{}{}", core::kv("path", manifest.string()),
                     core::kv("error", text.error().full()));
        fs::remove(manifest, ec);
        return;
    }
    auto parsed = json::read_text<InstalledManifest>(*text);
    const std::vector<InstalledSkill> entries = parsed ? parsed->installed : std::vector<InstalledSkill>{};
    for (const auto& e : entries) {
        const fs::path p(e.install_path);
        // Only our own folders, never through a link: a manifest someone edited cannot aim the removal
        // elsewhere.
        if (!lies_inside(p, skills_dir) || !p.filename().string().starts_with(kInstalledPrefix)) continue;
        if (p.parent_path().lexically_normal() != skills_dir.lexically_normal()) continue;
        if (!fs::is_directory(fs::symlink_status(p, ec))) continue;
        if (auto r = core::remove_beneath(workspace, rel / p.filename()); !r)
            spdlog::warn("installed skill not removed{}", core::kv("error", r.error().full()));
    }
    fs::remove(manifest, ec);
}

core::Result<void> persist_manifest(const fs::path& skills_dir, const std::vector<InstalledSkill>& list) {
    const InstalledManifest m{list};
    const fs::path path = skills_dir / kManifestName;
    std::string text;
    try {
        text = json::pretty(to_json(m));
    } catch (const std::exception& e) {
        return core::fail(e.what());
    }
    if (auto r = core::write_file_atomic(path, text); !r)
        return std::unexpected(std::move(r).error().context(fmt::format("writing manifest {}", path.string())));
    return {};
}

}  // namespace

asio::awaitable<core::Result<void>> copy_dir_recursive(fs::path src, fs::path dst, fs::path root) {
    if (root.empty()) root = src;
    co_return co_await core::run_blocking([&] { return copy_tree(src, dst, root); });
}

namespace {

// One folder name: not empty, not "." or "..", no separator, not absolute.
bool plain_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

asio::awaitable<core::Result<bool>> ensure_skill_in_workspace(std::string skill, fs::path project) {
    if (!plain_folder_name(skill)) co_return false;
    const auto root = tolvek_skills_dir();
    if (!root) co_return false;
    const fs::path src = *root / skill;
    // The workspace is not ours: its ".claude" may be a link that leads elsewhere. Every folder on the way is
    // reached without following one.
    const fs::path rel = ".claude/skills";
    auto folder = co_await core::run_blocking([&] { return core::check_dirs_beneath(project, rel, true); });
    if (!folder) {
        spdlog::warn("skill not installed: the workspace's skills folder is not a folder of its own{}{}",
                     core::kv("skill", skill), core::kv("error", folder.error().full()));
        co_return std::unexpected(std::move(folder).error());
    }
    const fs::path dst = project / rel / skill;
    const bool present = co_await core::run_blocking([&] {
        std::error_code ec;
        return fs::is_directory(src, ec);
    });
    if (!present) co_return false;
    // An old copy goes as a whole, so files that the skill no longer has do not linger.
    auto made = co_await core::run_blocking([&]() -> core::Result<void> {
        VTRY_VOID(core::remove_beneath(project, rel / skill));
        return core::make_dirs_beneath(project, rel);
    });
    if (!made)
        co_return std::unexpected(std::move(made).error().context(fmt::format("creating {}", (project / rel).string())));
    // Links are followed only within the skill's own folder.
    fs::path from = src;
    fs::path to = dst;
    fs::path inside = src;
    VCO_TRY_VOID(co_await copy_dir_recursive(std::move(from), std::move(to), std::move(inside)));
    co_return true;
}

asio::awaitable<core::Result<InstalledSkillSet>> install_for(fs::path workspace, std::string provider,
                                                             std::vector<std::string> plugins) {
    InstalledSkillSet set;
    if (plugins.empty()) co_return set;
    const auto rel = provider_skills_dir(provider);
    if (!rel) co_return set;
    // The skills folder and every folder on the way are reached without following a link.
    const fs::path skills_dir = workspace / *rel;
    auto inside = co_await core::run_blocking([&]() -> core::Result<void> {
        VTRY_VOID(core::create_dirs(workspace, 0755));
        return core::make_dirs_beneath(workspace, *rel);
    });
    if (!inside) {
        spdlog::warn("skills not installed: the workspace's skills folder is not a folder of its own{}",
                     core::kv("error", inside.error().full()));
        co_return std::unexpected(std::move(inside).error().context(
            fmt::format("creating skill dir {}", skills_dir.string())));
    }
    co_await core::run_blocking([&] { remove_previous(workspace, *rel); });

    for (const auto& raw : plugins) {
        const std::string entry(core::trim_unicode(raw));
        if (entry.empty()) continue;
        auto checkout = co_await plugins::ensure_cached(entry);
        if (!checkout) {
            spdlog::warn("plugin clone failed; skipping{}{}", core::kv("plugin", entry),
                         core::kv("error", checkout.error().full()));
            continue;
        }
        auto plugin_skills = plugins::locate_skills_dir(*checkout);
        if (!plugin_skills) {
            spdlog::warn("plugin has no skills/ directory \u2014 nothing to inject{}", core::kv("plugin", entry));
            continue;
        }
        const std::string slug = slug_for(entry);
        std::error_code ec;
        fs::directory_iterator it(*plugin_skills, ec), end;
        if (ec) {
            spdlog::warn("could not list plugin skills{}{}", core::kv("plugin", entry), core::kv("error", ec.message()));
            continue;
        }
        std::vector<fs::path> dirs;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path p = it->path();
            std::error_code e2;
            if (!core::is_valid_utf8(p.filename().string()) || !fs::is_directory(p, e2)) continue;
            if (!link_stays_inside(p, *checkout)) continue;
            dirs.push_back(p);
        }
        for (const auto& from : dirs) {
            const std::string name = fmt::format("{}{}-{}", kInstalledPrefix, slug, from.filename().string());
            const fs::path target = skills_dir / name;
            // An old copy goes first, reached without following a link.
            core::Result<void> r = co_await core::run_blocking([&] { return core::remove_beneath(workspace, *rel / name); });
            fs::path src = from, dst = target, root = *checkout;
            if (r) r = co_await copy_dir_recursive(std::move(src), std::move(dst), std::move(root));
            if (!r) {
                spdlog::warn("skill copy failed; skipping{}{}{}", core::kv("plugin", entry),
                             core::kv("skill", from.filename().string()), core::kv("error", r.error().full()));
                continue;
            }
            set.skills.push_back({entry, name, target.string()});
        }
    }
    if (auto r = persist_manifest(skills_dir, set.skills); !r) co_return std::unexpected(std::move(r).error());
    co_return set;
}

}  // namespace velmora::automation::skills

VELMORA_DEFINE_READERS(velmora::automation::skills, InstalledSkill, InstalledManifest)
