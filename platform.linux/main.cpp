// ZIB.launcher: with the single argument "--self-check" exits with 0 at once
// (an updating launcher checks a new package with it). Otherwise picks its host (the GTK window
// when a display exists, the terminal otherwise, or as ZIB_HOST=gtk|headless says) and runs one
// launcher process on it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CMainProcess_Linux.h"
#include "GtkFrontEnd.h"
#include "HeadlessFrontEnd.h"

namespace {

bool _wantsWindow() {
  const char* host = std::getenv("ZIB_HOST");
  if (host != nullptr && std::strcmp(host, "headless") == 0) return false;
  if (host != nullptr && std::strcmp(host, "gtk") == 0) return true;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

int _runOn(LinuxHost::HostFrontEnd& frontEnd, std::vector<std::string> args) {
  LinuxHost::CMainProcess_Linux mainProcess(frontEnd, std::move(args));
  return mainProcess.runLauncherProcess();
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by an updating launcher whether this one can start: by now every
  // library it links is loaded. Nothing else is made or touched.
  if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) return 0;
  std::vector<std::string> args(argv, argv + argc);
  if (_wantsWindow()) {
    LinuxHost::GtkFrontEnd window(&argc, &argv);
    if (window.ok()) return _runOn(window, args);
    std::fprintf(stderr, "ZIB.launcher: no display could be opened; running without a window\n");
  }
  LinuxHost::HeadlessFrontEnd terminal;
  return _runOn(terminal, args);
}
