// Page windows on GTK 3 and WebKitGTK: the record of one window and the table of them by label,
// shared by the files of this backend. Every record and every GTK and WebKit object lives on the
// UI thread; callers on other threads hand their work over and, where they need an answer, wait
// for it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/desktop/pending_answer.h"
#include "platform/page_windows.h"

namespace qw::platform {

struct PageWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool overlay = false;
    bool resizable = true;
    bool ignore_mouse = false;
    bool option_menu_open = false;  // a <select> list of the page is open
    unsigned times_shown = 0;       // a focus loss belongs to the showing it happened in
    bool focused_since_shown = false;  // the showing has had the focus, so it can lose it
    bool hide_when_mapped = false;  // hidden before the window manager carried out its showing
    WindowEventHandler on_event;
};

// Carries out a hiding that waits for the window manager to map the window; once its widgets exist.
void follow_mapping(PageWindow& window);

// The window of that label, or null.
PageWindow* find_window(std::string_view label);

// Takes the record into the table under its label.
void add_window(std::unique_ptr<PageWindow> window);

// Drops the record; its widgets are gone already.
void forget_window(std::string_view label);

// The view of some window of the table, or null when there is none.
WebKitWebView* any_page_view();

// Runs fn with the window on the UI thread and hands back its answer; false when the window does
// not exist (or its widgets are gone) or the UI thread does not run.
template<typename Fn>
bool with_window(std::string_view label, Fn fn)
{
    return ask_ui_thread<bool>([label = std::string(label), fn = std::move(fn)]() mutable {
               PageWindow* window = find_window(label);
               if (window == nullptr || window->window == nullptr)
                   return false;
               return fn(*window);
           })
        .value_or(false);
}

}  // namespace qw::platform
