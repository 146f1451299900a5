// libFuzzer target for the Info.plist reader of application bundles: any
// bytes as the Contents/Info.plist of a scratch bundle, resolved the way the
// relaunch tool resolves a bundle path. Aborts when the executable it reports
// is not a plain file name directly inside the bundle's Contents/MacOS/.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "AppBundle.h"
#include "FileName.h"
#include "FuzzScratch.h"

namespace {

// <scratch>/Game.app with an empty Contents/MacOS/, made once per process.
const std::string& _bundle() {
  static const std::string path = [] {
    const std::string made = ZibFuzz::scratchFolder("plist") + "/Game.app";
    if (::mkdir(made.c_str(), 0700) != 0 || ::mkdir((made + "/Contents").c_str(), 0700) != 0 ||
        ::mkdir((made + "/Contents/MacOS").c_str(), 0700) != 0) {
      ::abort();
    }
    return made;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string named;
  if (RESPAWNER::parseBundleExecutable(text, named) && named.size() > text.size()) {
    __builtin_trap();  // entities only ever shorten the text
  }

  FILE* out = std::fopen((_bundle() + "/Contents/Info.plist").c_str(), "wb");
  if (out == nullptr) ::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) ::abort();
  std::fclose(out);

  const RESPAWNER::CAppBundle bundle = RESPAWNER::CAppBundle::resolve(_bundle());
  if (bundle.state == RESPAWNER::CAppBundle::State::NOT_FOUND) __builtin_trap();
  if (bundle.state == RESPAWNER::CAppBundle::State::OK) {
    const std::string folder = _bundle() + "/Contents/MacOS/";
    if (bundle.executable.compare(0, folder.size(), folder) != 0 ||
        !_Util::isPlainFileName(bundle.executable.substr(folder.size()))) {
      __builtin_trap();
    }
  }
  return 0;
}
