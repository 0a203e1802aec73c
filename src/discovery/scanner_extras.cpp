/*
 * Turns the user's own additions to a scan into rows, from two sources handled differently.
 * Entries of the extras file are cleaned by load_user_extras and then searched for and run by
 * probe_user_extra, much like built-in tools. Custom runtimes are cut down to three fields by
 * custom_runtime_rows and only looked up on PATH by synth_custom_runtimes, which starts no version
 * run. Where a source cannot be loaded, its loader answers an empty list rather than an error, so
 * the rest of the scan goes on.
 */
#include "discovery/scanner_extras.hpp"

#include <system_error>

#include "core/async.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "discovery/custom_config.hpp"

namespace velmora::discovery {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// An entry as the file holds it, before trimming and defaults; load_user_extras fills an absent
// name or provider from bin.
struct RawExtraEntry {
    std::string bin;
    std::optional<std::string> display_name;
    std::optional<std::string> provider;
};

struct RawExtrasFile {
    std::vector<RawExtraEntry> extras;
};

VELMORA_RECORD(RawExtraEntry, field(bin), field(display_name), field(provider), objects_only)

VELMORA_RECORD(RawExtrasFile, field(extras), objects_only, fields_default)

}  // namespace
}  // namespace velmora::discovery

// The macros take the namespace as an argument and stand at global scope, which is why it is
// closed above and opened again below.
VELMORA_DECLARE_READERS(velmora::discovery, RawExtraEntry)
VELMORA_DEFINE_READERS(velmora::discovery, RawExtraEntry)

namespace velmora::discovery {

namespace {

// Bad UTF-8, bad JSON and a wrong record shape all come back as an error, so the caller has one
// place to report them.
template <class T>
core::Result<T> parse_file_text(const std::string& text) {
    if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
    VTRY(auto v, json::parse(text));
    return json::read_record<T>(v, json::ReadOptions{});
}

}  // namespace

// " My Tool.v2 " becomes "user:my-tool-v2" and "Custom:Foo" becomes "custom:foo", since the prefix
// is tested after lower-casing. Normalizing a result again leaves it unchanged.
std::string normalize_provider_id(std::string_view raw) {
    std::string_view t = core::trim_unicode(raw);
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        // char may be signed; as unsigned, the bytes of a non-ASCII character compare as 0x80 and
        // above.
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0x80) {
            // One character outside ASCII, however many bytes it takes, is one "-".
            size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            out.push_back('-');
            // The step is cut to what is left, so a sequence broken off at the end cannot carry i
            // past the text. The two bytes C3 A9 give one "-".
            i += std::min(len, t.size() - i);
            continue;
        }
        char ch = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == ':' || ch == '_';
        out.push_back(keep ? ch : '-');
        ++i;
    }
    // Each input character leaves one in out, so only blank input ends up here: "!!!" gives
    // "user:---".
    if (out.empty()) return "user:unnamed";
    if (out.starts_with("user:") || out.starts_with("custom:")) return out;
    return "user:" + out;
}

std::vector<UserExtra> load_user_extras(const fs::path& config_dir) {
    fs::path path = config_dir / "runtime_scanner_extras.json";
    auto text = core::read_file(path);
    // No warning here: having no such file is the ordinary case.
    if (!text) return {};
    auto file = parse_file_text<RawExtrasFile>(*text);
    if (!file) {
        spdlog::warn("runtime_scanner_extras.json malformed; ignoring{}{}", core::kv("error", file.error().full()),
                     core::kv("path", path.string()));
        return {};
    }
    std::vector<UserExtra> out;
    for (auto& e : file->extras) {
        std::string bin(core::trim_unicode(e.bin));
        if (bin.empty()) continue;
        UserExtra x;
        // A blank display name counts as absent, but one with text is kept as written, outer
        // spaces included.
        bool named = e.display_name && !core::trim_unicode(*e.display_name).empty();
        x.display_name = named ? *e.display_name : bin;
        // With bin "mytool" and no provider this gives "user:mytool"; a provider that is present
        // but blank gives "user:unnamed". It must come before bin is moved away below.
        x.provider = normalize_provider_id(e.provider ? *e.provider : bin);
        x.bin = std::move(bin);
        out.push_back(std::move(x));
    }
    return out;
}

boost::asio::awaitable<DetectedRuntime> probe_user_extra(UserExtra extra, ProbeLimits limits) {
    // extra and limits live in this coroutine's frame, so the references hold while the lookup
    // runs on the pool. Through limits it shares the hung-shell flag with the other probes.
    auto found = co_await core::run_blocking([&extra, &limits] { return resolve_binary(extra.bin, limits); });
    DetectedRuntime row;
    row.name = std::move(extra.display_name);
    row.provider = std::move(extra.provider);
    row.bin = std::move(extra.bin);
    row.status = found ? "online" : "offline";
    if (found) {
        row.path = core::utf8_lossy(found->native());
        row.version = co_await detect_version(*found, limits);
    }
    co_return row;
}

// Gives one row per configuration in the same order, found or not. The PATH lookups touch the file
// system, so it is called from the blocking pool.
std::vector<DetectedRuntime> synth_custom_runtimes(const std::vector<CustomRuntimeEntry>& configs) {
    std::vector<DetectedRuntime> rows;
    rows.reserve(configs.size());
    for (const auto& c : configs) {
        auto found = c.command.empty() ? std::nullopt : core::find_executable(c.command);
        DetectedRuntime row;
        row.name = c.name;
        row.provider = c.kind;
        row.bin = c.command;
        row.path = found ? core::utf8_lossy(found->native()) : std::string();
        row.status = found ? "online" : "offline";
        rows.push_back(std::move(row));
    }
    return rows;
}

boost::asio::awaitable<std::vector<DetectedRuntime>> custom_runtime_rows(fs::path config_dir) {
    // Loading and lookups make up one blocking job. The return type is spelled out because "return
    // {}" gives the compiler nothing to deduce from.
    co_return co_await core::run_blocking([&config_dir]() -> std::vector<DetectedRuntime> {
        auto configs = custom_config::load_configs_now(config_dir);
        if (!configs) {
            spdlog::warn("runtime_scanner: failed to load custom adapter list{}",
                         core::kv("error", configs.error().outermost()));
            return {};
        }
        std::vector<CustomRuntimeEntry> entries;
        entries.reserve(configs->size());
        for (const auto& c : *configs) entries.push_back({c.kind, c.name, c.command});
        return synth_custom_runtimes(entries);
    });
}

}  // namespace velmora::discovery
