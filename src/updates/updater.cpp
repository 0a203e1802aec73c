/*
 * Looks up the latest release in a manifest fetched over HTTPS and, for an install, downloads it,
 * checks its signature and replaces the executable. Both operations resolve their settings first
 * and return a disabled result, without any request, when there is no public key. build_updater
 * turns the settings into an Updater, fetch_release turns the manifest into a Release or nothing,
 * and download yields the bytes. An install verifies those bytes and matches the signed comment to
 * the manifest before anything is written. The g_installing flag, held through InstallClaim, keeps
 * installs in this process from overlapping.
 */
#include "updates/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cloud/http_client.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "updates/minisign.hpp"

// The release host and key of a deployment, set when it is built (CMake cache variables).
#ifndef VELMORA_UPDATER_BUILTIN_ENDPOINT
#define VELMORA_UPDATER_BUILTIN_ENDPOINT "https://updates.velmora.invalid/releases/latest.json"
#endif
#ifndef VELMORA_UPDATER_BUILTIN_PUBKEY
#define VELMORA_UPDATER_BUILTIN_PUBKEY ""
#endif

namespace velmora::updates {

// The framework's signed release manifest: per platform target a download address and its signature.
struct ReleasePlatform {
    std::string url;
    std::string signature;
};

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, ReleasePlatform> platforms;
};

}  // namespace velmora::updates

// VELMORA_DEFINE_READERS at the end of the file names the same records; the two lists must stay in
// step.
VELMORA_DECLARE_READERS(velmora::updates, ReleasePlatform, ReleaseManifest)

namespace velmora::updates {

namespace asio = boost::asio;
namespace json = core::json;

VELMORA_RECORD(ReleasePlatform, field(url), field(signature), objects_only)

VELMORA_RECORD(ReleaseManifest, field(version), field(notes), field(pub_date), field(platforms), objects_only)

VELMORA_RECORD(UpdateStatus, field(enabled), field(current), field(latest), field(update_available), field(endpoint),
               field(target), field(notes), field(pub_date))

VELMORA_RECORD(InstallUpdateResult, field(enabled), field(installed), field(version), field(restart_requested))

VELMORA_ORDERED_WRITERS(UpdateStatus, InstallUpdateResult)

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kInvalidManifest = "Could not fetch a valid release JSON from the remote";
// An executable is far below this; a larger answer is no release of ours.
constexpr size_t kMaxDownload = size_t{512} << 20;

// The string is the key looked up in the manifest's platforms, so it must match the manifest's
// spelling exactly. Without a value build_updater refuses the platform.
std::optional<std::string> this_platform_target() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return std::nullopt;
#endif
}

// ---- What build_updater makes ----

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Lower-cases the host and fills in port 443 when none is given, so that "Releases" and
// "releases:443" compare equal. Any scheme but https fails with the caller's message, which lets
// the endpoint and the download address share this check.
core::Result<Origin> https_origin(std::string_view address, std::string_view insecure_message) {
    auto u = boost::urls::parse_absolute_uri(address);
    if (!u) return core::fail(u.error().message());
    if (core::ascii_lower(u->scheme()) != "https") return core::fail(std::string(insecure_message));
    std::string port = u->has_port() ? std::string(u->port()) : "443";
    return Origin{"https", core::ascii_lower(u->encoded_host()), port};
}

// What one check or install needs, complete once build_updater has succeeded: the key is parsed,
// the target is known and the endpoint is https. `authorization` holds the whole header value and
// is absent when no token is set.
struct Updater {
    UpdaterSettings settings;
    MinisignPublicKey key;
    std::string target;
    Origin manifest_origin;
    std::optional<std::string> authorization;
    std::shared_ptr<cloud::HttpClient> http;
};

// Refuses control characters except tab, since a line break in a token would end the header and
// begin another. The lambda takes unsigned char because a byte from 0x80 up could be negative as a
// plain char and would then count as below 0x20.
bool header_value_ok(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Everything that can be judged without the network is judged here, so a missing key, an unknown
// platform or a plain http endpoint fails before any request is sent.
core::Result<Updater> build_updater(UpdaterSettings settings, const UpdateOptions& opts) {
    if (!settings.pubkey) return core::fail("auto-update public key is not configured for this build");
    if (!settings.target) return core::fail(std::string(kUnsupportedPlatform));
    VTRY(Origin origin, https_origin(settings.endpoint, kInsecureEndpoint));
    auto key = parse_public_key(*settings.pubkey);
    if (!key) return std::unexpected(std::move(key.error()).context("reading the update public key"));
    std::optional<std::string> authorization;
    if (settings.auth_token) {
        authorization = settings.auth_scheme + " " + *settings.auth_token;
        if (!header_value_ok(*authorization)) return core::fail("the Authorization header value is not valid");
    }
    cloud::HttpClientOptions http_opts;
    // No proxy preference of the user's: the client's own default, the environment's proxy.
    http_opts.proxy.kind = cloud::ProxyChoice::Kind::FromEnvironment;
    // One client serves both the manifest and the download, so this time limit and the size limit
    // below apply to each of them.
    http_opts.total_timeout = opts.request_limit;
    http_opts.ca_file = opts.ca_file;
    http_opts.max_body_bytes = kMaxDownload;
    VTRY(auto http, cloud::HttpClient::create(std::move(http_opts)));
    // Copied out first, because the initialisers on the next line run from left to right and the
    // first one moves `settings` away.
    std::string target = *settings.target;
    return Updater{std::move(settings), *key, std::move(target), std::move(origin), std::move(authorization),
                   std::move(http)};
}

// The manifest cut down to this platform's entry. Its values are the manifest's own claims until
// install_update has checked them against the signature.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

std::string status_text(uint16_t status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, std::string_view(reason));
}

// Has three outcomes: an error for a bad answer, an empty optional when the release is not newer,
// and a Release otherwise.
core::Result<std::optional<Release>> read_release(const cloud::HttpResponse& resp, const Updater& u,
                                                  const core::SemVer& current) {
    if (resp.status < 200 || resp.status > 299) return core::failf("the manifest request answered {}", status_text(resp.status));
    if (!resp.body_complete) return core::fail("the manifest arrived incomplete");
    VTRY(auto manifest, json::read_text<ReleaseManifest>(resp.body));
    auto version = core::parse_semver(manifest.version);
    if (!version) return core::failf("the release version {} is not a semantic version", manifest.version);
    // Compared before the platform lookup, so an old release that lacks this platform is still "no
    // update" and not an error. With 1.4.0 running, a manifest for 1.4.0 or 1.3.9 ends here and
    // 1.5.0 goes on.
    if (!(*version > current)) return std::optional<Release>{};
    auto it = manifest.platforms.find(u.target);
    if (it == manifest.platforms.end())
        return core::failf("the platform {} was not found in the release's platforms", u.target);
    return std::optional<Release>{Release{manifest.version, manifest.notes, manifest.pub_date, it->second.url,
                                          it->second.signature}};
}

// `u` is held by reference across the request, so the caller's Updater must live until this
// finishes; both callers keep theirs in their own coroutine frame and await directly. The version
// text is a copy for the same reason.
asio::awaitable<core::Result<std::optional<Release>>> fetch_release(const Updater& u, std::string current_text) {
    auto current = core::parse_semver(current_text);
    // Parsed before the request, so a running version that cannot be compared causes no traffic.
    if (!current) co_return core::failf("the running version {} is not a semantic version", current_text);
    cloud::HttpRequest req;
    req.url = u.settings.endpoint;
    req.headers.emplace_back("Accept", "application/json");
    if (u.authorization) req.headers.emplace_back("Authorization", *u.authorization);
    auto resp = co_await u.http->send(std::move(req));
    if (!resp) co_return std::unexpected(std::move(resp.error()).context(std::string(kInvalidManifest)));
    auto release = read_release(*resp, u, *current);
    if (!release) co_return std::unexpected(std::move(release.error()).context(std::string(kInvalidManifest)));
    co_return std::move(*release);
}

// The real file behind the executable's path, and whether this user may put another in its place.
core::Result<std::filesystem::path> replaceable_executable(const std::filesystem::path& exe) {
    // Links are resolved first because a rename onto a link would replace the link and leave the
    // real file as it was.
    std::error_code ec;
    auto real = std::filesystem::canonical(exe, ec);
    if (ec) return core::failf("{}: {}", exe.string(), ec.message());
    // The swap changes an entry in the directory, which therefore needs write and search
    // permission besides the write permission on the file.
    if (::access(real.c_str(), W_OK) != 0 || ::access(real.parent_path().c_str(), W_OK | X_OK) != 0)
        return core::failf("{} is not writable by this user", real.string());
    return real;
}

asio::awaitable<core::Result<std::string>> download(const Updater& u, const Release& release) {
    // This address comes from the manifest, not from the settings build_updater checked, so https
    // is required again here.
    VCO_TRY(Origin origin, https_origin(release.url, "The download URL must use a secure protocol like `https`."));
    cloud::HttpRequest req;
    req.url = release.url;
    req.binary = true;
    req.headers.emplace_back("Accept", "application/octet-stream");
    // The token is the release host's: it never goes to another one.
    if (u.authorization && origin == u.manifest_origin) req.headers.emplace_back("Authorization", *u.authorization);
    auto resp = co_await u.http->send(std::move(req));
    if (!resp) co_return std::unexpected(std::move(resp.error()).context("Download request failed"));
    if (resp->status < 200 || resp->status > 299)
        co_return core::failf("Download request failed with status: {}", status_text(resp->status));
    // Caught here so that a broken transfer is reported as one and not later as a bad signature.
    if (!resp->body_complete) co_return core::fail("Download request failed: the download was cut short");
    co_return std::move(resp->body);
}

core::Result<void> replace_executable(const std::filesystem::path& exe, std::string_view bytes) {
    struct stat st {};
    // Read before the write, because afterwards the old file's mode is gone. The mask 07777 keeps
    // the permission, setuid, setgid and sticky bits and drops the file type: 0100755 becomes
    // 0755.
    if (::stat(exe.c_str(), &st) != 0) return core::failf("{}: {}", exe.string(), std::strerror(errno));
    // The new file comes with the old one's permissions; the rename swaps them in one step.
    auto written = core::write_file_atomic(exe, bytes, st.st_mode & 07777);
    if (!written) return std::unexpected(std::move(written.error()).context("installing the update"));
    return {};
}

// The last path segment of the download address, percent-decoded; empty when there is none.
std::string download_file_name(std::string_view address) {
    auto u = boost::urls::parse_uri(address);
    if (!u) return {};
    // path() excludes the query and is already percent-decoded, so "/v1/my%20app?x=1" gives "my
    // app". An address ending in a slash gives an empty name.
    const std::string path = u->path();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The manifest is not signed; the trusted comment is. What is installed must be what was signed: the
// comment's version ("version:X", or the one word that is a semantic version, as in "velmora 1.2.3") must be
// the manifest's and newer than the running one, and a "file:NAME" in it must be the download's name.
core::Result<void> check_signed_release(std::string_view comment, const Release& release, const core::SemVer& current) {
    std::optional<std::string> version, file;
    for (auto word : core::split_unicode_ws(comment)) {
        if (word.starts_with("version:")) {
            // Naming the same version twice is accepted; two different texts are an error, so the
            // result does not depend on the order of the words.
            if (version && *version != word.substr(8)) return core::fail("the signature names two versions");
            version = std::string(word.substr(8));
        } else if (word.starts_with("file:")) {
            file = std::string(word.substr(5));
        } else if (core::parse_semver(word)) {
            if (!version) version = std::string(word);
            else if (*version != word) return core::fail("the signature names two versions");
        }
    }
    if (!version) return core::fail("the signature's trusted comment names no version");
    auto signed_version = core::parse_semver(*version);
    if (!signed_version) return core::failf("the signed version {} is not a semantic version", *version);
    auto announced = core::parse_semver(release.version);
    // With 1.4.0 running, a manifest that announces 1.5.0 but carries the signature of 1.3.0 stops
    // here: the signature itself is genuine, but it belongs to another release.
    if (!announced || !(*signed_version == *announced))
        return core::failf("the signed version {} is not the release's {}", *version, release.version);
    // read_release compared the announced version; this applies the same rule to the signed one.
    if (!(*signed_version > current)) return core::failf("the signed version {} is not newer than the running one", *version);
    // The file name is compared only when the comment carries one; a version is required in every
    // case.
    if (file) {
        const std::string name = download_file_name(release.url);
        if (*file != name) return core::failf("the signed file {} is not the download's {}", *file, name);
    }
    return {};
}

std::atomic<bool> g_installing{false};

// exchange returns the previous value: the first caller sees false and holds the claim, a second
// one sees true and does not. The destructor clears the flag only for the holder, since a refused
// caller would otherwise release the install still running.
struct InstallClaim {
    bool held = !g_installing.exchange(true);
    ~InstallClaim() {
        if (held) g_installing.store(false);
    }
};

}  // namespace

// ---- Settings ----

BuiltInSettings BuiltInSettings::of_this_build() {
    return {VELMORA_UPDATER_BUILTIN_ENDPOINT, VELMORA_UPDATER_BUILTIN_PUBKEY, this_platform_target()};
}

// The environment wins over the built-in value. A variable that is blank or not valid UTF-8 counts
// as unset and falls through to the built-in one, and a blank built-in counts as unset too.
// Returned values are trimmed.
std::optional<std::string> env_or_build_var(const char* name, std::optional<std::string_view> built_in) {
    if (const char* v = std::getenv(name); v && core::is_valid_utf8(v)) {
        auto t = core::trim_unicode(v);
        if (!t.empty()) return std::string(t);
    }
    if (built_in) {
        auto t = core::trim_unicode(*built_in);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

UpdaterSettings UpdaterSettings::from_environment(const BuiltInSettings& b) {
    UpdaterSettings s;
    s.endpoint = env_or_build_var(kEndpointVar, b.endpoint).value_or(b.endpoint.value_or(""));
    s.pubkey = env_or_build_var(kPubkeyVar, b.pubkey);
    s.target = b.target;
    // The token has no built-in fallback, so it can come from the environment only.
    s.auth_token = env_or_build_var(kAuthTokenVar, std::nullopt);
    s.auth_scheme = env_or_build_var(kAuthSchemeVar, "Bearer").value_or("Bearer");
    return s;
}

// ---- The operations ----

asio::awaitable<core::Result<UpdateStatus>> check_for_updates(UpdateHost host, UpdateOptions opts) {
    auto settings = UpdaterSettings::from_environment(opts.built_in);
    // `latest` starts as the running version, so a disabled check and one that finds nothing newer
    // both return a complete status. The endpoint and target are copied here because `settings` is
    // moved into the Updater below.
    UpdateStatus status{.enabled = false,
                        .current = host.version,
                        .latest = host.version,
                        .endpoint = settings.endpoint,
                        .target = settings.target};
    // A missing key means updates are switched off, which is a normal answer; build_updater would
    // report it as an error.
    if (!settings.pubkey) co_return status;
    status.enabled = true;
    VCO_TRY(Updater u, build_updater(std::move(settings), opts));
    VCO_TRY(auto release, co_await fetch_release(u, host.version));
    if (!release) co_return status;
    status.latest = release->version;
    status.update_available = true;
    status.target = u.target;
    status.notes = release->notes;
    // A date that does not parse leaves pub_date empty and does not fail the check.
    if (release->pub_date) status.pub_date = render_pub_date(*release->pub_date);
    co_return status;
}

asio::awaitable<core::Result<InstallUpdateResult>> install_update(UpdateHost host, UpdateOptions opts) {
    auto settings = UpdaterSettings::from_environment(opts.built_in);
    InstallUpdateResult result;
    if (!settings.pubkey) co_return result;
    result.enabled = true;
    VCO_TRY(Updater u, build_updater(std::move(settings), opts));
    // Taken before the first request and kept in the coroutine frame, so it spans every suspension
    // and is released on each way out. A second install gets an error at once and does not wait.
    InstallClaim claim;
    if (!claim.held) co_return core::fail("an update is already being installed");
    // The manifest is fetched anew, since nothing is carried over from an earlier
    // check_for_updates; the release installed may be newer than the one shown then.
    VCO_TRY(auto release, co_await fetch_release(u, host.version));
    if (!release) co_return result;
    // Checked before the download: a file that cannot be replaced is not worth fetching.
    auto exe = replaceable_executable(host.executable);
    if (!exe) co_return std::unexpected(std::move(exe.error()).context(std::string(kUnsupportedPlatform)));
    VCO_TRY(std::string bytes, co_await download(u, *release));
    // The download is still only in memory here. It must pass this check and the comment check
    // below before replace_executable writes it, so a failure leaves the installed file untouched.
    auto verified = verify_signature(bytes, release->signature, u.key);
    if (!verified) co_return std::unexpected(std::move(verified.error()).context("the update's signature is not valid"));
    const auto current = core::parse_semver(host.version);
    if (!current) co_return core::failf("the running version {} is not a semantic version", host.version);
    if (auto bound = check_signed_release(verified->trusted_comment, *release, *current); !bound)
        co_return std::unexpected(std::move(bound.error()).context("the update's signature is not for this release"));
    VCO_TRY_VOID(replace_executable(*exe, bytes));
    spdlog::info("updater: installed{}{}", core::kv("version", release->version), core::kv("path", exe->string()));
    // restart_requested is left as constructed: this function replaces the file and restarts
    // nothing.
    result.installed = true;
    result.version = release->version;
    co_return result;
}

// ---- Dates ----

std::optional<std::string> render_pub_date(std::string_view s) {
    auto t = core::parse_rfc3339(s);
    if (!t) return std::nullopt;
    // At most nanoseconds, without trailing zeros, "0" for none.
    // A view: assigning "0" to a string shortened in a loop gave g++ 12 a false -Wstringop-overflow (Release).
    std::string_view digits = std::string_view(t->fraction).substr(0, 9);
    while (digits.size() > 1 && digits.back() == '0') digits.remove_suffix(1);
    // "120000000" is shortened to "12", while "000" keeps its last zero and gives "0". Only a time
    // without a fraction leaves `digits` empty.
    const std::string_view fraction = digits.empty() ? std::string_view("0") : digits;
    // The hour is not padded but minutes and seconds are, so five past nine prints as 9:05:00.0.
    // The offset's seconds are a fixed 00.
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", t->year, t->month, t->day, t->hour,
                       t->minute, t->second, fraction, t->offset_sign, t->offset_hour, t->offset_minute);
}

}  // namespace velmora::updates

VELMORA_DEFINE_READERS(velmora::updates, ReleasePlatform, ReleaseManifest)
