/*
 * Implements on Linux the descriptor and mapping owners declared with them, and builds random hex
 * names from getrandom, falling back to a counter and the clock. A CFd closes its descriptor once,
 * either when destroyed or when a move overwrites it; a CMapping unmaps only what map() set up.
 */
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "ByteOrder.h"
#include "Fd.h"

namespace ExpApply {

CFd::~CFd() {
  if (_fd >= 0) ::close(_fd);
}

CFd& CFd::operator=(CFd&& o) noexcept {
  if (this != &o) {
    if (_fd >= 0) ::close(_fd);
    _fd = o.release();
  }
  return *this;
}

CMapping::~CMapping() {
  if (_data != nullptr) ::munmap(_data, _size);
}

bool CMapping::map(int fd, uint64_t size, bool writable) {
  // A zero length maps nothing and still succeeds, since mmap refuses an empty length; data()
  // stays null.
  if (size == 0) return true;
  if (size > SIZE_MAX) return false;
  void* p = ::mmap(nullptr, size, writable ? (PROT_READ | PROT_WRITE) : PROT_READ,
                   writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  _data = static_cast<uint8_t*>(p);
  _size = size;
  ::madvise(p, size, MADV_SEQUENTIAL);
  return true;
}

std::string randomHex(size_t chars) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  uint8_t buf[32];
  while (out.size() < chars) {
    // GRND_NONBLOCK makes the call fail instead of blocking while the entropy pool is not ready.
    ssize_t got = ::getrandom(buf, sizeof buf, GRND_NONBLOCK);
    if (got <= 0) {
      // no entropy yet: a counter and the clock still make names unique here
      static std::atomic<uint64_t> counter{0};
      uint64_t v =
          counter.fetch_add(1) ^
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      _Util::storeLittleEndian(buf, v, 8);
      got = 8;
    }
    // Each byte gives one digit from its low four bits, so 32 characters take one full 32-byte
    // read.
    for (ssize_t i = 0; i < got && out.size() < chars; ++i) out += kHex[buf[i] & 15];
  }
  return out;
}

}  // namespace ExpApply
