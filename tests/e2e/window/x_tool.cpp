// Looks at and acts on the X display the window test runs: takes a
// screenshot, counts the top-level windows of a title, closes them as a
// window manager would (WM_DELETE_WINDOW).
//   x_tool shot FILE.png | x_tool count TITLE | x_tool close TITLE | x_tool click X,Y

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns _NET_WM_NAME read as UTF8_STRING, up to 1024 32-bit units. If that is missing it falls
// back to XFetchName's name. The result is empty when neither exists.
std::string title_of(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Only direct children of the root window are looked at. A child must be viewable and match the
// title exactly to be counted.
std::vector<Window> shown_windows(Display* d, const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::vector<Window> found;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            title_of(d, children[i]) == title)
            found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

// Copies the whole root window into a pixbuf and saves it as PNG, returning 1 if either step
// fails.
int shot(const char* file) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!pixels || !gdk_pixbuf_save(pixels, file, "png", nullptr, nullptr)) return 1;
    g_object_unref(pixels);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every command takes exactly one argument. A wrong count prints the usage and exits with 2.
    if (argc != 3) {
        std::fprintf(stderr, "usage: x_tool shot FILE | count TITLE | close TITLE | click X,Y\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "shot") {
        // GDK is started only for "shot". The other commands speak to the display through Xlib
        // alone.
        if (!gdk_init_check(&argc, &argv)) return 1;
        return shot(argv[2]);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    if (command == "click") {
        // A person's click, as far as the window can tell.
        int x = 0, y = 0;
        // Coordinates must be two integers with a comma between them. Anything else exits with 2.
        if (std::sscanf(argv[2], "%d,%d", &x, &y) != 2) return 2;
        // XTEST moves the pointer on the current screen (-1), presses button 1, then releases it
        // 50 ms later.
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, 50);
        XFlush(d);
        XCloseDisplay(d);
        return 0;
    }
    auto windows = shown_windows(d, argv[2]);
    if (command == "count") {
        std::printf("%zu\n", windows.size());
    } else if (command == "close") {
        Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
        for (Window w : windows) {
            XEvent e;
            std::memset(&e, 0, sizeof e);
            // A WM_PROTOCOLS client message, format 32, with WM_DELETE_WINDOW in the first slot
            // asks the window to close. With no event mask it goes to the window's owner.
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(del);
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &e);
        }
        // The events are flushed so they reach the server before the display is closed.
        XFlush(d);
    }
    XCloseDisplay(d);
    return 0;
}
