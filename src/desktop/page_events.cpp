// The program's events on their way into the pages: queued from any thread, taken whole by one turn of the main
// loop, and sent to each window as few calls of the relay, each handing it runs of envelopes that the page's
// listeners then get one by one. A window gets only what its page listens to. A view runs a few of these at a time;
// what comes meanwhile waits here, bounded, so that a page that falls behind neither fills the program's memory
// nor stalls its command answers, which go to the page on their own.
#include "desktop/page_host.hpp"

#include <chrono>
#include <memory>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/main_thread.hpp"
#include "shell/bridge.hpp"

namespace velmora::desktop {

namespace {

// What one view may be running at once, and what may wait for one page.
constexpr int kScriptsInFlight = 4;
constexpr std::size_t kBytesInFlight = std::size_t(256) << 10;
constexpr std::size_t kWaitingBytes = std::size_t(32) << 20;
// Past this much queued and waiting, an emitter on a thread of its own waits.
constexpr std::size_t kRoomBytes = std::size_t(16) << 20;

struct Sent {
    std::weak_ptr<PageHost> impl;
    std::string label;
    uint64_t serial = 0;
    std::size_t bytes = 0;
};

// The relay's argument: a string, which a GVariant holds only as UTF-8.
GVariant* runs_argument(const std::string& text) {
    GVariant* runs = nullptr;
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        runs = g_variant_new_string(text.c_str());
    } else {
        runs = g_variant_new_take_string(g_utf8_make_valid(text.data(), gssize(text.size())));
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "runs", runs);
    return g_variant_builder_end(&args);
}

}  // namespace

core::Result<void> PageHost::emit_all(std::string_view event, std::string_view payload_json) {
    return emit_all_held_for("", event, payload_json);
}

core::Result<void> PageHost::emit_all_held_for(std::string_view window, std::string_view event,
                                               std::string_view payload_json) {
    wait_for_room();
    const auto topic = event == shell::kBridgeEvent ? envelope_topic(payload_json) : std::nullopt;
    hand_over(outbox.push(event, topic ? std::optional<std::string_view>(*topic) : std::nullopt, window, payload_json));
    return {};
}

core::Result<void> PageHost::emit_bridge(const shell::BridgeBatch& batch) {
    wait_for_room();
    hand_over(outbox.push(shell::kBridgeEvent, batch));
    return {};
}

void PageHost::hand_over(bool turn) {
    // On the main thread at once, behind what other threads queued before: what a page does next sees it sent.
    if (on_main_thread()) {
        send_queued();
        return;
    }
    if (!turn) return;
    post_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->send_queued();
    });
}

void PageHost::send_queued() {
    const Outbox::Taken taken = outbox.take();
    outbox_dropped.count += taken.dropped;
    if (const uint64_t n = outbox_dropped.take(taken.dropped == 0))
        spdlog::warn("desktop: events dropped, the main loop fell behind the program's output{}",
                     core::kv("count", std::to_string(n)));
    if (taken.entries.empty()) return;
    for (auto& [label, w] : windows) {
        Listening::Outgoing* out = nullptr;
        // Neighbouring entries mostly share their event and topic.
        uint32_t last_event = UINT32_MAX;
        int32_t last_topic = -2;
        bool wanted = false;
        for (const auto& e : taken.entries) {
            if (e.event != last_event || e.topic != last_topic) {
                last_event = e.event;
                last_topic = e.topic;
                wanted = listeners.wants(label, taken.name(int32_t(e.event)), taken.topic(e));
            }
            if (!wanted) {
                if (e.held_for >= 0 && taken.name(e.held_for) == label) {
                    const auto topic = taken.topic(e);
                    listeners.hold(label, Listening::Held{std::string(taken.name(int32_t(e.event))),
                                                          topic ? std::optional<std::string>(*topic) : std::nullopt,
                                                          std::string(taken.payload(e))});
                }
                continue;
            }
            if (!w.view || !w.events_granted) continue;
            if (!out) out = &listeners.outgoing(label);
            if (out->bytes + e.length > kWaitingBytes) {
                out->dropped.count += e.lines > 0 ? e.lines : 1;
                continue;
            }
            if (e.lines > 0) out->append_lines(taken.name(int32_t(e.event)), taken.run(e));
            else out->append(taken.name(int32_t(e.event)), taken.payload(e));
        }
        if (out) flush(w);
    }
    count_waiting();
}

void PageHost::count_waiting() {
    std::size_t total = 0;
    for (auto& [label, w] : windows)
        if (const Listening::Outgoing* out = listeners.find_outgoing(label)) total += out->bytes;
    waiting = total;
    room.notify_all();
}

void PageHost::wait_for_room() {
    // A terminal's reader waits as a terminal's writer would: the program in it waits in turn. The runtime's
    // threads and the main loop never wait here; what they emit past the bounds is dropped and counted.
    if (on_main_thread() || rt.running_in_this_thread()) return;
    std::unique_lock lock(room_mu);
    // A main loop that no longer sends (the program ending) holds nobody long: the wait ends after 2 s in which
    // nothing went to the pages.
    std::size_t last = waiting;
    for (int still = 0; outbox.bytes() + waiting > kRoomBytes && still < 20;) {
        if (room.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout) {
            still = waiting < last ? 0 : still + 1;
            last = waiting;
        }
    }
}

void PageHost::deliver(Window& w, const std::string& event, const std::string& payload_json) {
    if (!w.view || !w.events_granted) return;
    listeners.outgoing(w.label).append(event, payload_json);
    flush(w);
}

void PageHost::flush(Window& w) {
    Listening::Outgoing* out = listeners.find_outgoing(w.label);
    while (out && !out->chunks.empty() && w.view &&
           (out->scripts_in_flight == 0 ||
            (out->scripts_in_flight < kScriptsInFlight && out->bytes_in_flight < kBytesInFlight))) {
        if (const uint64_t n = out->dropped.take(out->chunks.size() == 1))
            spdlog::warn("desktop: events dropped, the page fell behind{}{}", core::kv("window", w.label),
                         core::kv("count", std::to_string(n)));
        const std::string text = out->take_text();
        ++out->scripts_in_flight;
        out->bytes_in_flight += text.size();
        auto* sent = new Sent{weak_from_this(), w.label, out->serial, text.size()};
        webkit_web_view_call_async_javascript_function(
            w.view, kDeliverBody, -1, runs_argument(text), kBridgeWorld, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
                GError* error = nullptr;
                if (JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                if (error) g_error_free(error);
                auto self = sent->impl.lock();
                Listening::Outgoing* out = self ? self->listeners.find_outgoing(sent->label) : nullptr;
                if (!out || out->serial != sent->serial) return;
                --out->scripts_in_flight;
                out->bytes_in_flight -= sent->bytes;
                if (Window* w = self->find(sent->label)) self->flush(*w);
                self->count_waiting();
            },
            sent);
    }
}

}  // namespace velmora::desktop
