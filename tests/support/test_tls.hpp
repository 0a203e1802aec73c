#pragma once
// Certificates made at test time with the openssl program: a test CA, a server certificate for the
// name "localhost" only (no IP address) signed by it, and a second, unrelated CA.
#include <filesystem>

#include "support/fake_cloud.hpp"

namespace velmora::test_support {

struct TestPki {
    std::filesystem::path ca_cert;
    std::filesystem::path other_ca_cert;
    TlsFiles server;
};

// Writes into `dir`; throws std::runtime_error when openssl fails.
TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace velmora::test_support
