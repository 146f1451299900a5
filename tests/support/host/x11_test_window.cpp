// A stand-in game client for the GUI tests: maps one top-level X11 window whose
// _NET_WM_PID is this process and reports on standard output what happens to
// it, one line per event:
//   "window 0x<id>"  the window is mapped
//   "focus-in"       it received the input focus
//   "raised"         it was restacked to the top of the screen's windows
// Copied into an app loader bundle as Contents/MacOS/Korrin, it is the running
// game the launcher must find by /proc/<pid>/exe and bring to the front.
//
// usage: x11_test_window [TITLE]   (runs until killed; status 1 without a display)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Whether `window` is the last (topmost) child of the root window.
bool _isTopmost(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return false;
  const bool top = children != nullptr && count > 0 && children[count - 1] == window;
  if (children != nullptr) XFree(children);
  return top;
}

void _say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "Korrin";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_test_window: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 20, 20, 240, 160, 0,
                          BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, title);
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, window, StructureNotifyMask | FocusChangeMask);
  XMapWindow(display, window);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify: {
        char line[64];
        std::snprintf(line, sizeof(line), "window 0x%lx", static_cast<unsigned long>(window));
        _say(line);
        break;
      }
      case FocusIn:
        _say("focus-in");
        break;
      case ConfigureNotify:
        if (_isTopmost(display, window)) _say("raised");
        break;
      default:
        break;
    }
  }
}
