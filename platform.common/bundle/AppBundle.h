#pragma once
// Application bundles: a folder X.app holding Contents/MacOS/ and usually
// Contents/Info.plist. Finds the executable a bundle path or name stands for.
// The one home of the bundle rule (library zibbundle, above the utility layer
// only): the launcher core, the process runner, the bootstrap and zib-release
// all ask it.

#include <string>
#include <vector>

namespace RESPAWNER {

class CAppBundle {
 public:
  enum class State {
    NOT_FOUND,  // no bundle folder for the target
    INVALID,    // a bundle whose Info.plist names no usable executable
    OK,
  };

  // `target`: a path (any text with a slash, relative to the working
  // directory or absolute; trailing slashes ignored) to a bundle folder, or a
  // bare name looked up as <dir><name>, then <dir><name>.app, in each of
  // `searchDirs` (each ending with a slash), in order. The executable is the
  // one Contents/Info.plist names, else the folder's name without ".app"; an
  // Info.plist of more than 1 MiB, or a folder, a FIFO or a device in its
  // place, names nothing.
  static CAppBundle resolve(const std::string& target,
                            const std::vector<std::string>& searchDirs = applicationDirs());
  // Where bare application names are looked up: "/opt/".
  static std::vector<std::string> applicationDirs();

  State state = State::NOT_FOUND;
  // The bundle folder, absolute, without a trailing slash (empty for NOT_FOUND).
  std::string path;
  // Absolute path of the executable (OK only). It may still be missing or not
  // executable: that shows when it is started.
  std::string executable;
};

// The text of the CFBundleExecutable string of the top-level dictionary of an
// XML property list, entities decoded. False when the key is missing, is not
// followed by a string, or the text is not an XML property list.
bool parseBundleExecutable(const std::string& plistText, std::string& value);

}  // namespace RESPAWNER
