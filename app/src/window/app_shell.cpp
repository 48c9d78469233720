/*
 * Builds and runs the GTK desktop window. run_app_shell picks a single-instance guard:
 * GApplication's bus name when a session bus exists, else a LocalGuard socket. It then registers
 * the application and, on its first "activate", creates one window whose WebKit view loads the
 * first page from the app's own URI scheme, served out of strings held in the program. Pages reach
 * the app through three script message handlers: each call checks the page's URI, runs the server
 * command on a GTask worker thread, and answers the page back on the main loop in command_done.
 * The Shell struct is the state every callback shares; it lives on run_app_shell's stack for the
 * whole main loop.
 */
#include "window/app_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/server_control.hpp"
#include "desktop/window_program.hpp"
#include "desktop/window_rules.hpp"
#include "home/home.hpp"
#include "platform/platform.hpp"
#include "window/single_instance.hpp"

namespace bc {

namespace carried {
// Page, script and icon bytes held in the program itself; finish_with streams them with no free
// function, so they must live as long as any request that reads them.
extern const std::string_view index_html;
extern const std::string_view bridge_js;
extern const std::string_view icon_svg;
}  // namespace carried

namespace {

// The GApplication id; with a session bus it is also the bus name that running_window_process
// looks up.
constexpr const char* kAppId = "app.brindlecast.desktop";
// Default window size; the minimum below is set on the web view, so the window cannot shrink its
// content under 820 by 560.
constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr int kMinWidth = 820;
constexpr int kMinHeight = 560;

// Reached by every callback through a raw pointer; main and view are cleared by the window's
// destroy handler, and local_guard is set only when no session bus exists.
struct Shell {
    GtkApplication* app = nullptr;
    GtkWindow* main = nullptr;  // the window "main", once created
    WebKitWebView* view = nullptr;
    std::unique_ptr<LocalGuard> local_guard;
};

// ---- the first page, from the app's own scheme

void finish_with(WebKitURISchemeRequest* request, std::string_view body, const char* type) {
    // The stream reads straight from the string_view with no copy and no free function, which
    // holds because every caller passes one of the carried strings.
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every page of the app scheme carries kAppPagePolicy; the std::string copy gives the
    // null-terminated string a string_view need not be.
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kAppPagePolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Answers only when may_use_commands accepts the full URI, and only for the index (as "/" or
// "/index.html") or the icon; anything else, including a null path, ends with
// G_IO_ERROR_NOT_FOUND.
void serve_app_page(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw_path ? raw_path : "";
    if (may_use_commands(uri) && (path == "/index.html" || path == "/")) {
        finish_with(request, carried::index_html, "text/html");
        return;
    }
    if (may_use_commands(uri) && path == "/icon.svg") {
        finish_with(request, carried::icon_svg, "image/svg+xml");
        return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not a page of the app", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// ---- the command bridge

struct CommandCall {
    // One page request in flight: created in on_command, filled on the worker thread, then owned
    // and freed by command_done.
    std::string name;
    // Referenced in on_command so it outlives the signal handler; command_done releases it after
    // answering.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    // Written only by run_command on the worker thread, read only after the task returns to the
    // main loop.
    Result<Json> result = Json();
};

// On a thread of GTask's pool: a command may wait a minute for a server.
void run_command(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* call = static_cast<CommandCall*>(data);
    // Each command resolves the home and the executable again: the main
    // one beside this program runs the server.
    Result<std::filesystem::path> program = platform::executable_path();
    // A failed path lookup stays an error in program; only a found path is mapped to
    // main_program_beside.
    if (program) program = main_program_beside(*program);
    const ServerEffects effects = real_server_effects(home_dir(), std::move(program));
    // Only "server_stop" stops; "server_ensure" and "server_start" both run ensure_server, whose
    // address becomes the page's answer.
    if (call->name == "server_stop") {
        Status stopped = server_stop(effects);
        call->result = stopped ? Result<Json>(Json()) : Result<Json>(fail(stopped.error()));
    } else {
        Result<std::string> address = ensure_server(effects);
        call->result = address ? Result<Json>(Json(*address)) : Result<Json>(fail(address.error()));
    }
    // The boolean carries nothing; the outcome travels in call->result, and returning schedules
    // command_done on the main context where the task was created.
    g_task_return_boolean(task, TRUE);
}

// Back on the main loop: the answer goes to the page.
void command_done(GObject*, GAsyncResult*, gpointer data) {
    // Taking ownership frees the call on every path out of this function.
    std::unique_ptr<CommandCall> call(static_cast<CommandCall*>(data));
    if (call->result) {
        const Json& value = *call->result;
        // A JSON string becomes a JS string; any other value, such as the empty Json a stop
        // returns, answers null.
        JSCValue* answer = value.is_string() ? jsc_value_new_string(call->context, value.get<std::string>().c_str())
                                             : jsc_value_new_null(call->context);
        webkit_script_message_reply_return_value(call->reply, answer);
        g_object_unref(answer);
    } else {
        webkit_script_message_reply_return_error_message(call->reply, call->result.error().c_str());
    }
    // Drops the references on_command took on the reply and the JS context.
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->context);
}

// One per command, owned by its signal connection and deleted by the closure's destroy notify;
// name points at a string literal in add_bridge's static array.
struct CommandHandler {
    Shell* shell;
    const char* name;
};

// Refuses unless the view currently shows a page may_use_commands accepts and the name is an app
// command, so a page navigated elsewhere loses the commands and a destroyed window refuses them
// all. Returning TRUE tells WebKit the reply is handled, now or later.
gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* handler = static_cast<CommandHandler*>(data);
    const char* page = handler->shell->view ? webkit_web_view_get_uri(handler->shell->view) : nullptr;
    if (!page || !may_use_commands(page) || !is_app_command(handler->name)) {
        webkit_script_message_reply_return_error_message(reply, "this page may not use the app's commands");
        return TRUE;
    }
    auto* call = new CommandCall{handler->name, webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    // No source object or cancellable; command_done runs on this thread's main context once
    // run_command returns.
    GTask* task = g_task_new(nullptr, nullptr, command_done, call);
    // Null destroy notify: the task never frees the call, command_done does.
    g_task_set_task_data(task, call, nullptr);
    g_task_run_in_thread(task, run_command);
    // The running task keeps its own reference, so only this function's reference is dropped here.
    g_object_unref(task);
    return TRUE;
}

// Registers each name as a reply-capable handler in the default script world (null world name) and
// injects the bridge script at document start in the top frame, so it exists before the page's own
// scripts run.
void add_bridge(Shell* shell, WebKitUserContentManager* manager) {
    static const char* const kCommands[] = {"server_ensure", "server_start", "server_stop"};
    for (const char* name : kCommands) {
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, name, nullptr);
        // The signal detail is the handler name, so each connection sees only its own command.
        const std::string signal = std::string("script-message-with-reply-received::") + name;
        g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_command), new CommandHandler{shell, name},
                              [](gpointer data, GClosure*) { delete static_cast<CommandHandler*>(data); },
                              GConnectFlags(0));
    }
    const std::string source(carried::bridge_js);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// ---- where the window may go

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Responses are left to WebKit's default handling; only navigation and new-window requests are
    // decided here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const Navigation where = navigation_for(uri ? uri : "");
    // Only an in-window navigation to a Show target is allowed; a Show target asked for as a new
    // window falls through to the checks below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && where == Navigation::Show) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Outside pages, and any new window, go to the user's browser when a person asked for them.
    const bool web = where == Navigation::OpenOutside ||
                     (where == Navigation::Show && std::string_view(uri).starts_with("http"));
    // A new-window request counts as asked even without a gesture; a plain navigation needs a user
    // gesture, so a scripted move to an outside page opens nothing.
    const bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                       webkit_navigation_action_is_user_gesture(action);
    if (web && asked) platform::open_in_browser(uri);
    // Every case that reaches here stays out of the view, whether or not the browser was asked to
    // open it.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---- the window

void set_icon(GtkWindow* window) {
    // On any write or close failure the window keeps no icon; the loader is closed on the failing
    // branch too, so it is never released unclosed.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const auto* bytes = reinterpret_cast<const guchar*>(carried::icon_svg.data());
    if (gdk_pixbuf_loader_write(loader, bytes, carried::icon_svg.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// Each window gets a fresh web context, with the app scheme registered and marked secure, and a
// content manager carrying the bridge; the view holds both, so our references are dropped after it
// is built.
void create_main_window(Shell* shell) {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(kAppScheme).c_str());
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    add_bridge(shell, manager);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              manager, nullptr));
    g_object_unref(manager);
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // The inner size may not shrink below this.
    gtk_widget_set_size_request(GTK_WIDGET(view), kMinWidth, kMinHeight);

    GtkWidget* window = gtk_application_window_new(shell->app);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), "brindlecast");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    set_icon(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Clearing view makes on_command refuse any later call, and clearing main makes the next
    // activate build a new window.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* s = static_cast<Shell*>(data);
                         s->main = nullptr;
                         s->view = nullptr;
                     }),
                     shell);
    // Set before the first page loads, so a command sent from that page finds the view.
    shell->main = GTK_WINDOW(window);
    shell->view = view;
    webkit_web_view_load_uri(view, std::string(kFirstPage).c_str());
    gtk_widget_show_all(window);
}

// A later start of the app: bring the window forward, or open it the first time.
void focus_main_window(Shell* shell) {
    // A second start through the local guard while no window exists does nothing; only on_activate
    // creates a window.
    if (!shell->main) return;
    // Deiconify and show before present, so a minimized or hidden window comes back to the front.
    gtk_window_deiconify(shell->main);
    gtk_widget_show(GTK_WIDGET(shell->main));
    gtk_window_present(shell->main);
}

void on_activate(GApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->main) focus_main_window(shell);
    else create_main_window(shell);
}

// Same message and code 101 as open_window in main.cpp, so a failed start looks the same from
// either program.
int fail_to_start(const std::string& why) {
    std::cerr << "brindlecast App could not start: " << why << "\n";
    return 101;
}

}  // namespace

int run_app_shell() {
    g_set_prgname("brindlecast");
    g_set_application_name("brindlecast App");
    // Checked before any guard is claimed, so a start with no display claims nothing and returns
    // 101.
    if (!gtk_init_check(nullptr, nullptr)) return fail_to_start("no display to open the window on");

    Shell shell;
    // With a bus, GApplication's unique name is the guard; without one, LocalGuard decides, and
    // the application is made non-unique so GApplication does no uniqueness check of its own.
    const bool bus = session_bus_available();
    if (!bus) {
        // Without a session bus the guard is a local socket of our own.
        auto guard = LocalGuard::claim();
        if (!guard) return fail_to_start(guard.error());
        if (!*guard) return 0;  // the first window was asked to come forward
        shell.local_guard = std::move(*guard);
    }
    shell.app = gtk_application_new(kAppId, bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    // &shell stays valid because g_application_run below returns only when the loop ends, before
    // shell leaves scope.
    g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
    if (shell.local_guard)
        shell.local_guard->on_second_start([&shell] { focus_main_window(&shell); });

    GError* error = nullptr;
    // A failed registration frees the app and reports GLib's message, or a generic one when none
    // is set.
    if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
        std::string why = error ? error->message : "the application could not register";
        if (error) g_error_free(error);
        g_object_unref(shell.app);
        return fail_to_start(why);
    }
    // A second start: GApplication passes "activate" to the first window and we end.
    const int status = g_application_run(G_APPLICATION(shell.app), 0, nullptr);
    g_object_unref(shell.app);
    return status;
}

// Asks the same guard run_app_shell uses: the bus name's owner when a bus exists, else the holder
// of the LocalGuard socket.
std::optional<std::int64_t> running_window_process() {
    if (session_bus_available()) return bus_name_owner_process(kAppId);
    return LocalGuard::holder_process();
}

}  // namespace bc
