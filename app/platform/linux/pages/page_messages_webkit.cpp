// Each window gets a content manager of its own, so the backend knows which window's page called
// a command from where the message arrived, never from what the page says.
#include "platform/linux/pages/page_messages_webkit.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/linux/desktop/pending_answer.h"
#include "platform/ui_thread.h"

namespace qw::platform {

namespace {

// Must match the detail of the signal connected in new_page_messages and the handler name inside
// INVOKE_SCRIPT; renaming one means renaming all three.
constexpr const char* INVOKE_HANDLER = "quenloInvoke";

// Defines the page-side command function before anything else runs in the page. It keeps the
// native handler in a closure, because the page's own initialisation script may replace
// window.webkit.
constexpr const char* INVOKE_SCRIPT =
    "(function(){var h=window.webkit.messageHandlers.quenloInvoke;"
    "Object.defineProperty(window,'__quenloInvoke',{value:function(c,a){"
    "return h.postMessage({cmd:String(c),args:a===undefined?{}:a});}});})();";

// Set once before the first window; read on the UI thread.
std::mutex handler_mutex;
PageCommandHandler command_handler;  // guarded by handler_mutex

// Null and undefined both become the text "null", as does a value jsc_value_to_json cannot turn
// into JSON; indent 0 gives compact JSON.
std::string json_of(JSCValue* value)
{
    if (value == nullptr || jsc_value_is_undefined(value))
        return "null";
    char* text = jsc_value_to_json(value, 0);
    std::string json = text ? text : "null";
    g_free(text);
    return json;
}

// The window comes from the pointer bound when the signal was connected, never from the message. A
// message that is not an object, or has no string cmd, leaves the name empty and is answered
// "command not found"; args that are not an object become "{}", so a page passing 5 as args sends
// an empty object.
gboolean on_page_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    const auto* window = static_cast<PageWindow*>(data);
    PageCommand command;
    command.label = window->label;
    if (jsc_value_is_object(message)) {
        JSCValue* name = jsc_value_object_get_property(message, "cmd");
        if (jsc_value_is_string(name)) {
            char* text = jsc_value_to_string(name);
            command.name = text ? text : "";
            g_free(text);
        }
        g_object_unref(name);
        JSCValue* args = jsc_value_object_get_property(message, "args");
        command.args_json = jsc_value_is_object(args) ? json_of(args) : "{}";
        g_object_unref(args);
    }

    // The handler is copied under the lock and called outside it, so a handler that itself calls
    // set_page_command_handler does not block on the non-recursive mutex.
    PageCommandHandler handler;
    {
        std::lock_guard lock(handler_mutex);
        handler = command_handler;
    }
    // Stays NotHandled when no handler is set or the command has no name.
    PageCommandResult result{PageCommandResult::Kind::NotHandled, {}};
    if (handler && !command.name.empty())
        result = handler(std::move(command));

    switch (result.kind) {
    case PageCommandResult::Kind::Handled: {
        // The page's promise for postMessage resolves to null, created in the message's own
        // context; nothing else of the result reaches the page.
        JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(message));
        webkit_script_message_reply_return_value(reply, null_value);
        g_object_unref(null_value);
        break;
    }
    case PageCommandResult::Kind::NotHandled:
        webkit_script_message_reply_return_error_message(reply, "command not found");
        break;
    case PageCommandResult::Kind::Rejected:
        webkit_script_message_reply_return_error_message(reply, result.error.c_str());
        break;
    }
    // TRUE tells WebKit that this handler has answered through the reply.
    return TRUE;
}

// Takes ownership of the heap shared_ptr passed by eval_script_for_result, so it is deleted on
// both the error and the success path.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<Pending<std::expected<std::string, std::string>>>> pending(
        static_cast<std::shared_ptr<Pending<std::expected<std::string, std::string>>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        std::string text = error ? error->message : "script failed";
        if (error)
            g_error_free(error);
        (*pending)->fulfil(std::unexpected(text));
        return;
    }
    (*pending)->fulfil(json_of(value));
    g_object_unref(value);
}

// The done of eval_script_then, called by whichever of the script's end and the deadline comes
// first. Both run on the UI thread.
struct DoneOnce {
    // Emptied by the first call, so a second caller finds nothing to run.
    std::function<void()> done;
    // Zero once the timeout has fired or been removed.
    guint deadline_source = 0;

    // Removes a pending timeout first, so after the script ends the deadline no longer fires; the
    // timeout's destroy notify then frees its copy of the shared pointer.
    void call()
    {
        if (deadline_source != 0) {
            g_source_remove(deadline_source);
            deadline_source = 0;
        }
        if (auto run = std::exchange(done, nullptr))
            run();
    }
};

// Owns the copy of the shared pointer handed to the async call; the script's value and any error
// are dropped, only the end matters.
void on_script_finished(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::shared_ptr<DoneOnce>> once(static_cast<std::shared_ptr<DoneOnce>*>(data));
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value != nullptr)
        g_object_unref(value);
    (*once)->call();
}

// Does not own its data: the destroy notify given to g_timeout_add_full deletes it.
gboolean on_script_deadline(gpointer data)
{
    auto& once = *static_cast<std::shared_ptr<DoneOnce>*>(data);
    // Cleared before call(), which would otherwise try to remove the very source that is running.
    once->deadline_source = 0;  // this source ends with the return
    once->call();
    return G_SOURCE_REMOVE;
}

}  // namespace

// The window is passed as a raw pointer to the signal, so it must outlive the returned content
// manager.
WebKitUserContentManager* new_page_messages(PageWindow& window, const std::string& init_script)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quenloInvoke", G_CALLBACK(on_page_command), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, INVOKE_HANDLER, nullptr);
    // INVOKE_SCRIPT is added first so __quenloInvoke exists before the init script runs; an empty
    // init script is skipped.
    for (const std::string& source : {std::string(INVOKE_SCRIPT), init_script}) {
        if (source.empty())
            continue;
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    return content;
}

void set_page_command_handler(PageCommandHandler handler)
{
    std::lock_guard lock(handler_mutex);
    command_handler = std::move(handler);
}

// Fire and forget: a missing window or view is ignored and the script's result is never read.
void eval_script(std::string_view label, std::string script)
{
    (void)post_to_ui_thread([label = std::string(label), script = std::move(script)] {
        PageWindow* window = find_window(label);
        if (window == nullptr || window->view == nullptr)
            return;
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

// done runs once, on the UI thread, at whichever comes first of the script's end, the deadline, or
// finding no window. Two heap copies of the shared DoneOnce are made, one owned by the timeout,
// one by the script callback, so it lives until both are gone.
void eval_script_then(std::string_view label, std::string body, std::chrono::milliseconds deadline,
                      std::function<void()> done)
{
    auto once = std::make_shared<DoneOnce>(DoneOnce{std::move(done)});
    (void)post_to_ui_thread([label = std::string(label), body = std::move(body), deadline, once] {
        PageWindow* window = find_window(label);
        if (window == nullptr || window->view == nullptr) {
            once->call();
            return;
        }
        once->deadline_source =
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(deadline.count()), on_script_deadline,
                               new std::shared_ptr<DoneOnce>(once),
                               [](gpointer data) { delete static_cast<std::shared_ptr<DoneOnce>*>(data); });
        // body is run as the body of an async function; on_script_finished is called once it has
        // settled.
        webkit_web_view_call_async_javascript_function(window->view, body.c_str(), static_cast<gssize>(body.size()),
                                                       nullptr, nullptr, nullptr, nullptr, on_script_finished,
                                                       new std::shared_ptr<DoneOnce>(once));
    });
}

// Blocks the calling thread for up to deadline. The answer is the JSON of the script's value, or
// one of three errors: the task could not be queued, the window does not exist, or no answer came
// in time.
std::expected<std::string, std::string> eval_script_for_result(std::string_view label, std::string script,
                                                               std::chrono::milliseconds deadline)
{
    using Answer = std::expected<std::string, std::string>;
    auto pending = std::make_shared<Pending<Answer>>();
    const bool queued = post_to_ui_thread([pending, label = std::string(label), script = std::move(script)] {
        PageWindow* window = find_window(label);
        if (window == nullptr || window->view == nullptr) {
            pending->fulfil(std::unexpected("Fenster „" + label + "“ gibt es nicht"));
            return;
        }
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_eval_done, new std::shared_ptr<Pending<Answer>>(pending));
    });
    if (!queued)
        return std::unexpected(std::string("Oberfläche läuft nicht"));
    // An answer arriving after the wait has given up still finds the Pending alive, since the
    // UI-side copy of the shared pointer keeps it.
    auto answer = pending->wait(deadline);
    if (!answer)
        return std::unexpected(std::string("keine Antwort der Seite"));
    return *answer;
}

}  // namespace qw::platform
