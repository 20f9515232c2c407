#include "platform/linux/pages/title_bar_gtk.h"

#include <string>

namespace qw::platform {

namespace {

// Text and icon of a dark title bar, with and without the focus.
constexpr const char* DARK_TEXT = "#F5F5F7";
constexpr const char* DARK_TEXT_UNFOCUSED = "#8E8E93";
// The line under a dark title bar, and the close button under the pointer and pressed.
constexpr const char* DARK_LINE = "rgba(255,255,255,0.07)";
constexpr const char* DARK_HOVER = "rgba(255,255,255,0.10)";
constexpr const char* DARK_PRESSED = "rgba(255,255,255,0.18)";

std::string css_colour(const GdkRGBA& colour)
{
    // The toolkit writes the colour the same in every locale.
    char* text = gdk_rgba_to_string(&colour);
    std::string css = text;
    g_free(text);
    return css;
}

std::string title_bar_css(const TitleBarLook& look)
{
    std::string css;
    // Where no compositor draws the toolkit's shadow, the toolkit frames the window with a
    // light border of its own, wide enough to grab for resizing: a window of fixed size needs
    // no grip, and the light frame would ring a dark window.
    css += ".solid-csd decoration{padding:0;border-width:0;box-shadow:none;}";
    std::string bar;
    if (look.background)
        bar += "background:" + css_colour(*look.background) + ";box-shadow:none;";
    if (look.dark)
        bar += std::string("color:") + DARK_TEXT + ";border-color:" + DARK_LINE + ";";
    if (!bar.empty())
        css += "headerbar,headerbar:backdrop{" + bar + "}";
    if (look.dark) {
        css += std::string("headerbar:backdrop{color:") + DARK_TEXT_UNFOCUSED + ";}";
        css += "button.titlebutton,button.titlebutton:backdrop{color:inherit;background:none;border-color:transparent;"
               "box-shadow:none;text-shadow:none;-gtk-icon-shadow:none;}";
        css += std::string("button.titlebutton:hover{background:") + DARK_HOVER + ";}";
        css += std::string("button.titlebutton:active{background:") + DARK_PRESSED + ";}";
    }
    return css;
}

// The rules of a provider added to a widget's own style context match that widget alone: the
// look stays with this title bar, never reaching other windows or menus.
void style(GtkWidget* widget, GtkCssProvider* provider)
{
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

void add_title_bar(GtkWindow* window, const char* title, const TitleBarLook& look)
{
    GtkWidget* bar = gtk_header_bar_new();
    // The window takes its own title (what taskbars show) from the bar's; the label shows it.
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title);
    GtkWidget* label = gtk_label_new(title);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "title");
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), label);

    // The bar's own window buttons follow the desktop's button layout and are made anew
    // whenever it changes; this button is the bar's only one, whatever the desktop prefers.
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), FALSE);
    GtkWidget* close = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    gtk_style_context_add_class(gtk_widget_get_style_context(close), "titlebutton");
    gtk_style_context_add_class(gtk_widget_get_style_context(close), "close");
    gtk_widget_set_valign(close, GTK_ALIGN_CENTER);
    // The keyboard stays with the page, as it does with a window manager's close button.
    gtk_widget_set_can_focus(close, FALSE);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), window);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), close);

    GtkCssProvider* provider = gtk_css_provider_new();
    const std::string css = title_bar_css(look);
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    for (GtkWidget* widget : {GTK_WIDGET(window), bar, label, close})
        style(widget, provider);
    g_object_unref(provider);

    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(window, bar);
}

}  // namespace qw::platform
