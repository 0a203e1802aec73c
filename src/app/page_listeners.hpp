#pragma once
// Which events the page of each window listens to, and what waits for a page that does not listen yet: a window
// opened for a link, or a page loaded to say why another one failed, has no listener when its event goes out.
// Used on the main thread only.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

class PageListeners {
public:
    // The page of `window` listens to `event` from now on: the payloads held for it, in order, to deliver now.
    std::vector<std::string> listen(const std::string& window, const std::string& event);
    void unlisten(const std::string& window, const std::string& event);
    bool listening(const std::string& window, const std::string& event) const;
    // Another page in the window: it listens to nothing yet. What is held stays for it.
    void page_changed(const std::string& window);
    // The window is gone, and with it what was held for it.
    void closed(const std::string& window);
    // Keeps `payload_json` until the window's page listens to `event`.
    void hold(const std::string& window, const std::string& event, std::string payload_json);

private:
    std::map<std::string, std::set<std::string>, std::less<>> listening_;
    // (window, event) -> payloads in the order they came.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> held_;
};

}  // namespace velmora::app
