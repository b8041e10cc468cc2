/*
 * Shows the application's page in a GTK window with a WebKit view and carries calls between the
 * page and native code. serve_asset supplies the page. A message from it reaches on_message on the
 * main thread, is held under a token and parsed on a worker, then goes to the command dispatcher
 * or back to the main thread as a service call; answer_later brings the result back to answer,
 * which finds the held reply by its token. deliver_event sends events the other way. The
 * constructor connects scheme, bridge and signal handlers before it loads the start page.
 */
#include "platform/window.hpp"

#include "platform/app_config.hpp"
#include "platform/assets.hpp"
#include "platform/autostart.hpp"
#include "platform/bridge.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/main_loop.hpp"
#include "platform/notifications.hpp"
#include "platform/permissions.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace fv::platform {

namespace {

constexpr std::string_view TARGET = "ferrovane_lib::window";

bool is_our_uri(const char* uri) {
    // WebKit gives a null address for a view that has loaded nothing yet; that counts as not ours.
    return uri && is_app_uri(uri);
}

// Answers one request of our scheme from the packed assets.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    // Our pages and assets live on one host; any other host of the scheme
    // would be a second origin that looks like ours.
    if (!is_our_uri(webkit_uri_scheme_request_get_uri(request))) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        // WebKit does not take over the error, so it is freed here.
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string key = asset_key_for_path(path ? path : "");
    auto asset = load_asset(key);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    GObjectPtr<GInputStream> stream;
    gint64 length = 0;
    std::string content_type;
    int status = 200;
    if (asset) {
        content_type = asset->content_type;
        length = static_cast<gint64>(asset->bytes.size());
        // g_bytes_new copies the data, which lets WebKit go on reading the stream after `asset` is
        // gone.
        GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        stream.reset(g_memory_input_stream_new_from_bytes(bytes));
        // The stream holds its own reference to the bytes; this drops ours.
        g_bytes_unref(bytes);
        // The policy governs documents, so it is sent with HTML and left off scripts, styles and
        // images.
        if (content_type == "text/html")
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        document_policy().c_str());
    } else {
        // Static because the stream reads this memory in place, after the function has returned;
        // the null argument means nothing is freed.
        static constexpr std::string_view NOT_FOUND = "Not found";
        // A missing asset is still finished as a normal response, so the page sees a 404 status
        // and not a failed load.
        status = 404;
        content_type = "text/plain";
        length = static_cast<gint64>(NOT_FOUND.size());
        stream.reset(g_memory_input_stream_new_from_data(NOT_FOUND.data(), length, nullptr));
        fv::log(LogLevel::Warn, TARGET, "Unknown asset requested");
    }
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());

    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The window's state and its signal handlers. Everything here belongs to the main thread except
// handle_message, which runs on a worker and uses only the constant bridge key, the dispatcher and
// the posting of results. Handlers and queued tasks hold a bare `this`, so the object has to
// outlive those still waiting to run.
struct MainWindow::Impl {
    // Held by reference: the dispatcher must outlive the window.
    shell::CommandDispatcher& dispatcher;
    bool automation = false;
    GtkWidget* window = nullptr;    // owned by GTK's toplevel list; destroyed in ~Impl
    WebKitWebView* view = nullptr;  // owned by the window
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content;
    std::filesystem::path folder_answer_file;  // tests only: see WindowOptions

    // Replies waiting for their answer, by token. Only the main thread touches
    // this map, so a reply never crosses threads: workers post the token.
    struct PendingReply {
        // Both pointers carry a reference taken in hold_reply; answer or the destructor gives it
        // back.
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::unordered_map<std::uint64_t, PendingReply> pending;
    // Counts up and is not reset, so a late answer cannot reach the reply of a newer message.
    std::uint64_t next_token = 1;

    // Replaces hiding on close when set (no tray to come back from).
    std::function<void()> close_action;

    explicit Impl(shell::CommandDispatcher& d) : dispatcher(d) {}

    // Signs the messages of the bridge script of this window's top frame.
    const std::string bridge_key = new_bridge_key();

    ~Impl() {
        // Replies still waiting are released without an answer.
        for (auto& [token, reply] : pending) {
            webkit_script_message_reply_unref(reply.reply);
            g_object_unref(reply.context);
        }
        // Destroys the view along with the window that contains it.
        if (window) gtk_widget_destroy(window);
        // The context and content manager may outlive us inside WebKit.
        if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
        // Handlers are matched by their data pointer, here `this`. The notification permission
        // handler was connected with a null pointer and stays connected; it uses nothing of this
        // object.
        if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    }

    std::uint64_t hold_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
        const auto token = next_token++;
        // WebKit lends both objects for the length of the signal handler, while the answer comes
        // later, so each needs a reference of its own.
        pending.emplace(token, PendingReply{webkit_script_message_reply_ref(reply),
                                            JSC_CONTEXT(g_object_ref(js))});
        return token;
    }

    // Sends the answer for `token`, once; later answers for it are dropped.
    void answer(std::uint64_t token, const Result<nlohmann::ordered_json>& result) {
        auto it = pending.find(token);
        // Reached when the token was already answered; its references are gone, so there is
        // nothing left to do.
        if (it == pending.end()) return;
        // Errors are encoded into the text too and travel as an ordinary return value, so telling
        // success from failure is left to the page's side of the bridge.
        const auto text = encode_bridge_answer(result);
        GObjectPtr<JSCValue> value(jsc_value_new_string(it->second.context, text.c_str()));
        webkit_script_message_reply_return_value(it->second.reply, value.get());
        webkit_script_message_reply_unref(it->second.reply);
        g_object_unref(it->second.context);
        // Comes last, because `it` is used up to this point.
        pending.erase(it);
    }

    // Every answer goes through the main loop's queue, as events do, so the
    // page sees answers and events in the order they were produced.
    void answer_later(std::uint64_t token, Result<nlohmann::ordered_json> result) {
        // May be called from any thread that holds a token. On the main thread it queues as well,
        // so a quick refusal does not overtake answers produced earlier.
        post_to_main([this, token, result = std::move(result)] { answer(token, result); });
    }

    void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        JSCContext* js = jsc_value_get_context(value);
        // The reply is held before any check, so that a refusal also has a token to answer
        // through.
        const auto token = hold_reply(reply, js);
        // Only our own page may use the bridge.
        const auto origin = is_our_uri(webkit_web_view_get_uri(view)) ? ContentOrigin::Local
                                                                      : ContentOrigin::Remote;
        if (origin != ContentOrigin::Local) {
            answer_later(token, make_error("The bridge is not available to this page"));
            return;
        }
        std::string text;
        // A value of another type leaves the text empty and goes on to parse_bridge_message like
        // any other message.
        if (jsc_value_is_string(value)) {
            GCharPtr raw(jsc_value_to_string(value));
            text = raw ? raw.get() : "";
        }
        // Parsed on a worker: a large message must not hold up the main
        // loop, and with it every other call and event.
        dispatcher.spawn("bridge message", [this, token, origin, text = std::move(text)] {
            // Captures the text by value: the JSCValue belongs to the main thread and is not
            // touched by the worker.
            handle_message(token, origin, text);
        });
    }

    // Worker thread. Services run back on the main thread; commands go to
    // the dispatcher, which answers through answer_later.
    void handle_message(std::uint64_t token, ContentOrigin origin, const std::string& text) {
        auto request = parse_bridge_message(text);
        if (!request) {
            answer_later(token, request.error());
            return;
        }
        // Only the bridge script in our top frame holds the key.
        if (!has_bridge_key(*request, bridge_key)) {
            answer_later(token, make_error("The bridge is not available to this frame"));
            return;
        }
        if (request->kind == BridgeRequest::Kind::Command) {
            // args_json is moved out, so `request` must not be used for its arguments after this
            // call. The callback carries the token alone, not the reply object.
            dispatcher.invoke_text(request->name, std::move(request->args_json),
                                   [this, token](Result<nlohmann::ordered_json> result) {
                                       answer_later(token, std::move(result));
                                   });
            return;
        }
        // Services open GTK dialogs, which must happen on the main thread. `origin` comes along
        // from on_message, where the view's address could be read.
        post_to_main([this, token, origin, request = std::move(request).value()] {
            run_service(token, origin, request);
        });
    }

    void run_service(std::uint64_t token, ContentOrigin origin, const BridgeRequest& request) {
        // Tested ahead of the whole chain, so no branch below runs for a refused pair. A new
        // service therefore needs a permission entry as well as a branch.
        if (!is_permitted(MAIN_WINDOW.label, origin, request.service, request.name)) {
            answer_later(token, make_error(refusal_text(request.service, request.name)));
            return;
        }
        const auto& service = request.service;
        const auto& command = request.name;
        if (service == "app" && command == "version") {
            answer_later(token, nlohmann::ordered_json(std::string(VERSION)));
        } else if (service == "app" && command == "name") {
            answer_later(token, nlohmann::ordered_json(std::string(PRODUCT_NAME)));
        } else if (service == "app" && command == "identifier") {
            answer_later(token, nlohmann::ordered_json(std::string(IDENTIFIER)));
        } else if (service == "event" && (command == "listen" || command == "unlisten")) {
            // Every event is delivered to the page; the bridge script keeps
            // the handlers, so subscribing needs nothing here.
            answer_later(token, nlohmann::ordered_json(nullptr));
        } else if (service == "autostart") {
            answer_later(token, run_autostart(command));
        } else if (service == "dialog" && command == "open") {
            // Parsed with exceptions off: broken JSON gives a discarded value, which is not an
            // object, so the dialog falls back to its default title.
            open_folder_dialog(token, nlohmann::json::parse(request.args_json, nullptr, false));
        } else {
            // Permitted but unknown names end here, so the page gets an answer instead of waiting
            // for one.
            answer_later(token, make_error(service + "." + command + " is not available"));
        }
    }

    // Returns a Result so that a failing TRY ends this function with the error, which run_service
    // then sends as the answer. Commands without a value of their own answer null.
    static Result<nlohmann::ordered_json> run_autostart(const std::string& command) {
        if (command == "is_enabled") {
            auto enabled = TRY(autostart_is_enabled());
            return nlohmann::ordered_json(enabled);
        }
        if (command == "enable") {
            // The path is looked up at the moment of enabling, so the entry is made for the
            // program that is running now.
            auto program = TRY(current_program_path());
            TRY(autostart_enable(program));
            return nlohmann::ordered_json(nullptr);
        }
        if (command == "disable") {
            TRY(autostart_disable());
            return nlohmann::ordered_json(nullptr);
        }
        return make_error("autostart." + command + " is not available");
    }

    // Carries the window and the token through GTK's single data pointer.
    struct DialogRequest {
        Impl* self;
        std::uint64_t token;
    };

    // The folder a test preset for the dialog: the file's text without its
    // line end, null when it holds none.
    Result<nlohmann::ordered_json> preset_folder_answer() const {
        auto text = read_file(system_file_ops(), folder_answer_file, 64 * 1024);
        if (!text) return make_error("Failed to read the folder answer: " + text.error().message);
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
        // Null is also what a cancelled dialog answers, so an empty file lets a test play a
        // cancel.
        if (text->empty()) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(std::move(*text));
    }

    void open_folder_dialog(std::uint64_t token, const nlohmann::json& args) {
        // Needs both the automation flag and a file. The preset goes through answer_later too, so
        // its order among answers and events is that of a real dialog.
        if (automation && !folder_answer_file.empty()) {
            answer_later(token, preset_folder_answer());
            return;
        }
        std::string title = "Select folder";
        if (args.is_object() && args.contains("title") && args["title"].is_string())
            title = args["title"].get<std::string>();
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
        // Owned by the signal connection: the destroy function passed below deletes it when the
        // dialog goes away, even if no response ever came.
        auto* pending_dialog = new DialogRequest{this, token};
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* req = static_cast<DialogRequest*>(data);
                // Stays null when the user cancels or closes the dialog, or when the chosen place
                // has no local path.
                nlohmann::ordered_json answer = nullptr;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                    if (path) answer = std::string(path.get());
                }
                req->self->answer_later(req->token, std::move(answer));
                // GTK leaves a dialog open after its response, so it is closed here, once `req` is
                // no longer needed.
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            pending_dialog,
            +[](gpointer data, GClosure*) { delete static_cast<DialogRequest*>(data); },
            GConnectFlags(0));
        // Shown without a nested loop, so this function returns at once and the response handler
        // above sends the answer later.
        gtk_widget_show(dialog);
    }

    // --- navigation lock --------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Returning TRUE tells WebKit that the decision has been made. Without it the default
            // handling would go on.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            // A request without an address is refused as well, since is_our_uri is false for null.
            if (!is_our_uri(webkit_uri_request_get_uri(request))) {
                fv::log(LogLevel::Warn, TARGET,
                        "Refused navigation away from the application page");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        // Navigation within our own address and other kinds of decision, such as responses, are
        // left to WebKit's default.
        return FALSE;
    }

    // --- page services ----------------------------------------------------

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Confirm and prompt need a result from the user, so they are left to WebKit's own
        // dialogs.
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT)
            return FALSE;
        // A message box that does not hold up the script: returning at once
        // answers the alert while the box stays open.
        GtkWidget* box = gtk_message_dialog_new(
            GTK_WINDOW(self->window), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
            GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(box), std::string(PRODUCT_NAME).c_str());
        // gtk_widget_destroy serves as the handler itself and receives the box as its first
        // argument, so any response closes it and no pointer to it has to be kept.
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
        return TRUE;
    }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer) {
        // Requests for anything else, such as location or camera, are denied without asking the
        // user. TRUE marks both cases as handled.
        if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                         gpointer) {
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        show_notification(title ? title : "", body ? body : "");
        // TRUE keeps WebKit from showing a second notification of its own.
        return TRUE;
    }

    // WebKit asks for the initial permissions through this signal. Listing our origin as allowed
    // lets the page see notifications as granted before it has made a request.
    static void on_initialize_notification_permissions(WebKitWebContext* context, gpointer) {
        WebKitSecurityOrigin* origin =
            webkit_security_origin_new_for_uri(std::string(ORIGIN).c_str());
        GList* allowed = g_list_append(nullptr, origin);
        webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
        // Frees the list cells alone; the origin inside has its own reference to drop.
        g_list_free(allowed);
        webkit_security_origin_unref(origin);
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no new windows
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer) {
        fv::log(LogLevel::Error, TARGET, "The page's process ended; reloading the page");
        // Loads the start page rather than the last address, so the page comes back in a known
        // state.
        webkit_web_view_load_uri(view, std::string(START_PAGE).c_str());
    }

    // --- automation -------------------------------------------------------

    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The window may be hidden at this point. The session is given the existing view, not a
        // second one, so it drives the page that the user would see.
        gtk_widget_show(self->window);
        return self->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(PRODUCT_NAME).c_str());
        webkit_application_info_set_version(info, 1, 1, 0);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // Passes on the Impl pointer received from automation-started, which
        // on_automation_create_web_view casts back.
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                         data);
    }
};

MainWindow::MainWindow(shell::CommandDispatcher& dispatcher, const WindowOptions& options,
                       GdkPixbuf* icon)
    : m_impl(std::make_unique<Impl>(dispatcher)) {
    Impl& impl = *m_impl;
    impl.automation = options.automation;
    // Outside automation the path stays empty, so the preset answer is out of reach for a normal
    // run.
    if (options.automation) impl.folder_answer_file = options.folder_answer_file;

    GtkSettings* gtk_settings = gtk_settings_get_default();
    // Null when GTK has no display to take settings from.
    if (gtk_settings)
        g_object_set(gtk_settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // Persistent storage, so the page's localStorage survives restarts.
    const std::string data_dir = options.data_dir.string();
    const std::string cache_dir = options.cache_dir.string();
    GObjectPtr<WebKitWebsiteDataManager> data_manager(
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr));
    impl.context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    WebKitWebContext* context = impl.context.get();
    // This model goes without a cache; serve_asset loads what the page needs on each request.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(SCHEME);
    // Has to be done before the first load at the end of this constructor, or WebKit would not
    // know the scheme.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Without this the page would not count as a secure context, and web features limited to such
    // contexts would be missing.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Lets requests that use CORS address this scheme; WebKit otherwise refuses them for schemes
    // it does not know.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(context, "initialize-notification-permissions",
                     G_CALLBACK(&Impl::on_initialize_notification_permissions), nullptr);
    if (impl.automation) {
        // Needed for WebKit to accept a session at all and so to emit automation-started.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                         &impl);
    }

    // The bridge: injected into our own pages only, before their scripts.
    impl.content.reset(webkit_user_content_manager_new());
    const std::string handler(BRIDGE_HANDLER);
    // The reply variant gives the page a promise for each message, which answer settles later.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        impl.content.get(), handler.c_str(), nullptr);
    // The part after "::" must be the name registered above, or the signal would not reach this
    // handler.
    g_signal_connect(impl.content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->on_message(value, reply);
                         // TRUE says the reply will be given, possibly after this handler has
                         // returned; hold_reply has taken the reference that makes this possible.
                         return TRUE;
                     }),
                     &impl);
    const std::string allowed_uri = std::string(ORIGIN) + "/*";
    // WebKit reads the list up to the closing null pointer.
    const gchar* allow_list[] = {allowed_uri.c_str(), nullptr};
    // The key put into the script must be the one of this same Impl, because handle_message
    // compares against it.
    const std::string script = bridge_script(impl.bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(impl.content.get(), user_script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(user_script);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    // Covers windows opened without a user action; on_create turns down the rest.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    if (impl.automation)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);

    // The context and content manager can be set only while the view is being constructed, which
    // is why both are complete by now and the view is made through g_object_new.
    impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", impl.content.get(), "settings",
                                             settings.get(), "is-controlled-by-automation",
                                             impl.automation ? TRUE : FALSE, nullptr));
    // GdkRGBA takes parts from 0 to 1, so 0x13 = 19 becomes 19 / 255, about 0.075. This dark tone
    // shows until the page has painted, where the default would flash white.
    const GdkRGBA background{0x13 / 255.0, 0x13 / 255.0, 0x11 / 255.0, 1.0};
    webkit_web_view_set_background_color(impl.view, &background);
    // Connected before the first load, so that navigation passes through on_decide_policy too.
    g_signal_connect(impl.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &impl);
    g_signal_connect(impl.view, "create", G_CALLBACK(&Impl::on_create), &impl);
    g_signal_connect(impl.view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), &impl);
    g_signal_connect(impl.view, "permission-request", G_CALLBACK(&Impl::on_permission_request),
                     &impl);
    g_signal_connect(impl.view, "show-notification", G_CALLBACK(&Impl::on_show_notification),
                     &impl);
    g_signal_connect(impl.view, "web-process-terminated",
                     G_CALLBACK(&Impl::on_web_process_terminated), &impl);

    impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(impl.window);
    gtk_window_set_title(window, std::string(MAIN_WINDOW.title).c_str());
    gtk_window_set_role(window, std::string(MAIN_WINDOW.label).c_str());
    gtk_window_set_default_size(window, MAIN_WINDOW.width, MAIN_WINDOW.height);
    GdkGeometry geometry{};
    geometry.min_width = MAIN_WINDOW.min_width;
    geometry.min_height = MAIN_WINDOW.min_height;
    // GTK reads only the fields named by the flag, so the zeros left in the rest of the structure
    // do no harm.
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (icon) gtk_window_set_icon(window, icon);
    // Closing hides the window (the application lives on in the tray), unless
    // a close action says otherwise.
    g_signal_connect(impl.window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         if (self->close_action) {
                             // The action takes the place of hiding; if the window should also
                             // disappear, the action has to see to it.
                             self->close_action();
                         } else {
                             gtk_widget_hide(widget);
                         }
                         // TRUE stops GTK's default, which would destroy the window and leave
                         // `window` and `view` pointing at freed objects.
                         return TRUE;
                     }),
                     &impl);
    // The window takes over the view's floating reference here and owns it from now on.
    gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));

    webkit_web_view_load_uri(impl.view, std::string(START_PAGE).c_str());
    // Marks the view as visible along with the window, so show() later needs to deal with the
    // window alone.
    gtk_widget_show_all(impl.window);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
MainWindow::~MainWindow() = default;

// An empty function brings back hiding on close.
void MainWindow::set_close_action(std::function<void()> action) {
    m_impl->close_action = std::move(action);
}

void MainWindow::show() {
    gtk_widget_show(m_impl->window);
    // Showing alone leaves an already visible window where it is; present also raises it and
    // brings it back from being minimised.
    gtk_window_present(GTK_WINDOW(m_impl->window));
}

void MainWindow::hide() {
    gtk_widget_hide(m_impl->window);
}

void MainWindow::iconify() {
    // Iconifying a hidden window sets its initial state: it maps minimised.
    gtk_window_iconify(GTK_WINDOW(m_impl->window));
    // Follows the iconify call on purpose: in the other order a hidden window would first appear
    // at full size.
    gtk_widget_show(m_impl->window);
}

bool MainWindow::is_hidden() const {
    // A minimised window is still visible to GTK, so it does not count as hidden.
    return !gtk_widget_get_visible(m_impl->window);
}

void MainWindow::deliver_event(std::string_view event, const nlohmann::ordered_json& payload) {
    // An event that arrives before the page has an address, or while another one is shown, is
    // dropped and not kept for later.
    if (!is_our_uri(webkit_web_view_get_uri(m_impl->view))) return;
    const std::string name(event);
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw, and
    // g_variant_new_string below needs valid UTF-8.
    const std::string payload_text =
        payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(name.c_str()));
    // The payload goes over as JSON text in a string, not as a script object.
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
    // The values travel as arguments, never as script text.
    const std::string body = "if (typeof window." + std::string(BRIDGE_EMIT_FUNCTION) +
                             " === 'function') window." + std::string(BRIDGE_EMIT_FUNCTION) +
                             "(event, payload);";
    // The function test in the script makes the call do nothing on a page whose bridge is not
    // there yet. No callback is given, so a failure in the page is not reported here. The call
    // takes over the floating variant from g_variant_builder_end.
    webkit_web_view_call_async_javascript_function(m_impl->view, body.c_str(), -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

}  // namespace fv::platform
