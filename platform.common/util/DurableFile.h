#pragma once
// The one durable way to put a file in place: its bytes are written under a
// temporary name beside the final one, flushed, renamed onto the final name,
// and the folder is flushed. After a crash or a failure before the rename
// the final name holds the old file (or nothing), never a part of the new
// one. Every writing call goes through fileSystem(), so a test can fail any
// step. Built into the zibfs library: the launcher's utility layer, the patch
// library's journal and zib-patch use it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace _Util {

// Writes all `size` bytes to `fd` at its file position, through fileSystem();
// a write cut short by a signal is continued. 0 or the error number (EIO for
// a write that stalls at 0 bytes).
[[nodiscard]] int writeAllTo(int fd, const void* data, size_t size);
// The same at `offset` (pwrite: the file position does not move; several
// threads may write separate ranges of one descriptor).
[[nodiscard]] int writeAllAt(int fd, const void* data, size_t size, uint64_t offset);

// One file being written and put in place. Owns its descriptor; belongs to
// one thread at a time. Destroyed before a successful commit(), it closes and
// removes the temporary (the final name is untouched).
class CDurableFile {
 public:
  // The step of commit() that failed.
  enum class Step { None, FlushFile, Rename, FlushFolder };

  CDurableFile() = default;
  ~CDurableFile();
  CDurableFile(const CDurableFile&) = delete;
  CDurableFile& operator=(const CDurableFile&) = delete;

  // Creates `temporaryName` for reading and writing (mode `mode` before the
  // umask), relative to the folder `dirFd` (AT_FDCWD: the current one). The
  // temporary must lie in the folder of `name`. A link at the temporary name
  // is never followed. `exclusive`: EEXIST when anything is there; otherwise
  // an old temporary is emptied and reused. 0 or the error number.
  [[nodiscard]] int create(int dirFd, const std::string& name, const std::string& temporaryName,
                           mode_t mode, bool exclusive);

  // The temporary's descriptor (-1 before create()); still owned here.
  int fd() const { return _fd; }

  // Writes all `size` bytes at the file position, or at `offset`. 0 or the
  // error number (EIO for a write that stalls at 0 bytes).
  [[nodiscard]] int write(const void* data, size_t size);
  [[nodiscard]] int writeAt(const void* data, size_t size, uint64_t offset);

  // Flushes the temporary, renames it onto the final name and flushes the
  // folder. 0 or the error number of the failed step (failedStep()). A
  // failure before the rename removes the temporary and leaves the final name
  // as it was. A failed folder flush leaves the new file at the final name,
  // complete but perhaps not there after a crash: the caller decides whether
  // to keep it. `keepOpen`: the descriptor stays open for release();
  // otherwise it is closed before the rename and a failed close counts as a
  // failed flush.
  [[nodiscard]] int commit(bool keepOpen = false);

  Step failedStep() const { return _failed; }

  // The committed file's open descriptor, now the caller's to close; -1 when
  // none is held.
  int release();

 private:
  // Closes the descriptor and, before a commit, removes the temporary.
  void _discard();
  // Flushes the folder that holds `_name`.
  int _flushFolder();

  int _dirFd = -1;
  int _fd = -1;
  std::string _name;
  std::string _temporary;
  bool _committed = false;
  Step _failed = Step::None;
};

}  // namespace _Util
