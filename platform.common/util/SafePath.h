#pragma once
// Working beneath a trusted folder without ever following a symbolic link.
// Every folder between the root and an item is opened as a real directory, one
// component at a time, so content that came from outside (archive entries,
// links left by an earlier package) cannot redirect a write, a removal or a
// change of attributes to a place outside the root.
//
// Names passed to these operations are single components (not empty, no
// slash, not "." or ".."); the caller checks them. Failures answer false (or a
// closed handle) and keep the platform's error number in error().

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace _Util {

enum class SafeKind : int { NONE = 0, FILE, DIRECTORY, SYMLINK, OTHER };

// A file opened for writing by CSafeDir::createFile. Owns its descriptor and
// closes it on destruction; move-only.
class CSafeFile {
 public:
  CSafeFile() = default;
  explicit CSafeFile(int fd) : _fd(fd) {}
  ~CSafeFile();
  CSafeFile(CSafeFile&& other) noexcept;
  CSafeFile& operator=(CSafeFile&& other) noexcept;
  CSafeFile(const CSafeFile&) = delete;
  CSafeFile& operator=(const CSafeFile&) = delete;

  bool isOpen() const { return _fd >= 0; }
  // Writes all `size` bytes (retrying short writes).
  bool write(const void* data, size_t size);
  // Access and modification time, whole seconds since 1970.
  bool setTimes(int64_t seconds);
  bool setMode(uint32_t mode);
  // Closes the descriptor; false when the close reported an error. A second
  // call does nothing and answers true.
  bool close();
  int error() const { return _error; }

 private:
  int _fd = -1;
  int _error = 0;
};

// An open directory reached without crossing a symbolic link. Owns its
// descriptor; move-only. Used by one thread at a time.
class CSafeDir {
 public:
  CSafeDir() = default;
  ~CSafeDir();
  CSafeDir(CSafeDir&& other) noexcept;
  CSafeDir& operator=(CSafeDir&& other) noexcept;
  CSafeDir(const CSafeDir&) = delete;
  CSafeDir& operator=(const CSafeDir&) = delete;

  // Opens the trusted folder `root` itself; links on the way to it are
  // followed.
  static CSafeDir openRoot(const std::string& root);

  // Opens the folder reached from this one through `components`, each of which
  // must be a real directory; with `create`, missing ones are made (mode 0777
  // before the umask). An empty list gives a second handle to this folder. On
  // failure the result is closed and its error() is ELOOP when a component is
  // a symbolic link, ENOTDIR when it is something else than a folder, or the
  // platform's error.
  CSafeDir openBeneath(const std::vector<std::string>& components, bool create) const;

  bool isOpen() const { return _fd >= 0; }
  int error() const { return _error; }

  // What `name` is, without following a link.
  SafeKind kindOf(const std::string& name);
  // Removes `name`: a file or a link is unlinked (never what a link points
  // at); a real directory is removed with everything inside, links inside
  // unlinked, not followed. True when nothing is left at `name`.
  bool removeEntry(const std::string& name);
  // Creates the new file `name` for writing with `mode` before the umask; fails
  // when anything, even a dangling link, is already there.
  CSafeFile createFile(const std::string& name, uint32_t mode);
  // Creates the symbolic link `name` whose content is `target`.
  bool createSymLink(const std::string& target, const std::string& name);
  // Moves `from` onto `to` inside this folder, replacing a file or a link at
  // `to` in one step.
  bool renameEntry(const std::string& from, const std::string& to);
  // Access and modification time of `name` itself: for a link, the link's own.
  bool setTimes(const std::string& name, int64_t seconds);
  // Permission bits of `name`; refused (ELOOP) for a symbolic link.
  bool setMode(const std::string& name, uint32_t mode);
  // The same two on this folder itself.
  bool setOwnTimes(int64_t seconds);
  bool setOwnMode(uint32_t mode);

 private:
  explicit CSafeDir(int fd, int error) : _fd(fd), _error(error) {}
  bool _fail();

  int _fd = -1;
  int _error = 0;
};

// Opens the real folder `name` beneath the open folder `parent` (read-only,
// close-on-exec); a symbolic link is never followed. -1 on failure, with errno
// ELOOP for a link and ENOTDIR for something other than a folder.
int openRealChildFolder(int parent, const char* name);

// `seconds` since 1970 as a file time with no fraction.
struct timespec timespecOfSeconds(int64_t seconds);

}  // namespace _Util
