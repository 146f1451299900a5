// Owning wrappers of POSIX file descriptors and memory mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ExpApply {

class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : _fd(fd) {}
  ~CFd();
  CFd(CFd&& o) noexcept : _fd(o.release()) {}
  CFd& operator=(CFd&& o) noexcept;
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;

  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }

 private:
  int _fd = -1;
};

using SharedFd = std::shared_ptr<CFd>;

// A read-only or writable shared mapping of a whole file; empty files map to
// nothing (data() is null, size() 0).
class CMapping {
 public:
  CMapping() = default;
  ~CMapping();
  CMapping(const CMapping&) = delete;
  CMapping& operator=(const CMapping&) = delete;

  // Maps `size` bytes of `fd`. Returns false (errno set) when mmap refuses.
  [[nodiscard]] bool map(int fd, uint64_t size, bool writable);
  uint8_t* data() const { return _data; }
  uint64_t size() const { return _size; }

 private:
  uint8_t* _data = nullptr;
  uint64_t _size = 0;
};

// A random lower-case hex text of `chars` characters for temporary names.
std::string randomHex(size_t chars);

}  // namespace ExpApply
