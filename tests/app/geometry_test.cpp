// Window size and place on a work area, the saved geometry file, and the online address.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/geometry.hpp"
#include "core/async_runtime.hpp"
#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace velmora::app {
namespace {

using test_support::TempHome;

// The work area reads x, y, width, height, scale, while the expected bounds read width, height, x,
// y. An empty area means no monitor was found.
struct BoundsCase {
    const char* name;
    std::optional<WorkArea> area;
    std::optional<WindowState> saved;
    Bounds expected;
};

// The default is 80 % of the width at 16:9: 2560 gives 2048 by 1152, centred at (2560 - 2048) / 2
// = 256 and (1400 - 1152) / 2 = 124. At a height of 900 the 1152 does not fit, so the height
// becomes 900 and the width 1600.
TEST(PreferredBounds, FitsTheWorkArea) {
    const WorkArea hd{0, 0, 1920, 1040, 1};
    // A saved size of 3000 by 1500 is scaled by 1920 / 3000 = 0.64 to 1920 by 960. A saved x of
    // 5000 is pulled back to 1920 - 800 = 1120. At scale 2 the 3840 pixels are 1920 logical, so
    // the width is 1536, yet x is computed from the physical width 3072: (3840 - 3072) / 2 = 384.
    const BoundsCase cases[] = {
        {"no monitor", std::nullopt, std::nullopt, kFallbackBounds},
        {"no saved state: 80 % at 16:9, centred", WorkArea{0, 0, 2560, 1400, 1}, std::nullopt, {2048, 1152, 256, 124}},
        {"a short work area narrows the default", WorkArea{0, 0, 2560, 900, 1}, std::nullopt, {1600, 900, 480, 0}},
        {"a large saved size shrinks keeping its shape", hd, WindowState{3000, 1500, {}, {}}, {1920, 960, 0, 40}},
        {"a small saved size never grows", hd, WindowState{800, 600, {}, {}}, {800, 600, 560, 220}},
        {"a saved place is kept", hd, WindowState{800, 600, 10, 20}, {800, 600, 10, 20}},
        {"a place off the work area is pulled inside it", hd, WindowState{800, 600, 5000, -300}, {800, 600, 1120, 0}},
        {"only the saved x: y is centred", hd, WindowState{800, 600, 100, {}}, {800, 600, 100, 220}},
        {"a work area away from the origin", WorkArea{1920, 30, 1920, 1050, 1}, WindowState{800, 600, {}, {}},
         {800, 600, 2480, 255}},
        {"scale 2: logical size, physical place", WorkArea{0, 0, 3840, 2160, 2}, std::nullopt, {1536, 864, 384, 216}},
        {"a zero saved size counts as 1", hd, WindowState{0, 0, {}, {}}, {1, 1, 960, 520}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferred_bounds(c.area, c.saved), c.expected) << c.name;
    }
}

TEST(PreferredBounds, SaturatesInsteadOfOverflowing) {
    // The right edge of this area, x + 1920, lies beyond int32_t, so adding width to position in
    // 32 bits would overflow.
    const WorkArea edge{std::numeric_limits<int32_t>::max() - 100, 0, 1920, 1080, 1};
    auto b = preferred_bounds(edge, WindowState{800, 600, std::numeric_limits<int32_t>::max(), {}});
    EXPECT_EQ(b.width, 800);
    // A sum that wrapped round would turn negative and land left of the area.
    EXPECT_GE(b.x, edge.x);
}

TEST(WindowStateFile, ReadsOnlyWellFormedFiles) {
    struct Case {
        const char* text;
        std::optional<WindowState> expected;
    };
    // A bad field rejects the whole file instead of being skipped: 5000000000 does not fit an
    // int32_t and 1.5 is no integer, so both lose the valid size too. Only a null or absent place
    // and unknown keys are tolerated.
    const Case cases[] = {
        {R"({"width": 1280.0, "height": 720.0, "x": 5, "y": -7})", WindowState{1280, 720, 5, -7}},
        {R"({"width": 1280, "height": 720, "x": null})", WindowState{1280, 720, {}, {}}},
        {R"({"width": 1280, "height": 720, "other": true})", WindowState{1280, 720, {}, {}}},
        {R"({"width": 1280, "height": 720, "x": 5000000000})", std::nullopt},
        {R"({"width": 1280, "height": 720, "x": 1.5})", std::nullopt},
        {R"({"height": 720})", std::nullopt},
        {R"({"width": "wide", "height": 720})", std::nullopt},
        {R"({"width": 1, "width": 2, "height": 720})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_window_state(c.text), c.expected) << c.text;
}

TEST(WindowStateFile, SavesPrettyInFieldOrderAndReadsBack) {
    TempHome home;
    ASSERT_TRUE(save_window_state(WindowState{1280, 720, {}, 12}));
    auto text = core::read_file(*window_state_path());
    ASSERT_TRUE(text);
    // The exact text matters: sizes keep their ".0", a missing x is written as null instead of
    // being left out, and no newline ends the file.
    EXPECT_EQ(*text, "{\n  \"width\": 1280.0,\n  \"height\": 720.0,\n  \"x\": null,\n  \"y\": 12\n}");
    EXPECT_EQ(load_window_state(), (WindowState{1280, 720, {}, 12}));
}

TEST(WindowSnapshot, SavesNothingForAnEmptySizeOrABadScale) {
    // The size is divided by the scale, 2560 / 2 = 1280, but the place stays as given.
    EXPECT_EQ(snapshot_state(2560, 1440, 2, std::pair{10, 20}), (WindowState{1280, 720, 10, 20}));
    // Halves round up: 1001 / 2 = 500.5 becomes 501 and 501 / 2 = 250.5 becomes 251.
    EXPECT_EQ(snapshot_state(1001, 501, 2, std::nullopt), (WindowState{501, 251, {}, {}}));
    EXPECT_EQ(snapshot_state(0, 600, 1, std::nullopt), std::nullopt);
    EXPECT_EQ(snapshot_state(800, 0, 1, std::nullopt), std::nullopt);
    EXPECT_EQ(snapshot_state(800, 600, 0, std::nullopt), std::nullopt);
}

TEST(GeometrySaver, WritesOnlyTheLastOfABurst) {
    TempHome home;
    // Locals are destroyed in reverse order, so the savers go first, then the runtime, and the
    // home last.
    core::Runtime rt(2);
    auto saver = GeometrySaver::create(rt.executor(), std::chrono::milliseconds(50));
    // The whole burst has to fit within the 50 ms delay, because the wait below ends at the first
    // file that can be read. The last pass, i = 20, gives width 120 and place 20, 20.
    for (int i = 1; i <= 20; ++i) saver->snapshot(WindowState{double(100 + i), 100, i, i});
    ASSERT_TRUE(test_support::eventually([] { return load_window_state().has_value(); }));
    EXPECT_EQ(load_window_state(), (WindowState{120, 100, 20, 20}));
    // A flush writes a pending snapshot at once.
    auto slow = GeometrySaver::create(rt.executor(), std::chrono::hours(1));
    slow->snapshot(WindowState{640, 480, {}, {}});
    // With a delay of an hour only the flush can have written the file, and the check right after
    // it does not wait, so the write must be done when flush() returns.
    slow->flush();
    EXPECT_EQ(load_window_state(), (WindowState{640, 480, {}, {}}));
}

TEST(OnlineAddress, AppendsTheReloadAndPlatformPairs) {
    EXPECT_EQ(resolve_online_url(std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_online_url("   "), std::nullopt);
    EXPECT_EQ(resolve_online_url("not a url"), std::nullopt);
    EXPECT_EQ(resolve_online_url("/relative/path"), std::nullopt);
    // The spaces around the address are trimmed, and since it already has a query the new pairs
    // are joined with "&".
    auto a = resolve_online_url("  https://dash.example.com/home?tab=1  ");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->starts_with("https://dash.example.com/home?tab=1&_velmora_reload=")) << *a;
    EXPECT_TRUE(a->ends_with("&_velmora_platform=windows")) << *a;
    // The reload value must differ between two calls a little apart; the pause keeps them from
    // falling in the same instant. Both inputs are the same address once trimmed, so only that
    // value can make the results differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(resolve_online_url("https://dash.example.com/home?tab=1"), a);
}

}  // namespace
}  // namespace velmora::app
