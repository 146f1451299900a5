#pragma once
// The file functions minizip reads a package through while it walks the
// central directory (give functions() to unzOpen2_64).
//
// minizip's own set reads through a stdio stream: every field it reads costs
// a seek, and a walk over a directory of 50,000 entries makes some 400,000
// system calls. This set keeps a window of the file in memory, filled with one
// pread at the position of the first read it cannot answer: seeking only moves
// a number, and the small reads of a walk in file order are copied out of the
// window. A read at least as large as the window goes to the file directly.
//
// Read-only: an open for writing fails (minizip then fails to open). Each
// open gives its own descriptor and window; a stream is used by one thread at
// a time (as minizip's handle is). A read cut short (end of the file, or a
// read error, whose errno the stream's error function then returns) hands
// minizip fewer bytes than it asked for, which it reports as UNZ_ERRNO or a
// damaged archive, as with its own set.

#include <ioapi.h>

#include <cstddef>

namespace Launcher {
namespace PatchApply {

class PackageFileFunctions {
 public:
  // Bytes a stream reads ahead with each pread.
  static constexpr size_t kDefaultWindowSize = 1024 * 1024;

  explicit PackageFileFunctions(size_t windowSize = kDefaultWindowSize);
  PackageFileFunctions(const PackageFileFunctions&) = delete;
  PackageFileFunctions& operator=(const PackageFileFunctions&) = delete;

  // The set for unzOpen2_64. It points at this object, which must outlive
  // every archive opened with it (close them with unzClose first).
  zlib_filefunc64_def* functions() { return &_functions; }

  size_t windowSize() const { return _windowSize; }

 private:
  const size_t _windowSize;
  zlib_filefunc64_def _functions;
};

}  // namespace PatchApply
}  // namespace Launcher
