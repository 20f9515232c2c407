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
#include <vector>

#include "platform/thread_name.h"

namespace qw::platform {

namespace {

// A closure queued for the UI thread, waited for by the thread that queued it. It ends either
// run, or dropped when the loop ended before it got to it; never both.
enum class TaskState { Queued, Ran, Dropped };

struct Task {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable finished;
    TaskState state = TaskState::Queued;  // guarded by mutex

    // Moves a queued task to `to`; false when it has run or was dropped already.
    bool settle(TaskState to)
    {
        {
            std::lock_guard lock(mutex);
            if (state != TaskState::Queued)
                return false;
            state = to;
        }
        finished.notify_all();
        return true;
    }
};

enum class LoopState { None, Starting, Running };

std::mutex loop_mutex;
std::condition_variable loop_changed;
LoopState loop_state = LoopState::None;  // guarded by loop_mutex
std::thread::id ui_thread_id;           // guarded by loop_mutex
// Tasks queued while the loop runs and not yet run: dropped when the loop ends, so nobody waits
// for a closure that no loop will run.
std::vector<std::shared_ptr<Task>> queued_tasks;  // guarded by loop_mutex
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
    std::vector<std::shared_ptr<Task>> dropped;
    {
        std::lock_guard lock(loop_mutex);
        loop_state = state;
        ui_thread_id = id;
        if (state != LoopState::Running)
            dropped.swap(queued_tasks);
    }
    loop_changed.notify_all();
    for (const auto& task : dropped)
        (void)task->settle(TaskState::Dropped);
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

void forget_queued(const std::shared_ptr<Task>& task)
{
    std::lock_guard lock(loop_mutex);
    std::erase(queued_tasks, task);
}

gboolean run_task(gpointer data)
{
    const std::shared_ptr<Task>& task = *static_cast<std::shared_ptr<Task>*>(data);
    forget_queued(task);
    // A task dropped when an earlier loop ended stays dropped, even if a later loop gets to it.
    {
        std::lock_guard lock(task->mutex);
        if (task->state != TaskState::Queued)
            return G_SOURCE_REMOVE;
    }
    task->fn();
    (void)task->settle(TaskState::Ran);
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data)
{
    delete static_cast<std::shared_ptr<Task>*>(data);
}

// Always queued, never run in place: g_main_context_invoke would run the closure on the calling
// thread whenever that thread can take the context, e.g. before the loop has started. False when
// no loop runs; a loop that ends before it gets to the task drops it.
bool queue_task(std::shared_ptr<Task> task)
{
    {
        std::lock_guard lock(loop_mutex);
        if (loop_state != LoopState::Running)
            return false;
        queued_tasks.push_back(task);
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new std::shared_ptr<Task>(std::move(task)), free_task);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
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
        name_this_thread(UI_THREAD_NAME);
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
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    return queue_task(std::move(task));
}

bool run_on_ui_thread(std::function<void()> fn)
{
    if (on_ui_thread()) {
        fn();
        return true;
    }
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    if (!queue_task(task))
        return false;
    // No deadline: a busy loop gets to the task late but does run it, and a caller that gave up
    // on it would find it done anyway. Only the end of the loop settles it without running it.
    std::unique_lock lock(task->mutex);
    task->finished.wait(lock, [&] { return task->state != TaskState::Queued; });
    return task->state == TaskState::Ran;
}

}  // namespace qw::platform
