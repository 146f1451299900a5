#pragma once
// Writing one regular file into an open folder from a byte source, the way an
// installer must: the folder is reached without crossing a symbolic link, the
// file is created relative to the folder's descriptor, a file already at the
// name is replaced only by a complete new one (written beside it under a
// temporary name, then renamed over it in one step), and mode and time are set
// on the open descriptor. Nothing here syncs: the caller syncs once for all
// the files it wrote (see OpenFolder::syncFileSystem).
//
// Every writing call goes through _Util::fileSystem(). Used by unzip's
// unpacking threads (one writer per thread at a time, several writers may
// share one folder; or one writer of a large file whose ranges several
// threads write with writeAt, opened and committed by one thread at a time).
// Shared with anything else that unpacks into a folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "_base.h"

namespace Launcher {

// An open folder reached without following a symbolic link. Owns its
// descriptor; move-only. The descriptor may be used by several threads.
class OpenFolder {
 public:
  OpenFolder() = default;
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // The trusted folder `path` itself (links on the way to it are followed).
  static OpenFolder openRoot(const std::string& path);

  // The folder reached from this one through `components` (single names, as
  // PatchApply::_splitEntryName gives them), each a real directory; with
  // `create`, missing ones are made (mode 0777 before the umask) and
  // `created`, when given, receives how many of the last components were
  // made. Closed on failure, with error() ELOOP when a component is a
  // symbolic link, ENOTDIR when it is not a folder, else the platform's error.
  OpenFolder openBeneath(const std::vector<std::string>& components, bool create,
                         size_t* created = nullptr) const;

  bool isOpen() const { return _fd >= 0; }
  int fd() const { return _fd; }
  int error() const { return _error; }

  // Flushes the whole file system holding this folder (syncfs): what was
  // written, renamed or made beneath it reaches the disk. False (error() set)
  // when the kernel reports a failed write-back.
  [[nodiscard]] bool syncFileSystem();
  // Removes the empty folder `name` inside this one (false when it is not
  // empty or not a folder).
  bool removeEmptyFolder(const std::string& name);
  // Removes the file or link `name` inside this one (never a folder).
  bool removeFile(const std::string& name);

 private:
  OpenFolder(int fd, int error) : _fd(fd), _error(error) {}

  int _fd = -1;
  int _error = 0;
};

// One file being written into an OpenFolder. open(), then write() or
// writeAt() for the content, then commit(); anything not committed is removed
// when the writer is discarded or destroyed.
class EntryFileWriter {
 public:
  static constexpr uint64_t kWritebackBytes = 8 * 1024 * 1024;

  EntryFileWriter() = default;
  ~EntryFileWriter() { discard(); }
  EntryFileWriter(const EntryFileWriter&) = delete;
  EntryFileWriter& operator=(const EntryFileWriter&) = delete;

  // Creates the file `leaf` in the folder open at `folderFd`. When the name is
  // free the file is written there directly (O_CREAT | O_EXCL, no probe
  // first); when anything is at the name, under the first free name of
  // "<leaf>.tmp00" to "<leaf>.tmp99" (also taken with O_EXCL, the next one
  // tried when taken) and renamed over `leaf` by commit(), so a link there is
  // replaced, never followed. Results: SUCCESS; FAIL_TO_REMOVE_DIRECTORY when
  // a folder is at `leaf` (nothing opened: the caller removes it and opens
  // again); FAIL_TO_PREPARE_TMP_FILE when all hundred temporary names are
  // taken; FAIL_TO_OPEN_FILE (error() holds the reason).
  [[nodiscard]] RESULT_CODE open(int folderFd, const std::string& leaf);
  // Appends `size` bytes (short writes are continued). FAIL_TO_WRITE_FILE.
  // Every kWritebackBytes appended are handed to the kernel's write-back at
  // once (no wait), so the caller's single sync at the end has little left.
  [[nodiscard]] RESULT_CODE write(const char* data, size_t size);
  // Writes `size` bytes at `offset`; several threads may write separate ranges
  // of one open writer at once. FAIL_TO_WRITE_FILE.
  [[nodiscard]] RESULT_CODE writeAt(uint64_t offset, const char* data, size_t size);
  // Reserves the room of a file of `size` bytes before writeAt() fills it
  // (fallocate: one run of blocks, and a full disk found before the first
  // byte). FAIL_TO_WRITE_FILE when the volume refuses (error() holds the
  // reason); SUCCESS without a reservation on a file system that cannot make
  // one, as the writes then take their room themselves.
  [[nodiscard]] RESULT_CODE reserve(uint64_t size);
  // Hands bytes [offset, offset + size) written with writeAt() to the
  // kernel's write-back at once (no wait), as write() does by itself. Any
  // thread, while the writer is open.
  void startWriteback(uint64_t offset, uint64_t size);
  // Sets the permission bits (`mode` 0 keeps the created ones) and the access
  // and modification time (seconds since 1970) on the open file, closes it
  // and, under a temporary name, renames it over `leaf` (never unlinked
  // afterwards). FAIL_TO_WRITE_FILE when the close reports lost data;
  // FAIL_TO_RENAME_DST when the rename fails (the temporary file is removed).
  [[nodiscard]] RESULT_CODE commit(uint32_t mode, int64_t seconds);
  // Closes and removes an uncommitted file; nothing after commit().
  void discard();

  // After commit(): true when `leaf` did not exist before (the file was
  // written under its own name), so removing it restores the folder.
  bool createdLeaf() const { return _direct; }
  // The name the content is written to (leaf or its temporary name).
  const std::string& writtenName() const { return _name; }
  // The platform's error number of the last failure.
  int error() const { return _error; }

 private:
  RESULT_CODE _fail(RESULT_CODE code);

  int _folderFd = -1;
  int _fd = -1;
  std::string _leaf;
  std::string _name;
  bool _direct = false;
  bool _pending = false;  // something written under _name that is not committed
  uint64_t _appended = 0;
  uint64_t _handedBack = 0;  // bytes handed to write-back so far
  // Written by any thread whose writeAt() fails.
  std::atomic<int> _error{0};
};

}  // namespace Launcher
