// The GTK main loop and the hand-over of work to it. GTK is only ever touched on the thread that
// runs the loop; other threads queue closures on the default main context.
#include "platform/ui_thread.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

namespace qw::platform {

namespace {

// A closure queued for the UI thread, waited for by the thread that queued it.
struct Task {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex
};

// Longer than any closure of ours takes; only a loop that stopped running hits it.
constexpr std::chrono::seconds UI_TASK_DEADLINE{10};

enum class LoopState { None, Starting, Running };

std::mutex loop_mutex;
std::condition_variable loop_changed;
LoopState loop_state = LoopState::None;  // guarded by loop_mutex
std::thread::id ui_thread_id;           // guarded by loop_mutex
std::atomic<int> requested_exit_code{0};

std::expected<void, std::string> init_gtk()
{
    // The clipboard, key injection and windows all speak X11; never fall into another backend.
    gdk_set_allowed_backends("x11");
    if (gtk_init_check(nullptr, nullptr))
        return {};
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return std::unexpected(std::string("keine Anzeige gefunden (DISPLAY ist nicht gesetzt)"));
    return std::unexpected(std::string("Anzeige „") + display + "“ nicht erreichbar");
}

void set_state(LoopState state, std::thread::id id = {})
{
    {
        std::lock_guard lock(loop_mutex);
        loop_state = state;
        ui_thread_id = id;
    }
    loop_changed.notify_all();
}

// Initialises GTK on the calling thread and runs the loop; `on_started` learns whether GTK came up
// (it runs before the loop, on this thread, so whatever it queues comes first).
std::expected<void, std::string> become_ui_thread_and_run(const std::function<void(std::expected<void, std::string>)>& on_started)
{
    auto initialised = init_gtk();
    if (!initialised) {
        set_state(LoopState::None);
        on_started(initialised);
        return initialised;
    }
    set_state(LoopState::Running, std::this_thread::get_id());
    on_started({});
    gtk_main();
    // Whatever the loop still had to send goes out; nothing reads the display from now on.
    gdk_display_flush(gdk_display_get_default());
    set_state(LoopState::None);
    return {};
}

gboolean run_task(gpointer data)
{
    auto* task = static_cast<std::shared_ptr<Task>*>(data);
    (*task)->fn();
    {
        std::lock_guard lock((*task)->mutex);
        (*task)->done = true;
    }
    (*task)->finished.notify_all();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data)
{
    delete static_cast<std::shared_ptr<Task>*>(data);
}

// Always queued, never run in place: g_main_context_invoke would run the closure on the calling
// thread whenever that thread can take the context, e.g. before the loop has started.
void queue_task(std::shared_ptr<Task> task)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new std::shared_ptr<Task>(std::move(task)), free_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool loop_running()
{
    std::lock_guard lock(loop_mutex);
    return loop_state == LoopState::Running;
}

}  // namespace

std::expected<void, std::string> start_ui_thread()
{
    std::unique_lock lock(loop_mutex);
    loop_changed.wait(lock, [] { return loop_state != LoopState::Starting; });
    if (loop_state == LoopState::Running)
        return {};
    loop_state = LoopState::Starting;
    lock.unlock();

    auto result = std::make_shared<std::optional<std::expected<void, std::string>>>();
    auto result_mutex = std::make_shared<std::mutex>();
    auto result_ready = std::make_shared<std::condition_variable>();
    std::thread([result, result_mutex, result_ready] {
        (void)become_ui_thread_and_run([&](std::expected<void, std::string> started) {
            {
                std::lock_guard guard(*result_mutex);
                *result = std::move(started);
            }
            result_ready->notify_all();
        });
    }).detach();

    std::unique_lock wait(*result_mutex);
    result_ready->wait(wait, [&] { return result->has_value(); });
    return **result;
}

std::expected<int, std::string> run_ui_loop(std::function<void()> on_ready)
{
    {
        std::unique_lock lock(loop_mutex);
        loop_changed.wait(lock, [] { return loop_state != LoopState::Starting; });
        if (loop_state == LoopState::Running)
            return std::unexpected(std::string("Ein anderer Thread führt die Oberfläche schon"));
        loop_state = LoopState::Starting;
    }
    requested_exit_code = 0;
    auto ran = become_ui_thread_and_run([&](const std::expected<void, std::string>& started) {
        if (started && on_ready)
            (void)post_to_ui_thread(std::move(on_ready));
    });
    if (!ran)
        return std::unexpected(ran.error());
    return requested_exit_code.load();
}

bool request_exit(int code)
{
    return post_to_ui_thread([code] {
        requested_exit_code = code;
        gtk_main_quit();
    });
}

void quit_ui_loop()
{
    (void)post_to_ui_thread([] { gtk_main_quit(); });
}

bool stop_ui_thread(std::chrono::milliseconds deadline)
{
    if (!post_to_ui_thread([] { gtk_main_quit(); }))
        return true;
    std::unique_lock lock(loop_mutex);
    return loop_changed.wait_for(lock, deadline, [] { return loop_state == LoopState::None; });
}

bool on_ui_thread()
{
    std::lock_guard lock(loop_mutex);
    return loop_state == LoopState::Running && ui_thread_id == std::this_thread::get_id();
}

bool post_to_ui_thread(std::function<void()> fn)
{
    if (!loop_running())
        return false;
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    queue_task(std::move(task));
    return true;
}

bool run_on_ui_thread(std::function<void()> fn)
{
    if (!loop_running())
        return false;
    if (on_ui_thread()) {
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    queue_task(task);
    std::unique_lock lock(task->mutex);
    return task->finished.wait_for(lock, UI_TASK_DEADLINE, [&] { return task->done; });
}

}  // namespace qw::platform
