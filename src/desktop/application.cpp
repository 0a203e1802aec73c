// The application: one instance per user session (GtkApplication over D-Bus, a second launch hands its
// arguments over), set-up, the page scheme, and the views a test has of it.
#include "desktop/application.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/assets.hpp"
#include "app/deep_link.hpp"
#include "app/tray.hpp"
#include "core/log.hpp"
#include "desktop/application_impl.hpp"
#include "desktop/dialogs.hpp"
#include "desktop/main_thread.hpp"

namespace velmora::desktop {

core::Result<void> Application::Impl::check_autostart_location() {
    auto location = autostart_location();
    if (!location) return std::unexpected(location.error());
    return {};
}

void Application::Impl::listen_deep_links(const app::Services&) {
    if (auto r = install_url_handler(); !r)
        spdlog::warn("desktop: the velmora link handler was not registered{}", core::kv("error", r.error().full()));
}

// ---- The window requests, handed to the main loop and awaited ----

boost::asio::awaitable<core::Result<void>> Application::Impl::show_main_with_url(std::optional<std::string> url) {
    std::function<core::Result<void>()> job = [self = shared_from_this(), url] { return self->windows.show_main(url); };
    co_return co_await call_main(std::move(job));
}

void Application::Impl::bring_main_forward() {
    post_main([self = shared_from_this()] { (void)self->windows.show_main(std::nullopt); });
}

boost::asio::awaitable<core::Result<void>> Application::Impl::open_terminal() {
    std::function<core::Result<void>()> job = [self = shared_from_this()] { return self->windows.open_terminal(); };
    co_return co_await call_main(std::move(job));
}

boost::asio::awaitable<core::Result<void>> Application::Impl::show_supervisor() {
    std::function<core::Result<void>()> job = [self = shared_from_this()] { return self->windows.show_supervisor(); };
    co_return co_await call_main(std::move(job));
}

boost::asio::awaitable<std::optional<std::string>> Application::Impl::window_address(std::string window) {
    auto out = std::make_shared<std::optional<std::string>>();
    std::function<core::Result<void>()> job = [self = shared_from_this(), out, window]() -> core::Result<void> {
        if (Window* w = self->windows.find(window))
            if (const char* uri = webkit_web_view_get_uri(w->view)) *out = uri;
        return {};
    };
    (void)co_await call_main(std::move(job));
    co_return *out;
}

// ---- Set-up, second launch ----

namespace {

boost::asio::awaitable<std::vector<std::string>> configured_addresses(cloud::SharedConfig config) {
    auto live = co_await config->read();
    co_return app::configured_page_addresses(*live);
}

}  // namespace

void Application::Impl::run_set_up() {
    if (exit.stage() != Stage::Starting) return;
    windows.save_geometry_on(rt.executor());
    // The bridge exists before any window, so that a page never finds it missing; its invoker is replaced once
    // the services exist.
    pages.set_bridge(std::make_unique<app::PageBridge>(
        context.permissions,
        [](std::string name, core::json::Value, app::Reply reply) {
            reply(false, fmt::format("command {} is not available yet", name));
        },
        pages.page_operations()));
    // The configured main window exists before set-up, as its start page.
    auto spec = context.main_window;
    auto created = windows.create_window(spec, Windows::page_address(spec.page), spec.width, spec.height,
                                         spec.min_width, spec.min_height);
    if (!created) {
        std::fprintf(stderr, "error while building Velmora desktop: %s\n", created.error().full().c_str());
        exit.start_failed(kFatalStartStatus);
        return;
    }
    auto s = app::set_up(rt, *this, hooks);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().full().c_str());
        exit.start_failed(kFatalStartStatus);
        return;
    }
    services = std::move(*s);
    // A dashboard served from the configured address (a self-hosted or changed one) reaches the commands from
    // this start on, as the supervisor page's "restart to apply" says.
    const auto addresses = core::block_on(rt, configured_addresses(services->config));
    permissions = context.permissions.with_configured_origins(addresses);
    app::tell_plain_local_addresses(*this, addresses);
    pages.set_bridge(std::make_unique<app::PageBridge>(permissions, app::command_invoker(*services, rt.executor()),
                                                       pages.page_operations(),
                                                       app::terminals_ender(*services, rt.executor())));
    for (auto& [label, w] : windows)
        w.events_granted = permissions.commands_allowed(label, app::page_origin(w.committed_url));
    exit.started();
}

int Application::Impl::on_command_line(GApplicationCommandLine* cmdline) {
    gchar** argv = g_application_command_line_get_arguments(cmdline, nullptr);
    std::vector<std::string> args;
    for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
    g_strfreev(argv);
    if (!args.empty()) args.erase(args.begin());
    const bool first = exit.stage() == Stage::Starting;
    if (first) {
        run_set_up();
        if (exit.stage() != Stage::Running) {
            g_application_quit(G_APPLICATION(gtk));
            return kFatalStartStatus;
        }
    } else {
        spdlog::info("single-instance: another launch requested{}", core::kv("argv", app::deep_link::mask_args(args)));
    }
    auto links = app::deep_link::links_in(args);
    if (!links.empty() && services) {
        core::spawn_detached(rt.executor(),
                             app::deep_link::handle_incoming(shared_from_this(), std::move(links), services->api,
                                                             services->auth,
                                                             native_sign_in_confirmer()),
                             "deep_link");
    }
    if (!first) (void)windows.show_main(std::nullopt);
    return 0;
}

void Application::Impl::on_tray_item(const std::string& id) {
    if (services) app::on_tray_item(id, shared_from_this(), *services, rt.executor());
}

// ---- Application ----

Application::Application(app::AppContext context, core::Runtime& rt, app::StartupHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(context), rt, std::move(hooks))) {
    open_main_thread();
    impl_->gtk = gtk_application_new(std::string(app::kIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    impl_->web_context = webkit_web_context_get_default();
    impl_->windows.attach(impl_->gtk, impl_->web_context);
    webkit_web_context_register_uri_scheme(
        impl_->web_context, std::string(app::kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer) {
            const char* path = webkit_uri_scheme_request_get_path(request);
            auto served = app::serve_asset(app::embedded_assets(), path ? path : "");
            if (!served) {
                GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().outermost().c_str());
                webkit_uri_scheme_request_finish_error(request, err);
                g_error_free(err);
                return;
            }
            auto* holder = new std::string(std::move(served->bytes));
            GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                                       [](gpointer d) { delete static_cast<std::string*>(d); }, holder);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            webkit_uri_scheme_request_finish(request, stream, gint64(g_bytes_get_size(bytes)), served->mime.c_str());
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app::kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app::kAssetScheme).c_str());

    g_signal_connect(impl_->gtk, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
                         return static_cast<Impl*>(data)->on_command_line(cmdline);
                     }),
                     impl_.get());
    g_signal_connect(impl_->gtk, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<Impl*>(data)->exit.run_exit_path();
                     }),
                     impl_.get());
    impl_->picker = native_folder_picker();
}

Application::~Application() {
    impl_->exit.unwatch_signals();
    // Window requests that tasks on the runtime await are answered before the windows go.
    // After an exit that was asked for, or a failed start, the loop is not run again: what a task still asks of
    // it is refused instead (dispatching the display's pending events here has been seen to wait for ever on the
    // X server's reply).
    using Stage = Impl::Stage;
    const Stage stage = impl_->exit.stage();
    const bool ended = stage == Stage::Ending || stage == Stage::Ended;
    impl_->exit.run_exit_path();
    if (!ended) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    close_main_thread();
    impl_->windows.destroy_all();
    impl_->tray.remove();
    g_object_unref(impl_->gtk);
    // The services and the bridge's command table hold the desktop (their commands and notices reach the
    // windows through it) and the desktop holds them. Once the runtime has stopped nothing of theirs runs any
    // more: the circle is broken here, so that their parts end with the program instead of being left
    // unreachable.
    impl_->rt.shutdown();
    impl_->pages.drop_bridge();
    impl_->services.reset();
}

int Application::run(int argc, char** argv) {
    // Hidden windows must not end the process: it lives on in the tray until "Quit".
    g_signal_connect(impl_->gtk, "startup", G_CALLBACK(+[](GApplication* a, gpointer) { g_application_hold(a); }),
                     nullptr);
    impl_->exit.watch_signals();
    int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
    return status ? status : impl_->exit.status();
}

bool Application::start() {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->gtk), nullptr, &err)) {
        spdlog::error("desktop: cannot register the application{}", core::kv("error", err ? err->message : ""));
        if (err) g_error_free(err);
        return false;
    }
    if (g_application_get_is_remote(G_APPLICATION(impl_->gtk))) return false;
    g_application_hold(G_APPLICATION(impl_->gtk));
    impl_->run_set_up();
    return impl_->exit.stage() == Impl::Stage::Running;
}

GtkWindow* Application::window(const std::string& label) const {
    auto* w = impl_->windows.find(label);
    return w ? GTK_WINDOW(w->widget) : nullptr;
}

WebKitWebView* Application::web_view(const std::string& label) const {
    auto* w = impl_->windows.find(label);
    return w ? w->view : nullptr;
}

bool Application::visible(const std::string& label) const {
    auto* w = impl_->windows.find(label);
    return w && gtk_widget_get_visible(w->widget);
}

void Application::set_folder_picker(std::shared_ptr<workbench::FolderPicker> picker) {
    impl_->picker = std::move(picker);
}

void Application::load_html(const std::string& label, const std::string& html, const std::string& base_url) {
    if (Window* w = impl_->windows.find(label)) {
        w->requested_url = base_url;
        webkit_web_view_load_html(w->view, html.c_str(), base_url.c_str());
    }
}

std::shared_ptr<app::Desktop> Application::desktop() const { return impl_; }

bool Application::tray_built() const { return impl_->tray.built(); }

bool Application::tray_host() const { return impl_->tray.host(); }

GtkWidget* Application::tray_menu() const { return impl_->tray.menu(); }

int run(int argc, char** argv) {
    // Without a display GTK would end the process at its first window; say so and stop instead.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("velmora: no display could be opened (neither DISPLAY nor WAYLAND_DISPLAY reaches one)\n", stderr);
        return 1;
    }
    auto context = app::build_context_on_own_thread();
    core::Runtime rt;
    int status = 0;
    {
        Application application(std::move(context), rt);
        status = application.run(argc, argv);
    }
    rt.shutdown();
    return status;
}

}  // namespace velmora::desktop
