/*
 * Finds this process's realized toplevel window by role and measures it in the toolkit's own
 * terms. window_layout picks the window with toplevel_with_role and places the window and its
 * single child with place_in. When a drawable title bar is set, it then walks that bar with
 * each_descendant to collect button rectangles and label texts. Every rectangle is translated into
 * the toplevel's coordinates, so all of them share one origin.
 */
#include "window_layout.h"

#include <gtk/gtk.h>

#include <functional>

namespace qw::test {

namespace {

// Returns the first toplevel whose role equals the given one and that is realized; windows with no
// role or not yet realized are passed over. Only the list is freed: the windows stay owned by the
// toolkit.
GtkWindow* toplevel_with_role(const std::string& role)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        const char* own = gtk_window_get_role(window);
        if (own != nullptr && role == own && gtk_widget_get_realized(GTK_WIDGET(window)))
            found = window;
    }
    g_list_free(toplevels);
    return found;
}

// The widget's origin is translated into the toplevel's coordinates, so the toplevel placed in
// itself lies at 0,0. The size is the widget's allocation.
Rect place_in(GtkWidget* widget, GtkWidget* toplevel)
{
    Rect rect;
    gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &rect.x, &rect.y);
    rect.width = gtk_widget_get_allocated_width(widget);
    rect.height = gtk_widget_get_allocated_height(widget);
    return rect;
}

// Every widget below this one, the toolkit's own inner children included.
void each_descendant(GtkWidget* widget, const std::function<bool(GtkWidget*)>& visit)
{
    if (!GTK_IS_CONTAINER(widget))
        return;
    struct Walk {
        const std::function<bool(GtkWidget*)>* visit;
    } walk{&visit};
    // The lambda captures nothing, so it can serve as the C callback, and the visitor reaches it
    // through the data pointer. When the visitor returns false, that child's subtree is skipped.
    gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) {
        const auto* walk = static_cast<Walk*>(data);
        if ((*walk->visit)(child))
            each_descendant(child, *walk->visit);
    }, &walk);
}

}  // namespace

std::optional<WindowLayout> window_layout(const std::string& role)
{
    GtkWindow* window = toplevel_with_role(role);
    if (window == nullptr)
        return std::nullopt;
    GtkWidget* toplevel = GTK_WIDGET(window);
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    if (content == nullptr)
        return std::nullopt;
    WindowLayout layout;
    layout.window = place_in(toplevel, toplevel);
    layout.content = place_in(content, toplevel);
    GtkWidget* bar = gtk_window_get_titlebar(window);
    // Without a title bar, or with a hidden one, the layout has no title_bar, and its buttons and
    // title_texts stay empty.
    if (bar == nullptr || !gtk_widget_is_drawable(bar))
        return layout;
    layout.title_bar = place_in(bar, toplevel);
    // A button is recorded and not entered, so labels inside buttons never reach title_texts.
    // Undrawable widgets prune their whole subtree.
    each_descendant(bar, [&](GtkWidget* child) {
        if (!gtk_widget_is_drawable(child))
            return false;
        if (GTK_IS_BUTTON(child)) {
            layout.buttons.push_back(place_in(child, toplevel));
            return false;
        }
        if (GTK_IS_LABEL(child))
            layout.title_texts.emplace_back(gtk_label_get_text(GTK_LABEL(child)));
        return true;
    });
    return layout;
}

}  // namespace qw::test
