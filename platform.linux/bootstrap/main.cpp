// zib-launcher: the program on PATH (and in the application menu) of a
// system-wide install. It keeps the player's own copy of the launcher bundle
// in their data folder up to date with the shipped one, then becomes that
// launcher:
//
//   zib-launcher [arguments...]
//
// execs $XDG_DATA_HOME/zib-launcher/ZIB.launcher.app's executable with the
// same arguments. When the shipped bundle changed but the copy cannot be
// refreshed, the copy already there starts (the reason on standard error) and
// the next start tries again. When no launcher can start it shows why (a
// dialog or standard error) and exits with status 1 (no copy, or an
// unexpected failure) or 127 (no start).

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "AppBundle.h"
#include "ErrorReport.h"
#include "UserCopy.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace {

constexpr const char* kTitle = "ZIB Launcher";
constexpr int kNoCopy = 1;
constexpr int kNoStart = 127;

// Makes or refreshes the player's copy and execs it; returns only when that
// failed, with the exit status. `lastFileError` is the last file-system
// failure reported so far, for the messages.
int _run(int argc, char** argv, const std::string& lastFileError) {
  const std::string shipped = Bootstrap::shippedBundleFor(_Util::getModuleName());
  const std::string folder = Bootstrap::userFolder();
  if (shipped.empty() || folder.empty()) {
    Bootstrap::reportError(&argc, &argv, kTitle,
                           "Cannot find the launcher: no install folder or no home folder.");
    return kNoCopy;
  }
  const Bootstrap::UserCopyPaths paths(folder);
  Launcher::RESULT_CODE refreshFailure = Launcher::SUCCESS;
  const Launcher::RESULT_CODE r = Bootstrap::ensureUserCopy(shipped, paths, &refreshFailure);
  if (r == Launcher::SUCCESS && refreshFailure != Launcher::SUCCESS) {
    std::string text = _Util::formatString(
        "Cannot refresh the launcher in %s from %s (%s); starting the one already there.",
        paths.bundle.c_str(), shipped.c_str(), Launcher::toString(refreshFailure));
    if (!lastFileError.empty()) text += "\n" + lastFileError;
    Bootstrap::reportNotice(kTitle, text);
  }
  if (r != Launcher::SUCCESS) {
    std::string text =
        _Util::formatString("Cannot set up the launcher in %s from %s (%s).", paths.bundle.c_str(),
                            shipped.c_str(), Launcher::toString(r));
    if (!lastFileError.empty()) text += "\n" + lastFileError;
    Bootstrap::reportError(&argc, &argv, kTitle, text);
    return kNoCopy;
  }

  const RESPAWNER::CAppBundle bundle = RESPAWNER::CAppBundle::resolve(paths.bundle);
  if (bundle.state != RESPAWNER::CAppBundle::State::OK) {
    Bootstrap::reportError(&argc, &argv, kTitle,
                           "The launcher in " + paths.bundle + " names no executable.");
    return kNoStart;
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>(bundle.executable.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(bundle.executable.c_str(), args.data());

  const int error = errno;
  Bootstrap::reportError(
      &argc, &argv, kTitle,
      _Util::formatString("Cannot start %s: %s", bundle.executable.c_str(), std::strerror(error)));
  return kNoStart;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lastFileError;
  // the last stop of an exception: nothing below throws on purpose
  try {
    _Util::setHandlerOnFileError(
        [&lastFileError](const std::string& operation, int64_t, const std::string& text) {
          lastFileError = operation + ": " + text;
        });
    return _run(argc, argv, lastFileError);
  } catch (const std::exception& e) {
    Bootstrap::reportError(
        &argc, &argv, kTitle,
        std::string("Cannot start the launcher: unexpected failure (") + e.what() + ").");
  } catch (...) {
    Bootstrap::reportError(&argc, &argv, kTitle, "Cannot start the launcher: unexpected failure.");
  }
  return kNoCopy;
}
