/*
 * Turns a text that identifies the machine into a stable id by hashing it. device_unique_id takes
 * the GUID from a machine-id file when one is readable and well formed, and otherwise the host
 * name. Both go through derive, so in the fallback case renaming the host changes the id.
 */
#include "shell/device_id.hpp"

#include <unistd.h>

#include <re2/re2.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace velmora::shell::device_id {

std::string derive(std::string_view source) {
    std::string input(kDigestPrefix);
    input.append(source);
    const auto digest = core::sha256(input);
    // The digest bytes go in unchanged: no UUID version or variant bits are set.
    core::Uuid head{};
    std::copy_n(digest.begin(), head.size(), head.begin());
    return core::format_uuid(head);
}

std::optional<std::string> guid_from_machine_id(std::string_view content) {
    const std::string_view t = core::trim_ascii(content);
    // Trimming accepts the file's final line feed; a GUID already written with dashes has 36
    // characters and is refused.
    if (t.size() != 32) return std::nullopt;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const std::string l = core::ascii_lower(t);
    return l.substr(0, 8) + "-" + l.substr(8, 4) + "-" + l.substr(12, 4) + "-" + l.substr(16, 4) + "-" + l.substr(20);
}

std::optional<std::string> guid_from_registry_output(std::string_view output) {
    static const RE2 kGuid("([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
    const std::string text = core::utf8_lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that names the value but holds no GUID does not end the search.
        if (line.find("MachineGuid") == std::string_view::npos) continue;
        re2::StringPiece match;
        if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kGuid, &match))
            return std::string(match.data(), match.size());
    }
    return std::nullopt;
}

std::string hostname_source(const std::optional<std::string>& host) {
    // Machines without a usable name all get the same id.
    if (host && !host->empty() && core::is_valid_utf8(*host)) return "hostname:" + *host;
    return "hostname:velmora-unknown-host";
}

namespace {

std::optional<std::string> machine_guid() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto content = core::read_file(path))
            if (auto guid = guid_from_machine_id(*content)) return guid;
    }
    return std::nullopt;
}

std::optional<std::string> host_name() {
    char buf[256] = {};
    // The last byte stays zero, so even a truncated name is terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::string device_unique_id() {
    if (auto guid = machine_guid()) return derive(*guid);
    return derive(hostname_source(host_name()));
}

}  // namespace velmora::shell::device_id
