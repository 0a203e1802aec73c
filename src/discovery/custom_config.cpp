#include "discovery/custom_config.hpp"

#include <array>
#include <system_error>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace velmora::discovery {

namespace {

constexpr std::array<std::string_view, 2> kStartModes = {"one_shot", "long_running"};
constexpr std::array<std::string_view, 2> kInputModes = {"stdin", "args_only"};
constexpr std::array<std::string_view, 3> kParsers = {"plain", "json_lines", "ansi"};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The key as a quoted debug text: "A B", with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

void CustomCliConfig::normalize() {
    if (kind.starts_with(kCustomKindPrefix)) return;
    const std::string& source = kind.empty() ? name : kind;
    std::string slug;
    bool sep = true;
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
            slug.push_back('-');
            sep = true;
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    if (slug.empty()) slug = "unnamed";
    kind = std::string(kCustomKindPrefix) + slug;
}

std::optional<std::string> CustomCliConfig::validate() const {
    if (core::trim_unicode(name).empty()) return "name must not be empty";
    if (command.empty()) return "command must not be empty";
    if (has_nul(command)) return "command must not contain NUL byte";
    for (size_t i = 0; i < args.size(); ++i)
        if (has_nul(args[i])) return fmt::format("args[{}] must not contain NUL byte", i);
    for (const auto& [k, v] : env) {
        if (k.empty()) return "env key must not be empty";
        auto q = debug_quoted(k);
        if (k.find('=') != std::string::npos) return fmt::format("env key {} must not contain '='", q);
        if (has_nul(k)) return fmt::format("env key {} must not contain NUL byte", q);
        if (k.find_first_of(" \t\n\r") != std::string::npos) return fmt::format("env key {} must not contain whitespace", q);
        if (has_nul(v)) return fmt::format("env value for {} must not contain NUL byte", q);
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const CustomCliConfig& c) {
    nlohmann::ordered_json j;
    j["kind"] = c.kind;
    j["name"] = c.name;
    j["description"] = core::json::or_null(c.description);
    j["command"] = c.command;
    j["args"] = c.args;
    j["working_dir"] = core::json::or_null(c.working_dir);
    j["env"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : c.env) j["env"][k] = v;
    j["start_mode"] = kStartModes[static_cast<size_t>(c.start_mode)];
    j["input_mode"] = kInputModes[static_cast<size_t>(c.input_mode)];
    j["output_parser"] = kParsers[static_cast<size_t>(c.output_parser)];
    return j;
}

nlohmann::ordered_json to_json(const CustomConfigFile& f) {
    nlohmann::ordered_json j;
    j["adapters"] = nlohmann::ordered_json::array();
    for (const auto& c : f.adapters) j["adapters"].push_back(to_json(c));
    return j;
}

namespace custom_config {

std::filesystem::path config_file_path(const std::filesystem::path& config_dir) {
    return config_dir / kCustomConfigFileName;
}

core::Result<std::vector<CustomCliConfig>> load_configs_now(const std::filesystem::path& config_dir) {
    auto path = config_file_path(config_dir);
    core::remove_stale_temp_files(path);
    std::error_code ec;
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
    auto text = core::json::pretty(to_json(CustomConfigFile{configs}));
    // Atomic, so a crash mid-write cannot leave a torn file that the next start refuses and the
    // next save then overwrites with an empty list.
    auto w = core::write_file_atomic(path, text, 0600);
    if (!w) return std::unexpected(std::move(w.error()).context(fmt::format("writing {}", path.string())));
    return {};
}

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

namespace velmora::core::json {

using discovery::CustomCliConfig;
using discovery::CustomConfigFile;

namespace {
template <class E, size_t N>
Result<E> read_enum(const Value* v, E def, const std::array<std::string_view, N>& names, const ReadOptions& opts) {
    if (!v) return def;
    VTRY(size_t k, read_variant(*v, names, {.read = opts, .allow_tagged_unit = true}));
    return static_cast<E>(k);
}
}  // namespace

Result<CustomCliConfig> FromJson<CustomCliConfig>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct CustomCliConfig",
                                    {"kind", "name", "description", "command", "args", "working_dir", "env",
                                     "start_mode", "input_mode", "output_parser"},
                                    ro));
    CustomCliConfig c;
    VTRY(c.kind, r.required<std::string>("kind"));
    VTRY(c.name, r.required<std::string>("name"));
    VTRY(c.description, r.optional<std::string>("description"));
    VTRY(c.command, r.required<std::string>("command"));
    VTRY(c.args, r.or_default<std::vector<std::string>>("args", {}));
    VTRY(c.working_dir, r.optional<std::string>("working_dir"));
    VTRY(c.env, (r.or_default<std::map<std::string, std::string>>("env", {})));
    VTRY(c.start_mode, read_enum(r.get("start_mode"), discovery::CustomStartMode::OneShot, discovery::kStartModes, opts));
    VTRY(c.input_mode, read_enum(r.get("input_mode"), discovery::CustomInputMode::Stdin, discovery::kInputModes, opts));
    VTRY(c.output_parser,
         read_enum(r.get("output_parser"), discovery::CustomOutputParser::Plain, discovery::kParsers, opts));
    VTRY_VOID(r.finish());
    return c;
}

Result<CustomConfigFile> FromJson<CustomConfigFile>::read(const Value& v, const ReadOptions& opts) {
    RecordOptions ro;
    ro.read = opts;
    VTRY(auto r, RecordReader::open(v, "struct CustomConfigFile", {"adapters"}, ro));
    CustomConfigFile f;
    VTRY(f.adapters, r.or_default<std::vector<CustomCliConfig>>("adapters", {}));
    VTRY_VOID(r.finish());
    return f;
}

}  // namespace velmora::core::json
