/*
 * Runs the updater's check and install operations against local HTTPS servers with scripted
 * replies, using keys and signatures made by the minisign program, which must be on the PATH. The
 * fixture sets up a certificate authority, a release server, a key pair and an old executable. A
 * typical test calls use_key, scripts a manifest and a download, runs check or install, then
 * compares the answer, the recorded requests and the bytes on disk. Settings reach the updater
 * through environment variables and UpdateOptions; until use_key is called, updates count as
 * switched off.
 */
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/files.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_tls.hpp"
#include "updates/minisign.hpp"
#include "updates/updater.hpp"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::ScriptedReply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// libsodium's length includes the terminating NUL that it writes into the buffer. Three input
// bytes need five characters there, and the resize brings the string back to four.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A file that cannot be read yields the text "(missing)", so a comparison fails with something
// legible in the output.
std::string read(const fs::path& p) { return core::read_file(p).value_or("(missing)"); }

// The stream closes on return, so a program started next, such as minisign in sign, finds the
// complete file. Binary mode and truncation make the content exactly the given bytes.
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only this one. The caller
// carries on, so after a failed minisign run sign still reads the signature file.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A key pair made with the real minisign program.
struct Key {
    // These are paths, not contents. pub_base64 encodes the whole text of the public key file,
    // comment line included, and that is the form use_key puts in the environment.
    fs::path pub, sec;
    std::string pub_base64() const { return base64(read(pub)); }
};

// The release build served in the tests: not UTF-8, so the download must keep its bytes.
const std::string kNewBuild = std::string("\x7f" "ELF new build \xff\xfe\x00\x01", 19);
const std::string kOldBuild = "#!/bin/sh\necho old build\n";

// Members are initialised in the order they are declared, and later ones use earlier ones: pki
// writes into dir, release_host takes its certificate from pki, and key and app create files in
// dir. Keep that order when adding members.
class UpdaterTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    test_support::TestPki pki = test_support::make_test_pki(dir.path());
    test_support::FakeCloud release_host{pki.server};
    core::Runtime rt{2};
    // The test decides every setting; no proxy of the machine's comes between.
    ScopedEnv endpoint_env{kEndpointVar, std::nullopt}, key_env{kPubkeyVar, std::nullopt},
        token_env{kAuthTokenVar, std::nullopt}, scheme_env{kAuthSchemeVar, std::nullopt},
        proxy1{"https_proxy", std::nullopt}, proxy2{"HTTPS_PROXY", std::nullopt}, proxy3{"all_proxy", std::nullopt},
        proxy4{"ALL_PROXY", std::nullopt};
    // Creating the key does not activate it. A test must call use_key before updates are enabled.
    Key key = make_key("release");
    UpdateHost app = make_app();

    // -W creates the key without a password, so that neither this call nor a later signature waits
    // for input; -f overwrites files of the same name. The paths are in single quotes for the
    // shell.
    Key make_key(const std::string& name) {
        Key k{dir.path() / (name + ".pub"), dir.path() / (name + ".key")};
        sh(fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null", k.pub.string(), k.sec.string()));
        return k;
    }

    // The signature file's text for `bytes`.
    std::string sign(const Key& k, std::string_view bytes, const std::string& comment = "velmora 0.2.0",
                     bool legacy = false) {
        // Each call reuses the same two file names. That is fine because the signature is returned
        // as text, so results of earlier calls stay usable. -t sets the trusted comment, which the
        // signature also covers, and -l selects the legacy format.
        auto file = dir.path() / "to-sign";
        write(file, bytes);
        auto sig = dir.path() / "to-sign.minisig";
        sh(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null", legacy ? "-l" : "", k.sec.string(),
                       file.string(), sig.string(), comment));
        return read(sig);
    }

    // The executable sits alone in its own folder, so a test can list that folder to find
    // leftovers. Mode 0750 is distinctive enough to show whether an install carried the
    // permissions over. 0.1.5 is the running version that releases are compared with.
    UpdateHost make_app() {
        fs::create_directories(dir.path() / "bin");
        auto exe = dir.path() / "bin" / "velmora";
        write(exe, kOldBuild);
        fs::permissions(exe, fs::perms(0750));
        return {exe, "0.1.5"};
    }

    // The host is localhost because that is the name the test certificate is used under; the port
    // comes from the running server.
    std::string url(std::string_view path) const { return fmt::format("https://localhost:{}{}", release_host.port(), path); }

    // The second built-in value stays unset, so the only key is the one use_key puts in the
    // environment. ca_file makes the client accept the certificate of the test's own authority.
    UpdateOptions options() const {
        UpdateOptions o;
        o.built_in = {url("/releases/latest.json"), std::nullopt, "linux-x86_64"};
        o.ca_file = pki.ca_cert.string();
        return o;
    }

    // This sets the variable directly, so it stays in force for the later check and install calls
    // of the test.
    void use_key(const Key& k) { ::setenv(kPubkeyVar, k.pub_base64().c_str(), 1); }

    // The manifest carries the signature as base64 of the whole signature text. Fields in extra
    // are merged at the top level and would replace version or platforms if they had the same
    // name. Only linux-x86_64 gets an entry, matching the target in options.
    static std::string manifest(const std::string& version, const std::string& download, const std::string& signature,
                                json extra = json::object()) {
        json m = {{"version", version},
                  {"platforms", {{"linux-x86_64", {{"url", download}, {"signature", base64(signature)}}}}}};
        m.update(extra);
        return m.dump();
    }

    // A release of `version` whose download is `served`, signed as `signed_bytes`.
    void publish(const std::string& version, const std::string& served, const std::string& signature,
                 std::string download_path = "/download/velmora") {
        // Neither the bytes nor the signature are checked here, so a test can publish a pair that
        // does not match. The download reply may also go unused, as when the release is not newer.
        release_host.script("GET", "/releases/latest.json", {200, manifest(version, url(download_path), signature)});
        release_host.script("GET", download_path, {200, served});
    }

    core::Result<UpdateStatus> check(UpdateOptions o) { return core::block_on(rt, check_for_updates(app, std::move(o))); }
    core::Result<UpdateStatus> check() { return check(options()); }
    core::Result<InstallUpdateResult> install(UpdateOptions o) {
        return core::block_on(rt, install_update(app, std::move(o)));
    }
    core::Result<InstallUpdateResult> install() { return install(options()); }

    // Keeps the order in which requests arrived and compares the whole path, so an empty result
    // means the path was never asked for.
    std::vector<test_support::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<test_support::RecordedRequest> out;
        for (auto& r : release_host.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

// ---- Settings ----

TEST(UpdaterSettingsTest, EnvironmentThenBuiltInValueTrimmed) {
    // The environment wins if anything is left after trimming. A blank value, or one that is not
    // UTF-8, counts as unset and the built-in value is used, trimmed as well. When both are blank
    // the result is no value, not an empty string.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> built_in;
        std::optional<std::string> want;
    } cases[] = {
        {"  https://a.example/x  ", "https://b.example/y", "https://a.example/x"},
        {" \t ", "https://b.example/y", "https://b.example/y"},
        {std::nullopt, " https://b.example/y\n", "https://b.example/y"},
        {"", "   ", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::string("\xff\xfe"), "built", "built"},  // not UTF-8
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)") + " / " + c.built_in.value_or("(none)"));
        ScopedEnv env("VELMORA_TEST_UPDATER_VAR", c.env);
        EXPECT_EQ(env_or_build_var("VELMORA_TEST_UPDATER_VAR", c.built_in), c.want);
    }
}

TEST(UpdaterVersionsTest, PublicationDateRendering) {
    // The hour loses its leading zero, so 09 becomes 9 and 00 becomes 0. The fraction loses
    // trailing zeros but keeps at least one digit: .250 becomes .25 and no fraction becomes .0.
    // The offset gains seconds. A blank in place of T and a lowercase z are accepted, while a
    // missing time, month 13, a missing offset or a dot without digits gives no value.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"2025-01-15T09:05:00Z", "2025-01-15 9:05:00.0 +00:00:00"},
        {"2025-01-15T19:05:07.250Z", "2025-01-15 19:05:07.25 +00:00:00"},
        {"2025-01-15T00:00:00.000000001+02:30", "2025-01-15 0:00:00.000000001 +02:30:00"},
        {"2025-12-31T23:59:59-05:00", "2025-12-31 23:59:59.0 -05:00:00"},
        {"2025-01-15 09:05:00z", "2025-01-15 9:05:00.0 +00:00:00"},
        {"2025-01-15", std::nullopt},
        {"2025-13-15T09:05:00Z", std::nullopt},
        {"2025-01-15T09:05:00", std::nullopt},
        {"2025-01-15T09:05:00.Z", std::nullopt},
        {"January 15th", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(render_pub_date(c.in), c.out);
    }
}

// ---- Signatures, against files signed by the real minisign ----

TEST_F(UpdaterTest, SignaturesOfMinisignVerifyAndForgeriesDoNot) {
    auto other = make_key("other");
    auto pub = parse_public_key(key.pub_base64());
    ASSERT_TRUE(pub) << pub.error().full();
    ASSERT_TRUE(parse_public_key(read(key.pub)));  // the file's own text serves as well

    const std::string good = sign(key, kNewBuild);
    std::string comment_changed = good;
    // Both strings have 13 characters, so only the trusted comment changes. The signature over the
    // file still matches, and the separate one over the comment is what fails.
    comment_changed.replace(comment_changed.find("velmora 0.2.0"), 13, "velmora 9.9.9");
    // Data, signature text and expected error vary while the public key stays the same. A
    // signature by another key is reported by its key id, which tells it apart from a changed
    // file. The signature is accepted both as plain text and in base64, the form the manifest
    // uses.
    struct Case {
        std::string name, data, signature, error;  // error empty: verifies
    } cases[] = {
        {"prehashed", kNewBuild, good, ""},
        {"legacy", kNewBuild, sign(key, kNewBuild, "velmora 0.2.0", true), ""},
        {"in base64", kNewBuild, base64(good), ""},
        {"tampered file", kNewBuild + "x", good, "signature verification failed"},
        {"another key", kNewBuild, sign(other, kNewBuild), "key id"},
        {"trusted comment changed", kNewBuild, comment_changed, "trusted comment verification failed"},
        {"not a signature", kNewBuild, "hello", "invalid signature"},
        {"lines missing", kNewBuild, good.substr(0, good.find("trusted comment")), "invalid signature"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = verify_signature(c.data, c.signature, *pub);
        if (c.error.empty()) {
            ASSERT_TRUE(v) << v.error().full();
            // A successful result hands back the signed comment; the install tests below show that
            // it must name the announced version.
            EXPECT_EQ(v->trusted_comment, "velmora 0.2.0");
        } else {
            ASSERT_FALSE(v);
            EXPECT_THAT(v.error().full(), HasSubstr(c.error));
        }
    }
    // The last entry is valid base64 and has a comment line, so it gets past the decoding and is
    // refused for the key line itself.
    for (std::string bad : std::vector<std::string>{"", "not base64 !", base64("untrusted comment: x\nshort")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_public_key(bad));
    }
}

// ---- The two operations against a TLS release host ----

TEST_F(UpdaterTest, WithoutAKeyUpdatesAreOffAndNothingIsAsked) {
    // With no key, both operations succeed and report enabled as false instead of failing. latest
    // repeats the current version, and the endpoint is still filled in.
    auto status = check();
    ASSERT_TRUE(status) << status.error().full();
    // The JSON is compared as text, so field order matters and absent values must appear as null.
    // Doubled braces are fmt's way of writing a single one.
    EXPECT_EQ(to_json(*status).dump(),
              fmt::format(R"({{"enabled":false,"current":"0.1.5","latest":"0.1.5","update_available":false,)"
                          R"("endpoint":"{}","target":"linux-x86_64","notes":null,"pub_date":null}})",
                          url("/releases/latest.json")));
    auto installed = install();
    ASSERT_TRUE(installed) << installed.error().full();
    EXPECT_EQ(to_json(*installed).dump(),
              R"({"enabled":false,"installed":false,"version":null,"restart_requested":false})");
    // The count is taken after both calls, so neither the check nor the install contacted the
    // host.
    EXPECT_EQ(release_host.request_count(), 0u);
}

TEST_F(UpdaterTest, CheckReportsANewerReleaseOnly) {
    use_key(key);
    // When the release is the same or older, latest shows the running version and the notes are
    // dropped: 0.1.0 is reported as 0.1.5, and "Same." becomes null. The release candidate
    // 0.2.0-rc.1 still ranks above 0.1.5, so it is offered.
    struct Case {
        std::string version;
        json extra;
        std::string status;  // the answer without its endpoint
    } cases[] = {
        {"0.2.0", {{"notes", "Faster."}, {"pub_date", "2025-01-15T09:05:00Z"}},
         R"({"enabled":true,"current":"0.1.5","latest":"0.2.0","update_available":true,"target":"linux-x86_64","notes":"Faster.","pub_date":"2025-01-15 9:05:00.0 +00:00:00"})"},
        {"0.1.6", json::object(),
         R"({"enabled":true,"current":"0.1.5","latest":"0.1.6","update_available":true,"target":"linux-x86_64","notes":null,"pub_date":null})"},
        {"0.1.5", {{"notes", "Same."}},
         R"({"enabled":true,"current":"0.1.5","latest":"0.1.5","update_available":false,"target":"linux-x86_64","notes":null,"pub_date":null})"},
        {"0.1.0", json::object(),
         R"({"enabled":true,"current":"0.1.5","latest":"0.1.5","update_available":false,"target":"linux-x86_64","notes":null,"pub_date":null})"},
        {"0.2.0-rc.1", json::object(),
         R"({"enabled":true,"current":"0.1.5","latest":"0.2.0-rc.1","update_available":true,"target":"linux-x86_64","notes":null,"pub_date":null})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.version);
        // "sig" is no real signature and /d has no reply, yet the check must succeed: it relies on
        // the manifest's version and leaves the signature to the install.
        release_host.script("GET", "/releases/latest.json", {200, manifest(c.version, url("/d"), "sig", c.extra)});
        auto status = check();
        ASSERT_TRUE(status) << status.error().full();
        auto got = to_json(*status);
        EXPECT_EQ(got["endpoint"], url("/releases/latest.json"));
        // The endpoint contains this run's port, so it is checked separately and removed before
        // the text comparison.
        got.erase("endpoint");
        EXPECT_EQ(got.dump(), c.status);
    }
    for (auto& r : release_host.requests()) EXPECT_FALSE(r.header("authorization")) << "no token, no header";
}

TEST_F(UpdaterTest, AuthorizationHeaderFromTokenAndScheme) {
    use_key(key);
    // The token decides whether there is a header at all: a scheme alone adds none, and a blank
    // token counts as unset. Both values are trimmed, and the scheme defaults to Bearer, so "
    // s3cret " is sent as "Bearer s3cret".
    struct Case {
        std::optional<std::string> token, scheme, header;
    } cases[] = {
        {std::nullopt, "Token", std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {" s3cret ", std::nullopt, "Bearer s3cret"},
        {"s3cret", "  Token ", "Token s3cret"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.token.value_or("(unset)") + " " + c.scheme.value_or("(unset)"));
        ScopedEnv token(kAuthTokenVar, c.token), scheme(kAuthSchemeVar, c.scheme);
        // Requests accumulate over the rounds. Comparing with the earlier count shows that this
        // check sent exactly one, which makes the last recorded request the one to inspect.
        const size_t before = release_host.request_count();
        release_host.script("GET", "/releases/latest.json", {200, manifest("0.1.5", url("/d"), "sig")});
        ASSERT_TRUE(check());
        auto all = release_host.requests();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().header("authorization"), c.header);
    }
    // Trimming only touches the ends, so the line break inside survives. It would end the header
    // line and begin another, so the value is refused as a whole.
    ScopedEnv token(kAuthTokenVar, "line\r\nX-Injected: 1");
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "the Authorization header value is not valid");
}

TEST_F(UpdaterTest, EndpointAndManifestFailures) {
    use_key(key);
    // A leading "~" means the rest is searched for in the whole error chain; otherwise the
    // outermost message must match exactly. A lone "~" leaves an empty search text, so that row
    // only requires that the check fails.
    struct Case {
        std::string name;
        std::optional<std::string> endpoint;  // the variable; unset: the built-in address
        std::optional<ScriptedReply> reply;
        std::string error;  // outermost, or a part of the chain after "~"
    } cases[] = {
        {"plain http", "http://localhost:1/releases/latest.json", std::nullopt,
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"not a URL", "releases/latest.json", std::nullopt, "~"},
        {"server error", std::nullopt, ScriptedReply{500, "oops"}, "Could not fetch a valid release JSON from the remote"},
        {"not JSON", std::nullopt, ScriptedReply{200, "<html>"}, "Could not fetch a valid release JSON from the remote"},
        {"no version", std::nullopt, ScriptedReply{200, R"({"platforms":{}})"},
         "Could not fetch a valid release JSON from the remote"},
        {"version not semantic", std::nullopt, ScriptedReply{200, R"({"version":"next","platforms":{}})"},
         "~not a semantic version"},
        {"no entry for this platform", std::nullopt,
         ScriptedReply{200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})"},
         "~the platform linux-x86_64 was not found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional unsets the variable, which sends the row to the built-in address,
        // where its scripted reply waits.
        ScopedEnv endpoint(kEndpointVar, c.endpoint);
        if (c.reply) release_host.script("GET", "/releases/latest.json", *c.reply);
        auto status = check();
        ASSERT_FALSE(status);
        if (c.error.starts_with("~"))
            EXPECT_THAT(status.error().full(), HasSubstr(c.error.substr(1)));
        else
            EXPECT_EQ(status.error().outermost(), c.error);
    }
    // Blanks fall back to the built-in address.
    ScopedEnv endpoint(kEndpointVar, "   ");
    release_host.script("GET", "/releases/latest.json", {200, manifest("0.1.5", url("/d"), "sig")});
    auto status = check();
    ASSERT_TRUE(status) << status.error().full();
    EXPECT_EQ(status->endpoint, url("/releases/latest.json"));

    // The key and the endpoint are both good here, so the missing target is the only reason for
    // the refusal.
    auto unsupported = options();
    unsupported.built_in.target = std::nullopt;
    auto refused = check(unsupported);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "auto-update is not supported on this platform");
}

TEST_F(UpdaterTest, AValidSignatureInstallsTheNewExecutableInPlace) {
    use_key(key);
    ScopedEnv token(kAuthTokenVar, "s3cret");
    // The bytes, the key and the version in the default comment, velmora 0.2.0, all agree with the
    // manifest, so every condition for an install is met.
    publish("0.2.0", kNewBuild, sign(key, kNewBuild));
    auto r = install();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(to_json(*r).dump(), R"({"enabled":true,"installed":true,"version":"0.2.0","restart_requested":false})");
    EXPECT_EQ(read(app.executable), kNewBuild);
    // The new file must take over the mode of the one it replaced.
    EXPECT_EQ(fs::status(app.executable).permissions() & fs::perms::all, fs::perms(0750));
    auto downloads = requests_to("/download/velmora");
    // One install makes one download. It comes from the same host and port as the manifest, so the
    // token goes with it.
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("accept"), "application/octet-stream");
    EXPECT_EQ(downloads[0].header("authorization"), "Bearer s3cret");
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(app.executable.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"velmora"}));
}

TEST_F(UpdaterTest, ASymlinkedExecutableHasItsTargetReplaced) {
    use_key(key);
    // The link lies outside bin and the real file inside it, so replacing the link instead of its
    // target would show in both checks below.
    auto link = dir.path() / "velmora-link";
    fs::create_symlink(app.executable, link);
    UpdateHost linked{link, "0.1.5"};
    publish("0.2.0", kNewBuild, sign(key, kNewBuild));
    // The install helper works on app, so the operation is called directly to pass the linked
    // path.
    auto r = core::block_on(rt, install_update(linked, options()));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(app.executable), kNewBuild);
}

TEST_F(UpdaterTest, RefusedInstallsLeaveTheOldExecutable) {
    use_key(key);
    auto other = make_key("other");
    // This signature is valid for kNewBuild with the comment velmora 0.2.0. Several rows reuse it,
    // so that what they change is the only reason for the refusal.
    const std::string good = sign(key, kNewBuild);
    std::string comment_changed = good;
    comment_changed.replace(comment_changed.find("velmora 0.2.0"), 13, "velmora 0.0.1");
    test_support::FakeCloud plain;  // no TLS
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string error;  // outermost, or a part of the chain after "~"; empty: answered, nothing installed
    };
    // The setups run inside the loop, not here, so each round scripts its replies just before its
    // install. They capture by reference, so the signatures and servers above must outlive the
    // loop. The older and same releases are correctly signed and still give no error: the answer
    // is simply that nothing was installed.
    std::vector<Case> cases = {
        {"tampered file", [&] { publish("0.2.0", kNewBuild + "!", good); }, "~signature verification failed"},
        {"signed with another key", [&] { publish("0.2.0", kNewBuild, sign(other, kNewBuild)); }, "~key id"},
        {"trusted comment changed", [&] { publish("0.2.0", kNewBuild, comment_changed); },
         "~trusted comment verification failed"},
        {"older release", [&] { publish("0.1.0", kNewBuild, sign(key, kNewBuild)); }, ""},
        {"same release", [&] { publish("0.1.5", kNewBuild, sign(key, kNewBuild)); }, ""},
        {"download over plain http",
         [&] {
             release_host.script("GET", "/releases/latest.json",
                                 {200, manifest("0.2.0", plain.url() + "/download/velmora", good)});
             // The plain server has the right bytes ready, so the zero request count at the end
             // shows that the address was refused before any connection, not that the download
             // failed.
             plain.script("GET", "/download/velmora", {200, kNewBuild});
         },
         "The download URL must use a secure protocol like `https`."},
        {"download missing",
         [&] {
             release_host.script("GET", "/releases/latest.json", {200, manifest("0.2.0", url("/gone"), good)});
             release_host.script("GET", "/gone", {404, "no"});
         },
         "Download request failed with status: 404 Not Found"},
        {"download cut short",
         [&] {
             // The body is meant to be the correct build with a matching signature, so the
             // expected error comes from the incomplete transfer and not from verification.
             ScriptedReply cut{200, kNewBuild};
             cut.stall_body = true;
             release_host.script("GET", "/releases/latest.json", {200, manifest("0.2.0", url("/cut"), good)});
             release_host.script("GET", "/cut", cut);
         },
         "~cut short"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        auto r = install();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(to_json(*r).dump(),
                      R"({"enabled":true,"installed":false,"version":null,"restart_requested":false})");
        } else if (c.error.starts_with("~")) {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().full(), HasSubstr(c.error.substr(1)));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().outermost(), c.error);
        }
        // Checked after every round, including those that end without an error. The file is not
        // rewritten between rounds, so the old content and mode must survive all of them.
        EXPECT_EQ(read(app.executable), kOldBuild);
        EXPECT_EQ(fs::status(app.executable).permissions() & fs::perms::all, fs::perms(0750));
    }
    EXPECT_EQ(plain.request_count(), 0u);
}

// The manifest is unsigned: an old signed build announced as a new version must not install. The trusted
// comment binds the version (and the file name, where it names one) to what the manifest announces.
TEST_F(UpdaterTest, WhatIsInstalledIsTheVersionThatWasSigned) {
    use_key(key);
    // Each signature is cryptographically valid for the served bytes; only the signed comment
    // differs. A version may stand as a plain word or as a version: field, and a leading v makes
    // no difference, so v0.2.0 matches 0.2.0. Two versions are refused even if one fits, and so is
    // the file name velmora-0.1.0 although its version field is right.
    struct Case {
        std::string name, announced, comment;
        std::string error;  // a part of the chain; empty: installs
    } cases[] = {
        {"old build announced as new", "9.9.9", "velmora 0.1.0", "the signed version 0.1.0 is not the release's 9.9.9"},
        {"signed for another release", "0.2.0", "velmora 0.3.0", "the signed version 0.3.0 is not the release's 0.2.0"},
        {"no version signed", "0.2.0", "built by the release job", "names no version"},
        {"two versions signed", "0.2.0", "velmora 0.2.0 0.1.0", "names two versions"},
        {"another file signed", "0.2.0", "version:0.2.0\tfile:velmora-0.1.0", "the signed file velmora-0.1.0"},
        {"keyed version and file", "0.2.0", "timestamp:1765843200\tversion:0.2.0\tfile:velmora", ""},
        {"a leading v", "v0.2.0", "velmora 0.2.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have installed the new build, so the old bytes are put back;
        // otherwise the comparison after a refusal would say nothing about this row.
        write(app.executable, kOldBuild);
        publish(c.announced, kNewBuild, sign(key, kNewBuild, c.comment));
        auto r = install();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_TRUE(r->installed);
            EXPECT_EQ(read(app.executable), kNewBuild);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().full(), HasSubstr("the update's signature is not for this release"));
        EXPECT_THAT(r.error().full(), HasSubstr(c.error));
        EXPECT_EQ(read(app.executable), kOldBuild);
    }
}

TEST_F(UpdaterTest, TheTokenGoesOnlyToTheManifestHost) {
    use_key(key);
    ScopedEnv token(kAuthTokenVar, "s3cret");
    // Another origin: the same certificate's name on another port.
    test_support::FakeCloud mirror{pki.server};
    // The host name is the same and only the port differs, so this shows that the port counts when
    // deciding where the token may go.
    const auto download = fmt::format("https://localhost:{}/download/velmora", mirror.port());
    // publish would put both replies on the release host, so the manifest and the download are
    // scripted separately.
    release_host.script("GET", "/releases/latest.json", {200, manifest("0.2.0", download, sign(key, kNewBuild))});
    mirror.script("GET", "/download/velmora", {200, kNewBuild});
    auto r = install();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->installed);
    ASSERT_EQ(mirror.request_count(), 1u);
    // The download arrives without the header while the manifest request carries it, so the
    // install works and the token stays with the first host.
    EXPECT_FALSE(mirror.requests()[0].header("authorization"));
    EXPECT_EQ(requests_to("/releases/latest.json").at(0).header("authorization"), "Bearer s3cret");
}

TEST_F(UpdaterTest, ASecondInstallWhileOneRunsIsRefused) {
    use_key(key);
    // The first install waits on its manifest while the second one arrives.
    ScriptedReply slow{200, manifest("0.2.0", url("/download/velmora"), sign(key, kNewBuild))};
    // The delay has to outlast the whole second install call; with a shorter one the first could
    // finish and the second would be let through.
    slow.delay = 3s;
    release_host.script("GET", "/releases/latest.json", slow);
    release_host.script("GET", "/download/velmora", {200, kNewBuild});
    // install blocks its caller, so the first one needs a thread of its own. The future from
    // std::async waits in its destructor, so even a failed assertion below does not let the thread
    // outlive the fixture.
    auto first = std::async(std::launch::async, [&] { return install(); });
    // Once the manifest request has arrived, the first install is known to be under way. Without
    // this wait the second call could start first and the roles would be swapped.
    ASSERT_TRUE(release_host.wait_for_requests(1));
    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().outermost(), "an update is already being installed");
    auto r = first.get();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->installed);
    EXPECT_EQ(read(app.executable), kNewBuild);
    // Once it is done, the next one may run.
    release_host.script("GET", "/releases/latest.json", {200, manifest("0.1.5", url("/d"), "sig")});
    // The release is not newer, so nothing is installed, but the call must succeed: it shows that
    // the finished install no longer blocks others.
    EXPECT_TRUE(install());
}

TEST_F(UpdaterTest, AnExecutableThatCannotBeReplacedIsNotDownloaded) {
    use_key(key);
    publish("0.2.0", kNewBuild, sign(key, kNewBuild));
    // The published release is newer and correctly signed, so the absent executable is the only
    // reason to refuse.
    UpdateHost missing{dir.path() / "bin" / "not-there", "0.1.5"};
    auto r = core::block_on(rt, install_update(missing, options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "auto-update is not supported on this platform");
    // Only the download is ruled out here; the check does not say whether the manifest was
    // fetched.
    EXPECT_TRUE(requests_to("/download/velmora").empty());
    // Root ignores folder permissions, so the locked case could not fail as expected. The skip
    // comes after the missing executable case, which therefore runs for every user.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to any folder";
    // Swapping a file for another needs write permission on its folder, not on the file, so the
    // folder is what gets locked.
    fs::permissions(app.executable.parent_path(), fs::perms(0555));
    auto locked = install();
    // Restored before the assertions, since a failed ASSERT returns at once and would leave a
    // folder whose contents cannot be deleted.
    fs::permissions(app.executable.parent_path(), fs::perms(0755));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().outermost(), "auto-update is not supported on this platform");
    EXPECT_EQ(read(app.executable), kOldBuild);
}

}  // namespace
}  // namespace velmora::updates
