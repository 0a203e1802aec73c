#pragma once
// The device id: names this workstation to the cloud service. Derived on every call, never stored.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell::device_id {

// Fixed for all builds: changing it changes every device's id.
inline constexpr std::string_view kDigestPrefix = "velmora-device-id-v1|";
static_assert(kDigestPrefix.size() == 21);

// 36 characters shaped like a UUID: the first 16 bytes of SHA-256(prefix + source), 8-4-4-4-12 lowercase.
std::string device_unique_id();

// The id for a given source text.
std::string derive(std::string_view source);

// The installation GUID from the text of a machine-id file: its 32 hex digits as 8-4-4-4-12 lowercase.
std::optional<std::string> guid_from_machine_id(std::string_view content);

// The GUID from a registry query's output: on the first line holding "MachineGuid" where the GUID
// pattern matches, the leftmost match, verbatim.
std::optional<std::string> guid_from_registry_output(std::string_view output);

// "hostname:" + host, or "hostname:velmora-unknown-host" when there is no usable host name.
std::string hostname_source(const std::optional<std::string>& host);

}  // namespace velmora::shell::device_id
