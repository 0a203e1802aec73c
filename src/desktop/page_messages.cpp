// The pages' messages and the events delivered into them: each message goes to the page bridge, which reads it
// once; the framework operations it grants run here, on the main thread.
#include "desktop/page_host.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/json.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/main_thread.hpp"

namespace velmora::desktop {

app::Operations PageHost::page_operations() {
    return [weak = weak_from_this()](const app::PageCall& call, std::string op, core::json::Value args,
                                     app::Reply reply) {
        if (auto self = weak.lock()) self->on_page_operation(call, op, args, std::move(reply));
        else reply(false, "application ended");
    };
}

void PageHost::on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    Window* w = find(label);
    if (!w || !bridge) {
        webkit_script_message_reply_return_error_message(reply, "window is closing");
        return;
    }
    app::PageCall call;
    call.window = label;
    call.committed = w->committed_url;
    call.top_frame = true;  // the relay script is injected in the top frame alone
    // {address, text}: the sending document's address as the relay read it, and the message.
    auto member = [value](const char* name) {
        std::string out;
        if (!jsc_value_is_object(value)) return out;
        JSCValue* v = jsc_value_object_get_property(value, name);
        if (v && jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            out = text;
            g_free(text);
        }
        if (v) g_object_unref(v);
        return out;
    };
    call.url = member("address");
    call.message = member("text");
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto once = std::make_shared<std::once_flag>();
    auto answer = [reply, js, once](bool ok, std::string text) {
        std::call_once(*once, [&] {
            post_main([reply, js, ok, text = std::move(text)] {
                if (ok) {
                    JSCValue* answer = jsc_value_new_string(js, text.c_str());
                    webkit_script_message_reply_return_value(reply, answer);
                    g_object_unref(answer);
                } else {
                    // The message goes as a C string: a NUL in it (a command name the page sent) would cut it there.
                    std::string shown;
                    for (char c : text) {
                        if (c == '\0') shown += "\\u0000";
                        else shown += c;
                    }
                    webkit_script_message_reply_return_error_message(reply, shown.c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
    };
    bridge->handle(call, std::move(answer));
}

const app::PermissionTable* PageHost::page_permissions() const { return bridge ? &bridge->permissions() : nullptr; }

void PageHost::page_changed(const std::string& label) { listeners.page_changed(label); }

void PageHost::hold(const std::string& label, const std::string& event, std::string payload_json) {
    listeners.hold(label, event, std::move(payload_json));
}

void PageHost::window_closed(const std::string& label) {
    listeners.closed(label);
    // Its terminals end as a tab's "x" ends them, whatever the page did before it went.
    if (bridge) bridge->window_closed(label);
}

void PageHost::on_page_operation(const app::PageCall& call, const std::string& op, const core::json::Value& args,
                                 app::Reply reply) {
    Window* found = find(call.window);
    if (!found) {
        reply(false, "window is closing");
        return;
    }
    Window& w = *found;
    if (op == "window:set_focus") {
        gtk_widget_show_all(w.widget);
        gtk_window_deiconify(GTK_WINDOW(w.widget));
        gtk_window_present(GTK_WINDOW(w.widget));
        reply(true, "null");
        return;
    }
    if (op == "dialog:open") {
        // One folder only: the host object offers no other kind of dialog.
        auto flag = [&](const char* key) {
            const core::json::Value* v = args.find(key);
            return v && v->is_bool() && v->as_bool();
        };
        if (!flag("directory") || flag("multiple")) {
            reply(false, "only the choice of one folder is offered");
            return;
        }
        auto text = [&](const char* key) -> std::optional<std::string> {
            const core::json::Value* v = args.find(key);
            return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
        };
        std::optional<std::string> start = text("defaultPath");
        std::string title = text("title").value_or("Choose a folder");
        choose_folder(GTK_WINDOW(w.widget), title, start, [reply = std::move(reply)](auto chosen) {
            reply(true, chosen ? core::json::compact(nlohmann::json(chosen->string())) : "null");
        });
        return;
    }
    if (auto info = app::app_info_answer(context, op)) {
        reply(true, *info);
        return;
    }
    if (op == "event:listen" || op == "event:unlisten") {
        const core::json::Value* event = args.find("event");
        if (!event || !event->is_string()) {
            reply(false, "an event name is required");
            return;
        }
        // A page listens to a topic of the event or to all of it.
        const core::json::Value* topic_value = args.find("topic");
        if (topic_value && !topic_value->is_string()) {
            reply(false, "a topic must be text");
            return;
        }
        const std::string& name = event->as_string();
        const auto topic = topic_value ? std::optional(topic_value->as_string()) : std::nullopt;
        if (op == "event:unlisten") listeners.unlisten(w.label, name, topic);
        else
            for (const auto& held : listeners.listen(w.label, name, topic)) deliver(w, held.event, held.payload);
        reply(true, "null");
        return;
    }
    reply(false, fmt::format("Command {} not allowed by ACL", op));
}

}  // namespace velmora::desktop
