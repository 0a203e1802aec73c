/*
 * Keeps the user's own command-line runtimes as one JSON file and gives each entry its kind and
 * its checks. Loading reads the whole list and saving replaces the whole file, so changing one
 * entry means loading, editing and saving the full list. The load and save functions do not
 * themselves call normalize or validate; those are separate steps on an entry. The coroutines run
 * the same blocking functions on a pool, so that the calling thread is not held up by the disk.
 */
#include "discovery/custom_config.hpp"

#include <array>
#include <system_error>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace velmora::discovery {

namespace {

// Arguments and environment entries reach a new process as NUL-terminated strings, so a NUL inside
// one would cut it short.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// "My Tool 2!" becomes "custom:my-tool-2". Running it again changes nothing, as the prefix is then
// there. Different names can give the same kind ("My Tool" and "my-tool"); uniqueness is not
// checked here.
void CustomCliConfig::normalize() {
    if (kind.starts_with(kCustomKindPrefix)) return;
    // May refer to `kind` itself, so `kind` must not be written before the loop is done.
    const std::string& source = kind.empty() ? name : kind;
    std::string slug;
    // True from the start, so that leading punctuation adds no '-'; afterwards it folds a run of
    // separators into one.
    bool sep = true;
    // Unsigned, as the comparisons with 0x80 would fail for bytes that are negative in a signed
    // char.
    for (unsigned char c : source) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            slug.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            sep = false;
        } else if (c >= '0' && c <= '9') {
            slug.push_back(static_cast<char>(c));
            sep = false;
        } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
            // a continuation byte belongs to the character whose lead byte was already counted
        } else if (!sep) {
            // In "Café Bar" the lead byte of é adds the '-', its second byte is skipped and the
            // space finds `sep` set: "caf-bar".
            slug.push_back('-');
            sep = true;
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    // Reached when the source has no ASCII letter or digit, such as a name wholly in Cyrillic.
    if (slug.empty()) slug = "unnamed";
    kind = std::string(kCustomKindPrefix) + slug;
}

std::optional<std::string> CustomCliConfig::validate() const {
    if (core::trim_unicode(name).empty()) return "name must not be empty";
    if (command.empty()) return "command must not be empty";
    if (has_nul(command)) return "command must not contain NUL byte";
    for (size_t i = 0; i < args.size(); ++i)
        if (has_nul(args[i])) return fmt::format("args[{}] must not contain NUL byte", i);
    // The map is sorted by key, so with several bad entries the one reported is the first in key
    // order, not in the order typed.
    for (const auto& [k, v] : env) {
        if (k.empty()) return "env key must not be empty";
        auto q = core::debug_quoted(k);
        // An environment entry is "NAME=value" and the first '=' ends the name: key "A=B" with
        // value "c" would arrive as A set to "B=c".
        if (k.find('=') != std::string::npos) return fmt::format("env key {} must not contain '='", q);
        if (has_nul(k)) return fmt::format("env key {} must not contain NUL byte", q);
        if (k.find_first_of(" \t\n\r") != std::string::npos) return fmt::format("env key {} must not contain whitespace", q);
        // Names the key and leaves out the value, which may be a secret.
        if (has_nul(v)) return fmt::format("env value for {} must not contain NUL byte", q);
    }
    return std::nullopt;
}

// ---- The description of each record ----

constexpr auto describe(const CustomStartMode*) {
    // The texts are given without their enumerators, so keep them in the enum's order.
    return core::json::unit_enum<CustomStartMode>("one_shot", "long_running");
}
constexpr auto describe(const CustomInputMode*) { return core::json::unit_enum<CustomInputMode>("stdin", "args_only"); }
constexpr auto describe(const CustomOutputParser*) {
    return core::json::unit_enum<CustomOutputParser>("plain", "json_lines", "ansi");
}

VELMORA_RECORD(CustomCliConfig, field(kind), field(name), field(description), field(command), field(args).or_default(),
               field(working_dir), field(env).or_default(), field(start_mode).or_default(),
               field(input_mode).or_default(), field(output_parser).or_default())

VELMORA_RECORD(CustomConfigFile, field(adapters), fields_default)

VELMORA_ORDERED_WRITERS(CustomCliConfig, CustomConfigFile)

namespace custom_config {

std::filesystem::path config_file_path(const std::filesystem::path& config_dir) {
    return config_dir / kCustomConfigFileName;
}

core::Result<std::vector<CustomCliConfig>> load_configs_now(const std::filesystem::path& config_dir) {
    auto path = config_file_path(config_dir);
    core::remove_stale_temp_files(path);
    std::error_code ec;
    // With an error_code a failing check answers false instead of throwing, and so gives an empty
    // list too.
    if (!std::filesystem::exists(path, ec)) return std::vector<CustomCliConfig>{};
    auto text = core::read_file(path);
    if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading {}", path.string())));
    auto file = core::json::read_text<CustomConfigFile>(*text);
    if (!file) return std::unexpected(std::move(file.error()).context(fmt::format("parsing {}", path.string())));
    return std::move(file->adapters);
}

core::Result<void> save_configs_now(const std::filesystem::path& config_dir,
                                    const std::vector<CustomCliConfig>& configs) {
    auto path = config_file_path(config_dir);
    auto made = core::create_dirs(path.parent_path());
    if (!made) return std::unexpected(std::move(made.error()).context("creating config dir"));
    // What the user had in a file that does not read stays beside it: the list saved here holds only what
    // the manager could load.
    auto kept = core::keep_aside_if_unreadable(
        path, [&config_dir] { return load_configs_now(config_dir); }, "runtime: unreadable custom runtimes file");
    // Stops before the write, so a file that could not be kept aside is not overwritten.
    if (!kept) return std::unexpected(std::move(kept.error()).context(fmt::format("writing {}", path.string())));
    auto text = core::json::pretty(to_json(CustomConfigFile{configs}));
    // Atomic, so a crash mid-write cannot leave a torn file that the next start refuses and the
    // next save then overwrites with an empty list.
    auto w = core::write_file_atomic(path, text, 0600);
    if (!w) return std::unexpected(std::move(w.error()).context(fmt::format("writing {}", path.string())));
    return {};
}

// Takes the path by value: the coroutine's frame then owns what the lambda refers to while the
// work runs on another thread.
boost::asio::awaitable<core::Result<std::vector<CustomCliConfig>>> load_configs(std::filesystem::path config_dir) {
    auto r = co_await core::run_blocking([&config_dir] { return load_configs_now(config_dir); });
    co_return r;
}

boost::asio::awaitable<core::Result<void>> save_configs(std::filesystem::path config_dir,
                                                        std::vector<CustomCliConfig> configs) {
    auto r = co_await core::run_blocking([&config_dir, &configs] { return save_configs_now(config_dir, configs); });
    co_return r;
}

}  // namespace custom_config
}  // namespace velmora::discovery

// Lists the same types as VELMORA_DECLARE_READERS in the header; keep the two in step.
VELMORA_DEFINE_READERS(velmora::discovery, CustomCliConfig, CustomConfigFile)
