/*
 * Works out where a window opens and keeps its size and place between runs. On the way in,
 * load_window_state reads the saved geometry and preferred_bounds fits it to the monitor's work
 * area; on the way out, snapshot_state builds a state and GeometrySaver delays it before
 * save_window_state writes it. Sizes are logical pixels and positions physical ones, so the scale
 * is divided out or multiplied in wherever the two meet. resolve_online_url stands apart and just
 * prepares an address.
 */
#include "app/geometry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/record.hpp"

namespace velmora::app {

VELMORA_RECORD(WindowState, field(width), field(height), field(x), field(y), objects_only)

}  // namespace velmora::app

VELMORA_DECLARE_READERS(velmora::app, WindowState)
VELMORA_DEFINE_READERS(velmora::app, WindowState)

namespace velmora::app {

VELMORA_ORDERED_WRITERS(WindowState)

namespace {

// Casting NaN or an out-of-range double to an integer is undefined, so both are dealt with before
// the cast. The 64-bit result lets callers do further sums without overflow.
int64_t sat(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return int64_t(std::clamp(v, lo, hi));
}

int32_t sat32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

int32_t round_i32(double v) { return int32_t(sat(std::round(v))); }

std::pair<int32_t, int32_t> preferred_position(const std::optional<WindowState>& saved, const WorkArea& area,
                                               int64_t pw, int64_t ph) {
    // Free space on each axis, zero when the window is larger than the area. On a 1920 wide area
    // at x 0, a 1536 wide window leaves 384 and is centred at 192.
    int64_t fx = std::max<int64_t>(int64_t(area.width) - pw, 0);
    int64_t fy = std::max<int64_t>(int64_t(area.height) - ph, 0);
    int64_t x = sat32(int64_t(area.x) + round_i32(double(fx) / 2));
    int64_t y = sat32(int64_t(area.y) + round_i32(double(fy) / 2));
    // Each axis is replaced on its own, so a state holding just one coordinate is still centred on
    // the other.
    if (saved && saved->x) x = *saved->x;
    if (saved && saved->y) y = *saved->y;
    // The upper bound is never below the lower one, as std::clamp requires, because fx is at least
    // 0. With 384 free, a saved x of 500 becomes 384; an oversized window starts at the area's
    // edge.
    x = std::clamp<int64_t>(x, area.x, sat32(int64_t(area.x) + fx));
    y = std::clamp<int64_t>(y, area.y, sat32(int64_t(area.y) + fy));
    return {sat32(x), sat32(y)};
}

Bounds preferred_bounds(const std::optional<WorkArea>& area, const std::optional<WindowState>& saved) {
    if (!area) return kFallbackBounds;
    // The comparison is false for NaN too, so a scale that is not positive falls back to 1 and the
    // divisions stay defined.
    const double s = area->scale > 0 ? area->scale : 1;
    const double wl = area->width / s, hl = area->height / s;
    int32_t width = 0, height = 0;
    if (!saved) {
        // The second term is the width of a 16:9 window as tall as the area, which wins on very
        // wide monitors. 1920 x 1080 gives 1536 x 864; 3440 x 1000 gives 1778 x 1000.
        double w = std::min(0.8 * wl, hl * 16 / 9);
        if (std::isnan(w)) w = hl * 16 / 9;
        width = std::max(round_i32(w), 1);
        height = std::max(round_i32(width * 9.0 / 16), 1);
    } else {
        // At least 1, so that the divisions below cannot be by zero.
        const double w0 = std::max(saved->width, 1.0), h0 = std::max(saved->height, 1.0);
        // One factor for both sides keeps the proportions, and the 1.0 prevents growth. A saved
        // 2000 x 1000 on 1600 x 900 gives 0.8, hence 1600 x 800.
        const double k = std::min({wl / w0, hl / h0, 1.0});
        width = std::max(round_i32(w0 * k), 1);
        height = std::max(round_i32(h0 * k), 1);
    }
    // Placement compares with the physical work area, so the size is scaled back first: 1024
    // logical at scale 1.5 counts as 1536.
    auto [x, y] = preferred_position(saved, *area, sat(std::round(s * width)), sat(std::round(s * height)));
    return {width, height, x, y};
}

std::optional<std::filesystem::path> window_state_path() {
    auto dir = core::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "window-state.json";
}

std::optional<WindowState> parse_window_state(std::string_view text) {
    auto s = core::json::read_text<WindowState>(text);
    if (!s) return std::nullopt;
    return *s;
}

std::optional<WindowState> load_window_state() {
    auto path = window_state_path();
    if (!path) return std::nullopt;
    auto text = core::read_file(*path);
    if (!text) return std::nullopt;
    return parse_window_state(*text);
}

core::Result<void> save_window_state(const WindowState& state) {
    auto path = window_state_path();
    // Without a configuration directory there is nowhere to save, which counts as success and not
    // as an error.
    if (!path) return {};
    std::error_code ec;
    // The error_code form reports failure without throwing, and a directory that already exists is
    // no error.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        spdlog::warn("failed to create window state directory{}", core::kv("error", ec.message()));
        return core::fail(ec.message());
    }
    auto written = core::write_file_atomic(*path, core::json::pretty(to_json(state)));
    if (!written) {
        spdlog::warn("failed to save window state{}", core::kv("error", written.error().outermost()));
        return written;
    }
    return {};
}

std::optional<WindowState> snapshot_state(int64_t pw, int64_t ph, double scale,
                                          std::optional<std::pair<int32_t, int32_t>> position) {
    // Written as a negation so that NaN is rejected as well.
    if (!(scale > 0)) return std::nullopt;
    WindowState s;
    s.width = std::round(double(pw) / scale);
    s.height = std::round(double(ph) / scale);
    if (!(s.width > 0 && s.height > 0)) return std::nullopt;
    // Without a position both coordinates stay unset, and preferred_position centres the window
    // next time.
    if (position) {
        s.x = position->first;
        s.y = position->second;
    }
    return s;
}

GeometrySaver::GeometrySaver(boost::asio::any_io_executor ex, std::chrono::milliseconds delay)
    : ex_(std::move(ex)), delay_(delay) {}

std::shared_ptr<GeometrySaver> GeometrySaver::create(boost::asio::any_io_executor ex, std::chrono::milliseconds delay) {
    // The constructor is private, which rules out make_shared. Every saver must be owned by a
    // shared_ptr, since snapshot calls shared_from_this.
    return std::shared_ptr<GeometrySaver>(new GeometrySaver(std::move(ex), delay));
}

void GeometrySaver::snapshot(WindowState state) {
    std::lock_guard lock(mu_);
    pending_ = state;
    const uint64_t gen = ++generation_;
    // Cancelling may come too late for a wait that has already expired and queued its handler
    // without an error. The generation number catches that case in fire.
    if (timer_) timer_->cancel();
    timer_ = std::make_shared<boost::asio::steady_timer>(ex_, delay_);
    // The captured pointer keeps the saver alive until the wait completes or is cancelled.
    timer_->async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
        if (!ec) self->fire(gen);
    });
}

void GeometrySaver::fire(uint64_t generation) {
    std::optional<WindowState> state;
    {
        std::lock_guard lock(mu_);
        if (generation != generation_) return;
        // Taken out under the lock but written after its release, so a snapshot arriving meanwhile
        // does not wait for the disk.
        state = std::exchange(pending_, std::nullopt);
    }
    if (state) (void)save_window_state(*state);
}

void GeometrySaver::flush() {
    std::optional<WindowState> state;
    {
        std::lock_guard lock(mu_);
        // Makes a handler that is already queued return without writing. With nothing pending,
        // flush writes nothing.
        ++generation_;
        if (timer_) timer_->cancel();
        state = std::exchange(pending_, std::nullopt);
    }
    if (state) (void)save_window_state(*state);
}

std::optional<std::string> resolve_online_url(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    // parse_uri demands a scheme, which is what turns relative texts away.
    auto parsed = boost::urls::parse_uri(t);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 would give a negative count; it becomes 0.
    long long ms = std::max<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), 0);
    // Appending keeps an existing query: "?b=1" becomes "?b=1&_velmora_reload=...", followed by
    // the platform.
    u.params().append({"_velmora_reload", std::to_string(ms)});
    u.params().append({"_velmora_platform", "windows"});
    return std::string(u.buffer());
}

}  // namespace velmora::app
