/*
 * Joins the patch's files into one byte sequence: open() records where each part starts and how
 * long it is, in order, and read() walks the parts with pread, so a range that crosses a part
 * boundary is served from consecutive parts and no shared file position is touched.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PatchStream.h"
#include "expapply.h"

namespace ExpApply {

int CPatchStream::open(const std::vector<std::string>& paths) {
  _parts.clear();
  _size = 0;
  for (const std::string& path : paths) {
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file gives EXAPATCH_FILE_NOT_FOUND and any other open failure
    // EXAPATCH_OPEN_FAILED; parts opened before the failure stay in _parts.
    if (!fd.valid()) return errno == ENOENT ? EXAPATCH_FILE_NOT_FOUND : EXAPATCH_OPEN_FAILED;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return EXAPATCH_OPEN_FAILED;
    SPart part;
    part.fd = std::move(fd);
    // start is the sum of the earlier sizes: parts of 10 and 5 bytes start at 0 and 10, and _size
    // ends at 15.
    part.start = _size;
    part.size = static_cast<uint64_t>(st.st_size);
    _size += part.size;
    _parts.push_back(std::move(part));
  }
  return EXAPATCH_SUCCESS;
}

int CPatchStream::read(uint64_t offset, void* buf, size_t n) const {
  // Comparing n with _size - offset keeps offset + n from overflowing; a zero-byte read at _size
  // succeeds.
  if (offset > _size || n > _size - offset) return EXAPATCH_UNEXPECTED_EOF;
  auto* out = static_cast<uint8_t*>(buf);
  for (const SPart& part : _parts) {
    if (n == 0) break;
    if (offset >= part.start + part.size) continue;
    uint64_t in = offset - part.start;
    // With offset 8, n 6 and the parts above, 2 bytes come from the first part at 8, then 4 from
    // the second at 0.
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, part.size - in));
    size_t done = 0;
    while (done < take) {
      ssize_t got = ::pread(part.fd.get(), out + done, take - done, static_cast<off_t>(in + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return EXAPATCH_READ_FAILED;
      if (got == 0) return EXAPATCH_UNEXPECTED_EOF;  // the file shrank under us
      done += static_cast<size_t>(got);
    }
    out += take;
    offset += take;
    n -= take;
  }
  return n == 0 ? EXAPATCH_SUCCESS : EXAPATCH_UNEXPECTED_EOF;
}

}  // namespace ExpApply
