#pragma once
// The binary-patch library as applyRTP reaches it: a library file loaded at run
// time and the six functions applyRTP calls.

#include <expapply.h>

#include <string>

namespace Launcher {
namespace PatchApply {

struct _RTPFunctions {
  decltype(&ExaPatchApplyOpenFileArrayAsStreamW) openFileArrayAsStreamW = nullptr;
  decltype(&ExaPatchApplyOpen) open = nullptr;
  decltype(&ExaPatchApplySetBuffering) setBuffering = nullptr;
  decltype(&ExaPatchApplyDoEntireFile) doEntireFile = nullptr;
  decltype(&ExaPatchApplyClose) close = nullptr;
  decltype(&ExaPatchApplyCloseStream) closeStream = nullptr;
};

// The library file `path`, loaded once per process and kept loaded like a
// linked library, with its six functions. Null when the file cannot be loaded
// or lacks one of them; `error` then tells why. A failed load is tried again
// on the next call. Thread-safe.
const _RTPFunctions* _loadRTPLibrary(const std::string& path, std::string& error);

}  // namespace PatchApply
}  // namespace Launcher
