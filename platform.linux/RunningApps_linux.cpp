/*
 * Lists processes by scanning /proc for numeric entries and reading each exe link. It also finds
 * an X11 top-level window whose _NET_WM_PID matches a pid and brings it forward.
 * activateProcessWindow opens its own connection and collects windows from the client list or the
 * root's children. It then asks the window manager to activate the match, or raises and focuses it
 * directly.
 */
#include "RunningApps_linux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace LinuxHost {

void forEachRunningProcess(const std::function<bool(int32_t, const std::string&)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names count: "123" parses to 123 with end on the terminator, while "." or
    // "self" give 0 and are skipped.
    if (pid <= 0 || end == nullptr || *end != '\0') continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    // readlink adds no terminator, so the returned length builds the string. A failure, such as
    // another user's process or a kernel thread, skips the entry.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    if (visit(static_cast<int32_t>(pid), std::string(target, static_cast<size_t>(length)))) return;
  }
}

namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// Ignores X protocol errors (a window that vanished while we look at it).
int _ignoreXError(Display*, XErrorEvent*) { return 0; }

bool _windowPid(Display* display, Window window, Atom pidAtom, long& pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for one 32-bit CARDINAL item; Xlib returns format-32 data as an array of long, hence the
  // long read below.
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success)
    return false;
  const bool found = data != nullptr && count == 1 && format == 32;
  if (found) pid = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return found;
}

// Top-level windows: the window manager's client list, else the root's children.
std::vector<Window> _topLevelWindows(Display* display, Window root, bool& managed) {
  std::vector<Window> windows;
  const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
  managed = false;
  if (clientList != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, clientList, 0, 65536, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* list = reinterpret_cast<Window*>(data);
      windows.assign(list, list + count);
      managed = true;
    }
    if (data != nullptr) XFree(data);
  }
  if (!managed) {
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
      XFree(children);
    }
  }
  return windows;
}

}  // namespace

bool activateProcessWindow(int32_t pid) {
  const char* name = ::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  DisplayPtr display(XOpenDisplay(name), XCloseDisplay);
  if (!display) return false;
  // a window may vanish while we look at it; the handler is process-wide, so
  // the previous one comes back before we return
  struct ErrorHandlerScope {
    // Declared after the display, so this is destroyed first and the previous handler is back
    // before XCloseDisplay runs.
    XErrorHandler previous = XSetErrorHandler(_ignoreXError);
    ~ErrorHandlerScope() { XSetErrorHandler(previous); }
  } errorScope;

  const Window root = DefaultRootWindow(display.get());
  const Atom pidAtom = XInternAtom(display.get(), "_NET_WM_PID", True);
  // With only_if_exists True this is None when no client ever set _NET_WM_PID, so no window could
  // match.
  if (pidAtom == None) return false;

  bool managed = false;
  for (Window window : _topLevelWindows(display.get(), root, managed)) {
    long windowPid = 0;
    if (!_windowPid(display.get(), window, pidAtom, windowPid) || windowPid != pid) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display.get(), window, &attributes)) continue;
    // The root's children include unmapped windows, so without a window manager only viewable ones
    // are taken.
    if (!managed && attributes.map_state != IsViewable) continue;

    // A _NET_ACTIVE_WINDOW client message sent to the root with the substructure masks reaches the
    // window manager; XMapRaised also maps the window if it is unmapped.
    if (managed) {
      XEvent event = {};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // request from a pager-like tool
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &event);
      XMapRaised(display.get(), window);
    } else {
      XRaiseWindow(display.get(), window);
      XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
    }
    // Sends the requests and waits, so errors they cause arrive while the ignoring handler is
    // still installed.
    XSync(display.get(), False);
    return true;
  }
  return false;
}

}  // namespace LinuxHost
