/*
 * Runs the openssl program in one directory to make two self-signed CAs and a server certificate
 * signed by the first. The steps hand files to each other by name: the CA's key and certificate
 * and the server's request must exist before the signing step reads them.
 */
#include "support/test_tls.hpp"

#include <fstream>
#include <stdexcept>

#include "core/process.hpp"

namespace velmora::test_support {

namespace {
// Covers two kinds of failure: openssl could not be run at all, or it ran and exited non-zero, in
// which case its stderr goes into the exception.
void openssl(const std::filesystem::path& dir, std::vector<std::string> args) {
    core::Command cmd("openssl");
    cmd.args(args).cwd(dir);
    auto r = core::run_capture_blocking(std::move(cmd));
    if (!r) throw std::runtime_error("openssl: " + r.error().full());
    if (!r->status.success()) throw std::runtime_error("openssl failed: " + r->err);
}

void make_ca(const std::filesystem::path& dir, const std::string& name) {
    openssl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                  "-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}
}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
    make_ca(dir, "test-ca");
    make_ca(dir, "other-ca");
    openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                  "/CN=localhost"});
    {
        // The enclosing block closes the stream, so the extensions are on disk before openssl
        // reads them.
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key",
                  "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    return TestPki{dir / "test-ca.pem", dir / "other-ca.pem", TlsFiles{dir / "server.pem", dir / "server.key"}};
}

}  // namespace velmora::test_support
