#pragma once
// Window size and place: the saved geometry of the main and supervisor windows ("window-state.json"),
// the preferred bounds on a monitor's work area, and the online address the main window loads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::app {

struct WindowState {
    double width = 0;  // logical pixels
    double height = 0;
    std::optional<int32_t> x;  // physical pixels of the outer window
    std::optional<int32_t> y;

    bool operator==(const WindowState&) const = default;
};
nlohmann::ordered_json to_json(const WindowState& s);

// A monitor's work area in physical pixels and its scale factor.
struct WorkArea {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    double scale = 1;
};

struct Bounds {
    int32_t width = 0;  // logical
    int32_t height = 0;
    int32_t x = 0;  // physical
    int32_t y = 0;
    bool operator==(const Bounds&) const = default;
};

inline constexpr Bounds kFallbackBounds{1580, 888, 0, 0};

// Halves away from zero, saturated to 32 bits.
int32_t round_i32(double v);

// No monitor: the fallback. Otherwise the saved size shrunk (never grown) to fit, or 80 % of the width at
// 16:9; the saved place where it has one, else centred; always inside the work area.
Bounds preferred_bounds(const std::optional<WorkArea>& area, const std::optional<WindowState>& saved);
std::pair<int32_t, int32_t> preferred_position(const std::optional<WindowState>& saved, const WorkArea& area,
                                               int64_t physical_width, int64_t physical_height);

std::optional<std::filesystem::path> window_state_path();
// Missing, unreadable or malformed (a position beyond 32 bits included): absent.
std::optional<WindowState> load_window_state();
std::optional<WindowState> parse_window_state(std::string_view text);
// Pretty, written through a temporary file so that a crash never leaves half of it.
core::Result<void> save_window_state(const WindowState& state);

// The geometry of a window snapshot from physical size, scale and position; none when the size rounds to 0
// or the scale is not positive.
std::optional<WindowState> snapshot_state(int64_t physical_width, int64_t physical_height, double scale,
                                          std::optional<std::pair<int32_t, int32_t>> position);

// Coalesces a burst of snapshots (a drag moves a window many times a second) into one write of the last
// one, `delay` after the last snapshot. `flush` writes a pending one at once.
class GeometrySaver : public std::enable_shared_from_this<GeometrySaver> {
public:
    static std::shared_ptr<GeometrySaver> create(boost::asio::any_io_executor ex,
                                                 std::chrono::milliseconds delay = std::chrono::milliseconds(400));
    void snapshot(WindowState state);
    void flush();

private:
    GeometrySaver(boost::asio::any_io_executor ex, std::chrono::milliseconds delay);
    void fire(uint64_t generation);

    boost::asio::any_io_executor ex_;
    std::chrono::milliseconds delay_;
    std::mutex mu_;
    std::optional<WindowState> pending_;
    uint64_t generation_ = 0;
    std::shared_ptr<boost::asio::steady_timer> timer_;
};

// The trimmed absolute address with "_velmora_reload" (now, Unix ms) and "_velmora_platform" ("windows")
// appended; none for a blank or relative text.
std::optional<std::string> resolve_online_url(const std::optional<std::string>& text);

}  // namespace velmora::app
