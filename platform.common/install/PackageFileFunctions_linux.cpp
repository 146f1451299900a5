// minizip's file functions over pread and an in-memory window of the package.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "PackageFileFunctions.h"

namespace Launcher {
namespace PatchApply {

namespace {

// One open package: its descriptor, the reading position, and the window.
struct _Stream {
  int fd = -1;
  // Taken from fstat at open and never updated. It serves SEEK_END and caps the window's size.
  uint64_t size = 0;
  uint64_t position = 0;
  std::vector<unsigned char> window;
  // The window holds windowFilled valid bytes copied from file offset windowStart. While
  // windowFilled is 0 the window serves nothing.
  uint64_t windowStart = 0;
  size_t windowFilled = 0;
  // The errno of the last failed pread, or EBADF after a write. It is never cleared, and _error
  // returns it.
  int error = 0;
};

// One pread at `offset`, retried when interrupted; sets the stream's error
// on failure.
ssize_t _preadAt(_Stream& stream, void* into, size_t size, uint64_t offset) {
  // An offset outside off_t's range reads as the end of the file instead of turning negative.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  ssize_t got;
  do {
    got = ::pread(stream.fd, into, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) stream.error = errno;
  return got;
}

voidpf _open(voidpf opaque, const void* filename, int mode) {
  // Only an open for reading alone is accepted; an open for writing or for reading and writing
  // returns null, so unzOpen2_64 fails.
  if (filename == nullptr || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
    return nullptr;
  const int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto* stream = new _Stream;
  stream->fd = fd;
  stream->size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  const size_t windowSize = static_cast<PackageFileFunctions*>(opaque)->windowSize();
  // a small package needs no more than its own size
  stream->window.resize(static_cast<size_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(windowSize > 0 ? windowSize : 1, stream->size))));
  return stream;
}

// The read is served from the window while the position lies inside it. Otherwise a large read
// goes straight to the file, and a small one refills the window at the position and loops to copy
// from it. With a 1 MiB window, a 30-byte read at 5000 outside the window preads 1 MiB at 5000,
// then copies 30 bytes on the next pass.
uLong _read(voidpf, voidpf handle, void* into, uLong size) {
  _Stream& stream = *static_cast<_Stream*>(handle);
  unsigned char* out = static_cast<unsigned char*>(into);
  uLong done = 0;
  while (done < size) {
    const uLong wanted = size - done;
    if (stream.position >= stream.windowStart &&
        stream.position - stream.windowStart < stream.windowFilled) {
      const size_t at = static_cast<size_t>(stream.position - stream.windowStart);
      const size_t piece =
          static_cast<size_t>(std::min<uint64_t>(wanted, stream.windowFilled - at));
      std::memcpy(out + done, stream.window.data() + at, piece);
      done += piece;
      stream.position += piece;
      continue;
    }
    ssize_t got;
    // The window is left untouched here, so it can still serve later reads behind this one.
    if (wanted >= stream.window.size()) {
      got = _preadAt(stream, out + done, wanted, stream.position);
      if (got > 0) {
        done += static_cast<uLong>(got);
        stream.position += static_cast<uint64_t>(got);
      }
    } else {
      got = _preadAt(stream, stream.window.data(), stream.window.size(), stream.position);
      stream.windowStart = stream.position;
      // After a failed refill or a refill at the end of the file, windowFilled is 0, so the next
      // read tries to fill the window again.
      stream.windowFilled = got > 0 ? static_cast<size_t>(got) : 0;
    }
    // Returning fewer bytes than asked is how minizip learns of the end of the file or of an
    // error.
    if (got <= 0) break;  // the end of the file, or an error
  }
  return done;
}

uLong _write(voidpf, voidpf handle, const void*, uLong) {
  static_cast<_Stream*>(handle)->error = EBADF;
  return 0;
}

ZPOS64_T _tell(voidpf, voidpf handle) { return static_cast<_Stream*>(handle)->position; }

long _seek(voidpf, voidpf handle, ZPOS64_T offset, int origin) {
  _Stream& stream = *static_cast<_Stream*>(handle);
  if (origin == ZLIB_FILEFUNC_SEEK_SET) {
    // Positions are kept within INT64_MAX so that _preadAt's conversion to off_t holds.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return -1;
    stream.position = offset;
    return 0;
  }
  int64_t base;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR)
    base = static_cast<int64_t>(stream.position);
  else if (origin == ZLIB_FILEFUNC_SEEK_END)
    base = static_cast<int64_t>(stream.size);
  else
    return -1;
  // a move back arrives as its two's complement
  const int64_t move = static_cast<int64_t>(offset);
  // Rejects a sum past INT64_MAX and any result before 0. A seek past the end is allowed, and
  // reads there return 0 bytes. For example, SEEK_END with offset -22 on a 1000-byte file gives
  // position 978.
  if ((move > 0 && base > INT64_MAX - move) || base + move < 0) return -1;
  stream.position = static_cast<uint64_t>(base + move);
  return 0;
}

int _close(voidpf, voidpf handle) {
  _Stream* stream = static_cast<_Stream*>(handle);
  const int result = ::close(stream->fd);
  // Frees the window with the stream and returns close's result as minizip's close result.
  delete stream;
  return result;
}

int _error(voidpf, voidpf handle) { return static_cast<_Stream*>(handle)->error; }

}  // namespace

// Setting opaque to this is how _open finds the window size for each new stream.
PackageFileFunctions::PackageFileFunctions(size_t windowSize) : _windowSize(windowSize) {
  _functions.zopen64_file = _open;
  _functions.zread_file = _read;
  _functions.zwrite_file = _write;
  _functions.ztell64_file = _tell;
  _functions.zseek64_file = _seek;
  _functions.zclose_file = _close;
  _functions.zerror_file = _error;
  _functions.opaque = this;
}

}  // namespace PatchApply
}  // namespace Launcher
