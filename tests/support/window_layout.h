// What the toolkit knows of this process's own windows, for tests that run the shell in the test
// program: where a window's content lies inside its X window (below a title bar the toolkit
// draws, inside the shadow it draws under some compositors) and what that title bar holds.
// Call on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qw::test {

// A rectangle in pixels, relative to the top left corner of the window's X window.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

struct WindowLayout {
    Rect window;                         // the X window itself, as the toolkit last saw it
    Rect content;                        // the window's child: the page's web view
    std::optional<Rect> title_bar;       // a title bar drawn by the toolkit, when there is one
    std::vector<std::string> title_texts;  // the texts shown in it, outside its buttons
    std::vector<Rect> buttons;           // every button shown in it
};

// The toplevel window with this role; nullopt when this process has none that is realized.
std::optional<WindowLayout> window_layout(const std::string& role);

}  // namespace qw::test
