// The device id.
#include <gtest/gtest.h>

#include "shell/device_id.hpp"

namespace velmora::shell {
namespace {

TEST(DeviceId, RegistryOutputExtraction) {
    const struct {
        std::string out;
        std::optional<std::string> want;
    } cases[] = {
        {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
         "    MachineGuid    REG_SZ    4c4c4544-0042-3510-8052-b4c04f563532\r\n\r\n",
         "4c4c4544-0042-3510-8052-b4c04f563532"},
        // Upper case is kept verbatim.
        {"    MachineGuid    REG_SZ    4C4C4544-0042-3510-8052-B4C04F563532\n", "4C4C4544-0042-3510-8052-B4C04F563532"},
        // A longer hex run before the first "-": the leftmost match inside it.
        {"MachineGuid REG_SZ 0123456789abcdef-0042-3510-8052-b4c04f563532\n", "89abcdef-0042-3510-8052-b4c04f563532"},
        // A GUID on a line without the marker is ignored; a marker line without a GUID is skipped.
        {"Other 11111111-2222-3333-4444-555555555555\nMachineGuid REG_SZ none\n"
         "MachineGuid REG_SZ aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n",
         "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
        {"machineguid REG_SZ aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n", std::nullopt},
        {"", std::nullopt},
        {"ERROR: The system was unable to find the specified registry key or value.\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(device_id::guid_from_registry_output(c.out), c.want) << c.out;
}

TEST(DeviceId, MachineIdFileAndDigest) {
    EXPECT_EQ(device_id::guid_from_machine_id("4C4C454400423510\n8052b4c04f563532"), std::nullopt);
    EXPECT_EQ(device_id::guid_from_machine_id("4C4C45440042351080 52b4c04f563532\n"), std::nullopt);
    EXPECT_EQ(device_id::guid_from_machine_id("4C4C4544004235108052B4C04F563532\n"),
              "4c4c4544-0042-3510-8052-b4c04f563532");
    EXPECT_EQ(device_id::guid_from_machine_id(""), std::nullopt);

    // The digest: SHA-256 over the 21-byte prefix and the source, first 16 bytes as 8-4-4-4-12.
    const std::string id = device_id::derive("4c4c4544-0042-3510-8052-b4c04f563532");
    EXPECT_EQ(id, "1737dc57-77dc-281b-690d-60352cfa557d");
    EXPECT_NE(device_id::derive("4C4C4544-0042-3510-8052-B4C04F563532"), id);
    EXPECT_EQ(device_id::hostname_source(std::string("WS-17")), "hostname:WS-17");
    EXPECT_EQ(device_id::hostname_source(std::nullopt), "hostname:velmora-unknown-host");
    EXPECT_EQ(device_id::hostname_source(std::string("bad\xFF")), "hostname:velmora-unknown-host");
}

TEST(DeviceId, StableAcrossCalls) {
    const std::string a = device_id::device_unique_id();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a, device_id::device_unique_id());
}

}  // namespace
}  // namespace velmora::shell
