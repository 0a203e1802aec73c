// What waits for a page that does not listen yet, and when it is handed over.
#include <gtest/gtest.h>

#include "app/page_listeners.hpp"

namespace velmora::app {
namespace {

using Payloads = std::vector<std::string>;

TEST(PageListenersTest, HeldPayloadsReachThePageThatListensOnceInOrder) {
    PageListeners l;
    l.hold("terminal", "bus", "1");
    l.hold("terminal", "bus", "2");
    l.hold("terminal", "other", "x");
    // A new page in the window keeps what waits for it; another window's page does not get it.
    l.page_changed("terminal");
    EXPECT_EQ(l.listen("main", "bus"), Payloads{});
    EXPECT_FALSE(l.listening("terminal", "bus"));
    EXPECT_EQ(l.listen("terminal", "bus"), (Payloads{"1", "2"}));
    EXPECT_TRUE(l.listening("terminal", "bus"));
    EXPECT_EQ(l.listen("terminal", "bus"), Payloads{}) << "handed over twice";
    // The next page listens to nothing until it says so; a page that stopped listening no longer counts.
    l.page_changed("terminal");
    EXPECT_FALSE(l.listening("terminal", "bus"));
    EXPECT_TRUE(l.listening("main", "bus"));
    l.unlisten("main", "bus");
    EXPECT_FALSE(l.listening("main", "bus"));
    // A closed window takes what was held for it along.
    l.closed("terminal");
    EXPECT_EQ(l.listen("terminal", "other"), Payloads{});
}

}  // namespace
}  // namespace velmora::app
