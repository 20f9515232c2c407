/*
 * Runs a private X desktop for tests and answers questions about it through Xlib. Desktop starts
 * Xvfb and opens its own connection. It then starts openbox, xcompmgr and trayer in that order,
 * polling with eventually until each is ready, and records the first failure in error_ instead of
 * throwing. Window queries walk the tree from the root under IgnoredErrors, which installs a
 * do-nothing error handler for the length of a query; pointer and key input is sent by running
 * xdotool as a child. KeyboardGrabWatch and MapWatch each open a second connection, so their event
 * queues hold only the notices they selected, drained by read_events_so_far.
 */
#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace qw::test {

namespace {


// The header keeps every connection as void*; this turns it back into the Display* that Xlib calls
// need.
Display* dpy(void* connection)
{
    return static_cast<Display*>(connection);
}

std::optional<std::string> text_property(Display* display, Window window, const char* name)
{
    // With only_if_exists set, an atom nobody has interned comes back None; then no window can
    // carry the property and there is nothing to read.
    Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Asks for at most 1024 32-bit units of the property, of any type; a longer value is cut off
    // there.
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr)
        return std::nullopt;
    // count is the number of items read, which for an 8-bit text property is its byte length; the
    // text is copied before Xlib's buffer is freed.
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
}

void walk(Display* display, Window window, const std::function<void(Window)>& visit)
{
    // Visits a window before its children, so the root comes first and the walk goes depth-first
    // in the order XQueryTree lists children.
    visit(window);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window that went away after its parent listed it fails here, and its subtree is skipped.
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i)
        walk(display, children[i], visit);
    if (children != nullptr)
        XFree(children);
}

// Errors about windows that vanished between two requests are expected here. The handler is
// process-wide (GTK has its own in a test that runs windows), so it is only ours while we ask.
int ignore_errors(Display*, XErrorEvent*)
{
    // Returning lets Xlib carry on after a failed request; the caller sees only the failed call's
    // own result.
    return 0;
}

class IgnoredErrors {
public:
    explicit IgnoredErrors(Display* display) : display_(display), previous_(XSetErrorHandler(ignore_errors)) {}
    ~IgnoredErrors()
    {
        // The sync comes before the old handler is restored: errors from requests made under the
        // guard may still be in flight, and they must arrive while ignore_errors is installed, not
        // under the previous handler.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoredErrors(const IgnoredErrors&) = delete;
    IgnoredErrors& operator=(const IgnoredErrors&) = delete;

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

// Hands every event the server has sent the connection so far to the reader.
template<typename Reader>
void read_events_so_far(Display* display, Reader reader)
{
    // The round trip makes sure every event caused by requests made so far is in the queue before
    // XPending counts it.
    XSync(display, False);
    // XPending does not block, so the loop ends as soon as the queue is empty instead of waiting
    // for new events.
    while (XPending(display) > 0) {
        XEvent event{};
        XNextEvent(display, &event);
        reader(event);
    }
}

}  // namespace

// Each step needs the one before it, so a failure sets error_ and returns at once, leaving later
// members null; ok() then reports false and the destructor copes with whatever did start.
Desktop::Desktop(DesktopOptions options) : options_(std::move(options))
{
    x_ = std::make_unique<XServer>(options_.screen);
    if (!x_->ok()) {
        error_ = "Xvfb: " + x_->error();
        return;
    }
    // The desktop's own connection, used by every query below; children reach the display through
    // child_options instead.
    connection_ = XOpenDisplay(x_->display().c_str());
    if (connection_ == nullptr) {
        error_ = "cannot open " + x_->display();
        return;
    }
    if (options_.window_manager) {
        window_manager_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, child_options());
        // openbox announces itself with _NET_SUPPORTING_WM_CHECK on the root window early on, and
        // publishes its client list once it has taken over the windows already there; a window
        // mapped in between may stay unmanaged (a tray whose strip is then never reserved).
        if (!eventually([&] {
                Display* display = dpy(connection_);
                return text_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK").has_value() &&
                       text_property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST").has_value();
            })) {
            error_ = "openbox did not start: " + window_manager_->stderr_text();
            return;
        }
    }
    if (options_.compositor)
        compositor_ = std::make_unique<Child>(std::vector<std::string>{"xcompmgr", "-n"}, child_options());
    // start_tray is only tried when an edge is set; its failure message includes the work area,
    // which shows whether the window manager ever reserved the strip.
    if (options_.tray_edge && !start_tray()) {
        const auto area = work_area();
        error_ = "trayer did not start (work area " +
                 (area ? std::to_string(area->x) + "," + std::to_string(area->y) + " " + std::to_string(area->width) +
                             "x" + std::to_string(area->height)
                       : std::string("unknown")) +
                 "): " + (tray_ ? tray_->stderr_text() : std::string());
    }
}

Desktop::~Desktop()
{
    // Stops the children in the reverse of their start order, tray first; the connection is closed
    // next and the X server goes last.
    for (auto* child : {&tray_, &compositor_, &window_manager_}) {
        if (*child) {
            (*child)->stop();
            child->reset();
        }
    }
    if (connection_ != nullptr)
        XCloseDisplay(dpy(connection_));
    x_.reset();
}

void Desktop::end_x_server()
{
    // Closed first: closing a connection to a server that is gone would end this process.
    if (connection_ != nullptr)
        XCloseDisplay(dpy(connection_));
    // Nulling the connection keeps the destructor from closing it a second time.
    connection_ = nullptr;
    // Only the signal is sent here; x_ still owns the XServer object, and the destructor resets
    // it.
    if (x_ && x_->pid() > 0)
        ::kill(x_->pid(), SIGTERM);
}

Child::Options Desktop::child_options() const
{
    Child::Options options;
    // Each child gets the desktop's private home and XDG folders plus the X server's environment,
    // which names the display.
    options.env = home_environment(home_.path());
    options.env.merge(x_->env());
    return options;
}

bool Desktop::start_tray()
{
    // With no edge set this falls back to bottom, as tray_along_side does, so the two always
    // agree.
    const std::string edge = options_.tray_edge.value_or("bottom");
    const bool vertical = tray_along_side();
    // Along a side the strip is aligned to the bottom; along the top or bottom it is aligned to
    // the right, which tray_icon relies on when it checks that the strip ends at the screen's
    // right edge.
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", edge, "--align", vertical ? "bottom" : "right", "--widthtype",
                                 "request", "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true",
                                 "--transparent", "false", "--tint", "0x202020"},
        child_options());
    // Ready once it owns the system-tray selection and, under a window manager, once the work
    // area leaves out the tray's strip (the manager applies the strut a little later).
    Display* display = dpy(connection_);
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const int screen_height = DisplayHeight(display, DefaultScreen(display));
    // Polled until ready. Example: on a 1920x1080 screen with a bottom tray, a work area 1048 high
    // passes, while a height of 1080 means the strut is not applied yet.
    return eventually([&] {
        // Interned with only_if_exists False, so the atom exists before trayer claims it and the
        // owner check can be polled from the start.
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        if (XGetSelectionOwner(display, selection) == None)
            return false;
        // Without a window manager nobody publishes a work area, so owning the selection is
        // enough.
        if (!window_manager_)
            return true;
        const auto area = work_area();
        return area && (vertical ? area->width < screen_width : area->height < screen_height);
    });
}

void Desktop::stop_tray()
{
    if (!tray_)
        return;
    // SIGKILL and wait reap trayer at once, without giving it a chance to give up the selection
    // itself.
    tray_->signal(SIGKILL);
    tray_->wait();
    tray_.reset();
    (void)eventually([&] {
        const Atom selection = XInternAtom(dpy(connection_), "_NET_SYSTEM_TRAY_S0", False);
        return XGetSelectionOwner(dpy(connection_), selection) == None;
    });
}

std::vector<unsigned long> Desktop::windows_with_role(const std::string& role) const
{
    std::vector<unsigned long> found;
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    walk(display, DefaultRootWindow(display), [&](Window window) {
        auto value = text_property(display, window, "WM_WINDOW_ROLE");
        if (value && *value == role)
            found.push_back(window);
    });
    return found;
}

std::vector<unsigned long> Desktop::windows_with_class(const std::string& class_name,
                                                       const std::optional<std::string>& class_kind) const
{
    std::vector<unsigned long> found;
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    walk(display, DefaultRootWindow(display), [&](Window window) {
        // XGetClassHint fails on windows without WM_CLASS; when it succeeds, both strings are
        // Xlib's to free.
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint))
            return;
        // The name must match; the class is compared only when class_kind is given, so ("panel",
        // "trayer") needs both while a single argument matches any class.
        if (hint.res_name != nullptr && class_name == hint.res_name &&
            (!class_kind || (hint.res_class != nullptr && *class_kind == hint.res_class)))
            found.push_back(window);
        XFree(hint.res_name);
        XFree(hint.res_class);
    });
    return found;
}

std::vector<unsigned long> Desktop::windows_with_type(const std::string& type) const
{
    std::vector<unsigned long> found;
    Display* display = dpy(connection_);
    const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", True);
    const Atom wanted = XInternAtom(display, type.c_str(), True);
    // If either atom was never interned, no window can hold the type, and the walk is skipped.
    if (property == None || wanted == None)
        return found;
    IgnoredErrors guard(display);
    walk(display, DefaultRootWindow(display), [&](Window window) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Reads up to 16 atoms of the window's type list; a window that lists the type later than
        // that is not found.
        if (XGetWindowProperty(display, window, property, 0, 16, False, XA_ATOM, &actual, &format, &count, &after,
                               &data) != Success ||
            data == nullptr)
            return;
        const auto* types = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            // The break adds a window at most once, even if its list repeats the type.
            if (types[i] == wanted) {
                found.push_back(window);
                break;
            }
        }
        XFree(data);
    });
    return found;
}

std::optional<WindowGeometry> Desktop::geometry(unsigned long window) const
{
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    XWindowAttributes attributes{};
    // A window that no longer exists yields nullopt here instead of a geometry.
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translating the window's own origin gives the root position of its inside through any
    // parents; the attributes' width and height exclude the border too.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return WindowGeometry{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
}

std::optional<std::pair<int, int>> Desktop::minimum_size(unsigned long window) const
{
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    XSizeHints hints{};
    long supplied = 0;
    // Hints without PMinSize say nothing about a minimum, so they count as absent rather than as 0
    // by 0.
    if (!XGetWMNormalHints(display, window, &hints, &supplied) || !(hints.flags & PMinSize))
        return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
}

std::optional<WindowGeometry> Desktop::role_geometry(const std::string& role) const
{
    // When several windows share the role, only the first one in walk order is used.
    const auto windows = windows_with_role(role);
    if (windows.empty())
        return std::nullopt;
    return geometry(windows.front());
}

unsigned long Desktop::focused_window() const
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(connection_), &focus, &revert);
    return focus;
}

bool Desktop::has_focus(unsigned long window) const
{
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    Window current = focused_window();
    // Climbs from the focused window towards the root, because a toolkit may focus a child of the
    // window the test knows. None (0) and PointerRoot are not windows, so they end the climb.
    while (current != 0 && current != PointerRoot) {
        if (current == window)
            return true;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return false;
        if (children != nullptr)
            XFree(children);
        // A window whose parent is the root is top-level; reaching one without a match means the
        // focus is elsewhere.
        if (parent == root)
            return false;
        current = parent;
    }
    return false;
}

unsigned long Desktop::active_window() const
{
    Display* display = dpy(connection_);
    const Atom atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (atom == None)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Only the first item is read, typed WINDOW; Xlib returns 32-bit items as C longs, which is
    // why the data is read as unsigned long.
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr)
        return 0;
    // An empty property (count 0) means no active window and is reported as 0.
    const unsigned long window = count == 1 ? *reinterpret_cast<unsigned long*>(data) : 0;
    XFree(data);
    return window;
}

std::string Desktop::focus_report() const
{
    Display* display = dpy(connection_);
    // A client that grabs the keyboard makes a second grab fail: then keys go to it, not to the
    // window manager's bindings.
    const int grab = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                                   CurrentTime);
    // When the probe grab succeeds, it is released at once; the sync makes the release reach the
    // server before the report is built.
    if (grab == GrabSuccess)
        XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    // 160 bytes hold the message with both ids in hex; snprintf truncates anything longer.
    char text[160];
    std::snprintf(text, sizeof text, "keyboard focus 0x%lx, active window 0x%lx, keyboard %s", focused_window(),
                  active_window(), grab == AlreadyGrabbed ? "grabbed by a client" : "not grabbed");
    return text;
}

std::optional<WindowGeometry> Desktop::tray_strip() const
{
    // Trayer's strip is found by its WM_CLASS: name panel, class trayer.
    const auto strips = windows_with_class("panel", "trayer");
    if (strips.empty())
        return std::nullopt;
    return geometry(strips.front());
}

bool Desktop::tray_along_side() const
{
    const std::string edge = options_.tray_edge.value_or("bottom");
    return edge == "left" || edge == "right";
}

std::optional<WindowGeometry> Desktop::tray_icon(const std::string& class_name) const
{
    Display* display = dpy(connection_);
    const int screen_width = DisplayWidth(display, DefaultScreen(display));
    const bool vertical = tray_along_side();
    std::optional<WindowGeometry> found;
    (void)eventually([&] {
        // Along a top or bottom edge the tray grows by the icon's width and then moves to stay at
        // the right end: the icon has its place once the strip is back there and holds the icon
        // whole. Along a side it grows downwards from the top and does not move.
        const auto strip = tray_strip();
        // Example: on a 1920-wide screen, a bottom strip at x 1850 and 70 wide ends at 1920 and
        // passes; one at 1880 that has grown to 70 ends at 1950, and the poll runs again.
        if (!strip || !strip->viewable || (!vertical && strip->x + strip->width != screen_width))
            return false;
        for (unsigned long window : windows_with_class(class_name)) {
            const auto placed = geometry(window);
            const auto asked = minimum_size(window);
            // An icon counts when it is viewable and larger than 1 by 1, has minimum-size hints,
            // is at least its minimum width and at most its minimum height, and lies wholly inside
            // the strip; the first such icon is kept.
            if (placed && placed->viewable && placed->width > 1 && placed->height > 1 && asked &&
                placed->width >= asked->first && asked->second >= placed->height && placed->x >= strip->x &&
                placed->y >= strip->y && placed->x + placed->width <= strip->x + strip->width &&
                placed->y + placed->height <= strip->y + strip->height) {
                found = placed;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool Desktop::popup_menu_shown() const
{
    for (unsigned long menu : windows_with_type("_NET_WM_WINDOW_TYPE_POPUP_MENU")) {
        const auto placed = geometry(menu);
        // A window 1 pixel wide or high does not count as a shown menu.
        if (placed && placed->viewable && placed->width > 1 && placed->height > 1)
            return true;
    }
    return false;
}

KeyboardGrabWatch::KeyboardGrabWatch(const std::string& display, unsigned long window)
    : connection_(XOpenDisplay(display.c_str()))
    , window_(window)
{
    // If the display cannot be opened, the watch stays inert and grabbed() always answers false.
    if (connection_ == nullptr)
        return;
    IgnoredErrors guard(dpy(connection_));
    // The focus events are selected on the watch's own connection; each client's event selection
    // is its own, so the window's program is unaffected.
    XSelectInput(dpy(connection_), window_, FocusChangeMask);
}

KeyboardGrabWatch::~KeyboardGrabWatch()
{
    if (connection_ != nullptr)
        XCloseDisplay(dpy(connection_));
}

bool KeyboardGrabWatch::grabbed()
{
    if (connection_ == nullptr)
        return false;
    read_events_so_far(dpy(connection_), [this](const XEvent& event) {
        // FocusOut in grab mode sets the flag and FocusIn on ungrab clears it, so the latest such
        // event decides. The flag persists between calls because each call drains the queue.
        if (event.type == FocusOut && event.xfocus.window == window_ && event.xfocus.mode == NotifyGrab)
            grabbed_ = true;
        else if (event.type == FocusIn && event.xfocus.window == window_ && event.xfocus.mode == NotifyUngrab)
            grabbed_ = false;
    });
    return grabbed_;
}

std::unique_ptr<KeyboardGrabWatch> Desktop::watch_keyboard_grab(unsigned long window) const
{
    // The watch opens its own connection to this display; make it before the action it should
    // observe.
    return std::make_unique<KeyboardGrabWatch>(display(), window);
}

MapWatch::MapWatch(const std::string& display, unsigned long window)
    : connection_(XOpenDisplay(display.c_str()))
    , window_(window)
{
    if (connection_ == nullptr)
        return;
    Display* x = dpy(connection_);
    IgnoredErrors guard(x);
    XSelectInput(x, window_, StructureNotifyMask);
    // The withdrawal notice goes to the root window for the window manager; any client that
    // follows the root's children gets it too.
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    // The sync puts both selections in effect before the constructor returns, so nothing that
    // happens afterwards is missed.
    XSync(x, False);
}

MapWatch::~MapWatch()
{
    if (connection_ != nullptr)
        XCloseDisplay(dpy(connection_));
}

std::vector<MapWatch::Event> MapWatch::events()
{
    if (connection_ == nullptr)
        return events_;
    read_events_so_far(dpy(connection_), [this](const XEvent& event) {
        // Requiring event == window_ keeps the copy that reaches the root through
        // SubstructureNotify from being counted twice for a top-level window.
        if (event.type == MapNotify && event.xmap.window == window_ && event.xmap.event == window_)
            events_.push_back(Event::Mapped);
        else if (event.type == UnmapNotify && event.xunmap.window == window_ && event.xunmap.send_event)
            events_.push_back(Event::Withdrawn);
        else if (event.type == UnmapNotify && event.xunmap.window == window_ && event.xunmap.event == window_)
            events_.push_back(Event::Unmapped);
    });
    // events_ keeps everything since construction, and each call appends what arrived after the
    // last one.
    return events_;
}

// Example: {Mapped, Unmapped} gives "mapped, unmapped", and an empty list gives "nothing".
std::string MapWatch::names(const std::vector<Event>& events)
{
    std::string text;
    for (Event event : events) {
        if (!text.empty())
            text += ", ";
        text += event == Event::Mapped ? "mapped" : event == Event::Unmapped ? "unmapped" : "withdrawn";
    }
    return text.empty() ? "nothing" : text;
}

std::unique_ptr<MapWatch> Desktop::watch_mapping(unsigned long window) const
{
    return std::make_unique<MapWatch>(display(), window);
}

std::optional<WindowGeometry> Desktop::work_area() const
{
    Display* display = dpy(connection_);
    Atom atom = XInternAtom(display, "_NET_WORKAREA", True);
    if (atom == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads the first four CARDINALs, the first desktop's area, as x, y, width and height; fewer
    // than four count as no area.
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr || count < 4) {
        if (data != nullptr)
            XFree(data);
        return std::nullopt;
    }
    // Xlib returns format-32 items as C longs, so they are read as long and narrowed to int.
    const auto* values = reinterpret_cast<long*>(data);
    WindowGeometry area{int(values[0]), int(values[1]), int(values[2]), int(values[3]), true};
    XFree(data);
    return area;
}

std::optional<std::uint32_t> Desktop::pixel(int x, int y) const
{
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    // Under the guard, a read that falls outside the screen gives a null image instead of reaching
    // the default handler.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return std::nullopt;
    // The mask keeps the low 24 bits, the red, green and blue bytes on a 24-bit screen: 0xFF202020
    // reads as 0x202020.
    const auto value = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return value;
}

std::vector<std::uint32_t> Desktop::pixels(const WindowGeometry& area) const
{
    Display* display = dpy(connection_);
    IgnoredErrors guard(display);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};
    std::vector<std::uint32_t> colours;
    // Stored row by row: the colour at (x, y) of the area is at index y * width + x.
    colours.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x)
            colours.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return colours;
}

bool Desktop::screenshot(const std::string& path) const
{
    // Runs ImageMagick's import on the root window and waits for it to finish.
    Child shot({"import", "-window", "root", path}, child_options());
    const auto code = shot.wait();
    return code && *code == 0;
}

bool Desktop::xdotool(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Child tool(argv, child_options());
    const auto code = tool.wait();
    // True only when wait yields an exit code and that code is 0.
    return code && *code == 0;
}

bool Desktop::stop_key_repeat() const
{
    Display* display = dpy(connection_);
    XAutoRepeatOff(display);
    XKeyboardState state{};
    XGetKeyboardControl(display, &state);  // a round trip: the change is in effect on return
    return state.global_auto_repeat == AutoRepeatModeOff;
}

bool Desktop::tap_keys(const std::vector<std::string>& keys, std::chrono::milliseconds delay) const
{
    // Auto-repeat goes off first, so a key held past the repeat delay on a busy machine still
    // sends one press.
    if (!stop_key_repeat())
        return false;
    // Example: {"Down", "Return"} with 100 ms runs xdotool key --delay 100 Down Return.
    std::vector<std::string> arguments{"key", "--delay", std::to_string(delay.count())};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    return xdotool(arguments);
}

std::vector<std::string> Desktop::move_pointer(int x, int y) const
{
    // "mousemove --sync" waits for a motion that never comes when the pointer is there already.
    Display* display = dpy(connection_);
    Window root = 0;
    Window child = 0;
    int pointer_x = -1;
    int pointer_y = -1;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &pointer_x, &pointer_y, &window_x, &window_y, &mask);
    // Only an exact match counts; the empty list then lets callers chain straight to the click or
    // press.
    if (pointer_x == x && pointer_y == y)
        return {};
    return {"mousemove", "--sync", std::to_string(x), std::to_string(y)};
}

bool Desktop::click(int x, int y, int button) const
{
    std::vector<std::string> arguments = move_pointer(x, y);
    // Example: with the pointer elsewhere, a click at (10, 20) runs xdotool mousemove --sync 10 20
    // click 1 in one process.
    arguments.insert(arguments.end(), {"click", std::to_string(button)});
    return xdotool(arguments);
}

bool Desktop::press(int x, int y, int button) const
{
    std::vector<std::string> arguments = move_pointer(x, y);
    arguments.insert(arguments.end(), {"mousedown", std::to_string(button)});
    return xdotool(arguments);
}

bool Desktop::release(int button) const
{
    return xdotool({"mouseup", std::to_string(button)});
}

bool Desktop::click_twice(int x, int y, std::chrono::milliseconds pause) const
{
    std::vector<std::string> arguments = move_pointer(x, y);
    // The pause goes to xdotool's sleep in seconds: 250 ms becomes 0.250000.
    arguments.insert(arguments.end(), {"click", "1", "sleep", std::to_string(pause.count() / 1000.0), "click", "1"});
    return xdotool(arguments);
}

bool Desktop::drag(int from_x, int from_y, int to_x, int to_y, const std::function<bool()>& arrived) const
{
    const auto move = [this](int x, int y) {
        const std::vector<std::string> arguments = move_pointer(x, y);
        // An empty list means the pointer is already there; that counts as a successful move
        // without running xdotool.
        return arguments.empty() || xdotool(arguments);
    };
    if (!press(from_x, from_y))
        return false;
    // Away from the press in steps, past any toolkit's drag threshold.
    constexpr int STEPS = 4;
    bool moved = true;
    for (int step = 1; step <= STEPS && moved; ++step)
        moved = move(from_x + (to_x - from_x) * step / STEPS, from_y + (to_y - from_y) * step / STEPS);
    // Each poll moves one pixel below the target and back, so fresh motion keeps arriving until
    // arrived() holds or eventually gives up.
    const bool there = moved && eventually([&] { return move(to_x, to_y + 1) && move(to_x, to_y) && arrived(); });
    // The button is released whatever happened, so a failed drag does not leave it held for the
    // next test.
    const bool released = release();
    return there && released;
}

}  // namespace qw::test
