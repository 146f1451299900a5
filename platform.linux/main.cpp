// ZIB.launcher: with the single argument "--self-check" exits with 0 at once
// (an updating launcher checks a new package with it). An option it does not know ends it with 2
// before anything is made, read or written. Otherwise picks its host (the GTK window when a
// display exists, the terminal otherwise, or as ZIB_HOST=gtk|headless says) and runs one launcher
// process on it. Words without a leading '-' (the relaunch tool's "rerun") pass to the process.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CMainProcess_Linux.h"
#include "GtkFrontEnd.h"
#include "HeadlessFrontEnd.h"
#include "HostChoice.h"
#include "RangeUpdateCommand.h"
#include "VerifyCommand.h"
#include "_const.h"
#include "util/LastResort.h"

namespace {

// the exit status of a command line this program does not understand
constexpr int kExitUsage = 2;

constexpr char kUsage[] = "usage: ZIB.launcher [--help | --version | --verify | --repair]\n";

// what --help prints after the usage line
constexpr char kHelp[] =
    "Updates the launcher, the game client and the game from the publisher's servers, then\n"
    "starts the game. Shows a window when a display exists, else reports on the terminal.\n"
    "\n"
    "  --verify   check every installed component against the file index kept with it;\n"
    "             exit 0 all match, 4 files missing, changed or unexpected, 3 no index\n"
    "  --repair   verify, then fetch the missing and changed files from the full package;\n"
    "             exit 0 done, 4 a repair failed, 3 no index or an update is due\n"
    "\n"
    "environment:\n"
    "  ZIB_HOST=gtk|headless   choose the window or the terminal\n"
    "  ZIB_LOG_LEVEL=debug     write the log file Output.launcher.log\n"
    "  ZIB_LOG_PATH=DIR        folder of the log file (default: the bundle's storage/)\n"
    "\n"
    "The log of the last five runs is always kept in $XDG_STATE_HOME/zib-launcher/\n"
    "(default ~/.local/state/zib-launcher/): launcher.log, then launcher.1.log ... 4.\n"
    "\n"
    "exit status (terminal): 0 game started or launcher relaunched; 1 closed or the\n"
    "configuration is unusable; 2 an unknown option (nothing else done); N the failure's\n"
    "result code; 75 another launcher runs for this bundle; 130 / 143 after SIGINT /\n"
    "SIGTERM. The window always ends with 0, or 1 before its update starts.\n";

// --help and --version answer and end the process before anything is made,
// read or written. -1 when the first argument asks for neither.
int _answerInfoOption(int argc, char** argv) {
  if (argc < 2) return -1;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("ZIB.launcher %s\n", _Const::CIBuildVersion);
    return 0;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  return -1;
}

// Refuses the first unknown option: its name and the usage line on standard
// error; 2, else -1 when every argument is known or is no option at all.
int _refuseUnknownOption(int argc, char** argv) {
  const int unknown = firstUnknownOption(argc, argv);
  if (unknown < 0) return -1;
  std::fprintf(stderr, "ZIB.launcher: unknown option '%s'\n%s", argv[unknown], kUsage);
  return kExitUsage;
}

int _runOn(LinuxHost::HostFrontEnd& frontEnd, std::vector<std::string> args) {
  LinuxHost::CMainProcess_Linux mainProcess(frontEnd, std::move(args));
  return mainProcess.runLauncherProcess();
}

// Picks the host and runs the launcher on it; the process's exit status.
int _run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (wantsWindowHost()) {
    LinuxHost::GtkFrontEnd window(&argc, &argv);
    if (window.ok()) return _runOn(window, args);
    std::fprintf(stderr, "ZIB.launcher: no display could be opened; running without a window\n");
  }
  LinuxHost::HeadlessFrontEnd terminal;
  return _runOn(terminal, args);
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by an updating launcher whether this one can start: by now every
  // library it links is loaded. Nothing else is made or touched.
  if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) return 0;
  const int refused = _refuseUnknownOption(argc, argv);
  if (refused >= 0) return refused;
  const int answered = _answerInfoOption(argc, argv);
  if (answered >= 0) return answered;
  if (argc == 2 && std::strcmp(argv[1], "--verify") == 0) return Launcher::runVerifyCommand(stdout);
  if (argc == 2 && std::strcmp(argv[1], "--repair") == 0) return Launcher::runRepairCommand(stdout);

  // the UI thread's last stop: what escapes the host (already logged) ends the
  // process with BLACKSWAN's number instead of an abort
  int status = static_cast<int>(Launcher::BLACKSWAN);
  if (!_Util::runCatching("launcher", [&] { status = _run(argc, argv); }))
    std::fprintf(stderr, "ZIB.launcher: %s\n", Launcher::toString(Launcher::BLACKSWAN));
  return status;
}
