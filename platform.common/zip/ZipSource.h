#pragma once
// The bytes of a package as the ZIP reader sees them: read at an offset, and
// bounded by how much of the file can be read now. Two sources:
// - CPackageFile: a complete package, read with pread on one descriptor that
//   any number of threads share (the unpacker's threads read entries at once).
// - CGrowingPackageFile: the partial file a download is still writing; only
//   the bytes the download has reported written can be read (the streaming
//   install follows it from one helper thread).
// CWindowedSource reads small pieces of another source (headers, in file
// order) through a window filled with one read at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Launcher {

class CZipSource {
 public:
  virtual ~CZipSource() = default;
  // Bytes from the start of the file that can be read now.
  virtual uint64_t readable() const = 0;
  // Exactly `size` bytes at `offset`; false when they do not all lie below
  // readable() or the read fails.
  virtual bool readAt(uint64_t offset, void* into, size_t size) const = 0;
};

// A complete package file. Owns its descriptor; isOpen() false when the file
// cannot be opened for reading (error() holds the platform's reason).
// readAt is safe from several threads at once.
class CPackageFile : public CZipSource {
 public:
  explicit CPackageFile(const std::string& path);
  ~CPackageFile() override;
  CPackageFile(const CPackageFile&) = delete;
  CPackageFile& operator=(const CPackageFile&) = delete;

  bool isOpen() const { return _fd >= 0; }
  int error() const { return _error; }
  // The size the file had when it was opened.
  uint64_t readable() const override { return _size; }
  bool readAt(uint64_t offset, void* into, size_t size) const override;

 private:
  int _fd = -1;
  int _error = 0;
  uint64_t _size = 0;
};

// The partial file of a running download: readable() is what grow() last
// said. Owns its descriptor. One reader thread; grow() from the same thread.
class CGrowingPackageFile : public CZipSource {
 public:
  explicit CGrowingPackageFile(const std::string& path);
  ~CGrowingPackageFile() override;
  CGrowingPackageFile(const CGrowingPackageFile&) = delete;
  CGrowingPackageFile& operator=(const CGrowingPackageFile&) = delete;

  bool isOpen() const { return _fd >= 0; }
  // The download has written the first `bytes` bytes (never shrinks).
  void grow(uint64_t bytes) {
    if (bytes > _readable) _readable = bytes;
  }
  uint64_t readable() const override { return _readable; }
  bool readAt(uint64_t offset, void* into, size_t size) const override;

 private:
  int _fd = -1;
  uint64_t _readable = 0;
};

// Small reads of `source` answered from a window of `windowSize` bytes,
// refilled at the first offset it cannot answer; a read at least as large
// as the window goes to the source directly. One thread at a time.
class CWindowedSource : public CZipSource {
 public:
  explicit CWindowedSource(const CZipSource& source, size_t windowSize = 256 * 1024)
      : _source(source), _window(windowSize) {}
  uint64_t readable() const override { return _source.readable(); }
  bool readAt(uint64_t offset, void* into, size_t size) const override;

 private:
  const CZipSource& _source;
  mutable std::vector<unsigned char> _window;
  mutable uint64_t _start = 0;
  mutable size_t _filled = 0;
};

// Platform half: a descriptor open for reading (-1, and `error` set, when the
// file cannot be opened), its size, exactly `size` bytes at `offset`, and
// closing it.
int _openPackage(const std::string& path, int& error);
uint64_t _packageSize(int fd);
bool _preadAll(int fd, uint64_t offset, void* into, size_t size);
void _closePackage(int fd);

}  // namespace Launcher
