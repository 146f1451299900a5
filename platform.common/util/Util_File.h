#pragma once
// The file layer: owning stdio streams and whole-file reads, path-text rules,
// and file-system operations. Paths are UTF-8 byte strings; directory texts
// end with one slash. Nothing here throws. Operations that the platform
// refuses report through the process-wide file-error handler (see the end of
// this header); rule failures (empty or short paths, a missing source) only
// give the stated result.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Util.h"
#include "VolumeSpace.h"  // getDiskFreeSpace, the free space of a volume

namespace _Util {

// ---------------------------------------------------------------------------
// Streams

// Open mode of fopen: READ "r", WRITE "w", APPEND "a". Any other number opens
// nothing.
enum class FMODE : int32_t { READ = 0, WRITE = 1, APPEND = 2 };

// Opens a stream; nullptr for a null path, a mode outside FMODE, or a failed
// open.
FILE* fopen(const char* path, FMODE mode);
inline FILE* fopen(const std::string& path, FMODE mode) { return fopen(path.c_str(), mode); }

// The largest small file read whole (configuration, version record, journal,
// download cache, release keys, Info.plist), and the largest text document a
// server may send (DownloadUtil::kMaxTextBytes is this number).
constexpr size_t kMaxSmallFileBytes = 4 * 1024 * 1024;

// Size of the stream in bytes, 0 for none. The stream position is unchanged.
int64_t fileSize(FILE* stream);
// Size of the regular file at `path` (links followed); 0 when it cannot be
// opened for reading or is no regular file. Never waits for a FIFO's writer.
uint64_t fileSize(const std::string& path);

// The whole content of the stream as a string or as a byte buffer; empty for
// no stream, an empty stream, a stream on anything but a regular file (a
// pipe, a folder, a device) and one of more than kMaxSmallFileBytes. At most
// the size the file had when asked is read. The stream position is unchanged.
// readAll(f) gives a string, readAll<TDATA_VECTOR<unsigned char>>(f) the bytes.
template <typename T = std::string>
T readAll(FILE* stream);
template <>
std::string readAll<std::string>(FILE* stream);
template <>
TDATA_VECTOR<unsigned char> readAll<TDATA_VECTOR<unsigned char>>(FILE* stream);

// The whole content of the small file at `path` (readSmallFile with
// kMaxSmallFileBytes); empty whenever that refuses: a missing or unreadable
// file, a folder, a FIFO, a device (or a link to one of them) or a file of
// more than kMaxSmallFileBytes reads like an empty, damaged file.
template <typename T = std::string>
T readAllFile(const std::string& path);
template <>
std::string readAllFile<std::string>(const std::string& path);
template <>
TDATA_VECTOR<unsigned char> readAllFile<TDATA_VECTOR<unsigned char>>(const std::string& path);

// Owns one open stream and closes it on destruction. Writers pass
// flushOnClose = true, readers false. Not copyable; belongs to one thread at a
// time.
class FilePtr {
 public:
  FilePtr(FILE* stream, bool flushOnClose);
  virtual ~FilePtr();
  FilePtr(const FilePtr&) = delete;
  FilePtr& operator=(const FilePtr&) = delete;

  // Flushes (when asked at construction) and closes the stream; a second call
  // does nothing.
  void close();

  FILE* get() const { return _stream; }
  explicit operator bool() const { return _stream != nullptr; }

  int64_t size() const { return fileSize(_stream); }
  std::string readAllStr() const { return readAll<std::string>(_stream); }
  TDATA_VECTOR<unsigned char> readAllByte() const {
    return readAll<TDATA_VECTOR<unsigned char>>(_stream);
  }

  // Cuts the file to `size` bytes. True whenever a stream is held, whatever
  // the truncation gave; false without a stream.
  bool setEOF(int64_t size);

 private:
  FILE* _stream;
  bool _flushOnClose;
};

// Creates the parent chain of `path`, then replaces the file by one holding
// `text` without its terminating NUL, through writeFileDurably (mode 0666
// before the umask): a failed write or a crash leaves the old content, never
// a part. A null text gives false (the parent chain is still created). False
// without a report when the file cannot be created (a folder in the way, a
// missing parent); false with a report through the file-error handler as
// "writeFile" when the volume refuses a write, a flush or the rename (a full
// disk); true when every byte is in place.
bool writeFile(const char* text, const std::string& path);
// The same with every byte of `text` (embedded NULs included).
bool writeFile(const std::string& text, const std::string& path);

// ---------------------------------------------------------------------------
// Path texts (no disk access). Slash, backslash and space all separate path
// components here: the last component of "/Applications/My Game.app" is
// "Game.app".

// The path separators, in order: slash, backslash, space.
extern const char* const PATH_SEPARATORS;

// Index of the last separator before the last character (all characters when
// the path has fewer than 2), or std::string::npos. An empty or null set gives
// npos.
size_t findParentPathPos(const std::string& path, const char* separators = PATH_SEPARATORS);
// The prefix up to and including that separator, or "". "/a/b/c" -> "/a/b/",
// "/a/b/" -> "/a/", "/" -> "/", "a/" -> "".
std::string getParentPath(const std::string& path);
// The last component: "/a/b/" -> "b/", or "b" when trimFirst strips trailing
// separators first. A path without separators comes back whole.
std::string getFileName(const std::string& path, bool trimFirst = false);
// A copy without trailing separators.
std::string trimSlashes(const std::string& path);
// The folder that holds `path`, split at slashes only ("/a/my file.json" ->
// "/a/"), or "". The parent to create a directory chain for: a space belongs
// to the name here.
std::string getParentDirectory(const std::string& path);

// Removes characters from the end of `text` up to the last character for which
// `keep` is true (all of the text when there is none). In place.
void trimR(std::string& text, const std::function<bool(char)>& keep);
// Removes trailing characters that belong to `chars`; null or "" removes
// nothing.
void trimR(std::string& text, const char* chars);

// The directory of the running executable with a trailing slash, or "".
std::string getModuleName();
// The directory one level above getModuleName() (the bundle's Contents/ for an
// executable in Contents/MacOS/).
std::string getModulePath();

// ---------------------------------------------------------------------------
// File-system queries (symbolic links are followed).

bool exists(const std::string& path);
bool existsDirectory(const std::string& path);
// Exists and is anything but a directory.
bool existsFile(const std::string& path);
// A directory without entries, or anything else of size 0. A missing path
// gives false.
bool is_empty(const std::string& path);
// Modification time in seconds since 1970, or -1.
int64_t getModifyTimeStampFromFile(const std::string& path);
// Sets the modification time to `stamp` and the access time to `stamp` - 1.
// False for a missing path or a refused change.
bool set_modify_time_stamp_to_file(const std::string& path, int64_t stamp);
// HTTP date of `stamp`, English names in any locale:
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string getDateFromTimeStamp(int64_t stamp);

// ---------------------------------------------------------------------------
// File-system operations. Each returns whether it succeeded.

// Creates one directory level; an existing directory is success.
bool createDirectory(const char* path);
inline bool createDirectory(const std::string& path) { return createDirectory(path.c_str()); }
// Creates `path` and every missing parent. The chain is split at slashes only,
// so "/u/My Games/x" never creates "/u/My ". A relative chain whose first
// component is missing cannot be created.
bool forceDirectory(const char* path);
inline bool forceDirectory(const std::string& path) { return forceDirectory(path.c_str()); }
// Makes a symbolic link at `linkPath` whose content is `target`.
bool createSymLink(const std::string& target, const std::string& linkPath);
// Moves a file or directory; never replaces an existing `to`, also across file
// systems (copy, then remove the source). A source that is not readable gives
// false without a report.
bool renameFile(const std::string& from, const std::string& to);
// Copies a file, link (as a link) or whole directory tree with modes and
// times. An existing non-directory `to` is removed first; an existing
// directory `to` makes it fail.
bool copyFile(const std::string& from, const std::string& to);
// Unlinks a file or link. Paths shorter than 4 characters are refused; a
// directory stays and gives false. True when the path is gone afterwards.
// Never reported.
bool removeFile(const char* path);
inline bool removeFile(const std::string& path) { return removeFile(path.c_str()); }
// Moves `from` onto `to`, replacing a file or a whole directory in one step,
// and creates the missing parent chain of `to`. `from` is consumed. Across
// file systems `from` is first copied beside `to`. Returns false and reports
// when the platform refuses; `to` is then unchanged.
bool replaceFile(const std::string& from, const std::string& to);

// The guarded directory operations refuse paths shorter than 4 characters
// (false) and do nothing for a path that is missing or not a directory (true).
// Removes the directory with everything inside; links are removed, never
// followed.
bool removeDirectory(const char* path);
inline bool removeDirectory(const std::string& path) { return removeDirectory(path.c_str()); }
// Removes every entry of the directory (hidden ones too) and keeps the
// directory. Goes on after an entry that cannot be removed (reported once per
// entry) and then gives false.
bool cleanDirectory(const char* path);
inline bool cleanDirectory(const std::string& path) { return cleanDirectory(path.c_str()); }
// Changes the process's current directory.
bool chdir(const char* path);
inline bool chdir(const std::string& path) { return chdir(path.c_str()); }

// Copies `from` to a free name beside `to` and swaps it into place, then
// removes `from`. The step replaceFile takes when the two lie on different
// file systems; callable on one file system too.
bool _replaceFileByCopy(const std::string& from, const std::string& to);

// ---------------------------------------------------------------------------
// Durable writes, listings and trees. These report nothing to the file-error
// handler: each answers 0 on success or the platform's error number of the
// step that failed, and the caller decides what to tell. Paths are used as
// given (no trailing-slash rule). Every writing step goes through
// fileSystem(), so a test can fail any of them.

// Writes `bytes` to `path` + ".new" (mode `mode` before the umask, an old
// temporary replaced), flushes it, renames it onto `path` and flushes the
// folder, through CDurableFile (DurableFile.h): after a crash `path` holds
// the old or the new content, never a part. A failure up to the rename
// removes the temporary and leaves `path` unchanged; a failed folder flush is
// answered with the new content in place.
[[nodiscard]] int writeFileDurably(const std::string& path, const std::string& bytes,
                                   uint32_t mode = 0644);
// Creates `path`, which must not exist (a link there counts), readable and
// writable by its owner only, writes `bytes` and flushes them. On failure
// nothing is left at `path`.
[[nodiscard]] int writeNewPrivateFile(const std::string& path, const std::string& bytes);
// The whole content of the file at `path` (links followed) into `out`;
// EFBIG when it holds more than `limit` bytes. Reads any readable file, a pipe
// too (and waits for a FIFO's writer): for tools that are handed a path.
[[nodiscard]] int readFileWithLimit(const std::string& path, size_t limit, std::string& out);
// The whole content of the regular file at `path` (links followed) into `out`
// (emptied first, and left empty on failure): EISDIR for a folder, EINVAL for
// anything else that is no regular file (a FIFO, a device, a socket), EFBIG
// when it holds more than `limit` bytes, or the error number of the failed
// open or read. Never waits for a FIFO's writer and never opens a device. At
// most the size the file has when it is opened is read: a file that grows
// meanwhile gives its first bytes, one that shrinks what is left.
[[nodiscard]] int readSmallFile(const std::string& path, std::string& out,
                                size_t limit = kMaxSmallFileBytes);
// The entry names of the folder `path` ("." and ".." left out, hidden ones
// in), sorted bytewise, into `names` (replaced).
[[nodiscard]] int listNames(const std::string& path, std::vector<std::string>& names);
// Creates `path` and every missing parent (mode 0777 before the umask),
// split at slashes; an existing folder is success, anything else in the way
// ENOTDIR or EEXIST.
[[nodiscard]] int makeDirectories(const std::string& path);
// Removes `path` and everything below it; links are removed, never followed.
// A missing path is success. Stops at the first entry that cannot be removed.
[[nodiscard]] int removeTree(const std::string& path);
// Removes a file or link; a missing one is success.
[[nodiscard]] int unlinkFile(const std::string& path);
// The size of the regular file at `path` (links followed) into `size`.
[[nodiscard]] int fileSizeOf(const std::string& path, uint64_t& size);
// Whether anything, even a dangling link, is at `path`.
bool existsEntry(const std::string& path);
// Bytes of the regular files below `path` (a file: its size), links not
// followed; what cannot be read counts as 0.
uint64_t treeBytes(const std::string& path);
// Flushes the file at `path` (no link followed: a link is success).
[[nodiscard]] int syncFile(const std::string& path);
// Flushes every regular file directly in the folder `path`, then the folder
// itself (the names created or renamed in it).
[[nodiscard]] int syncFolder(const std::string& path);
// Moves `from` to `to` in one step; EEXIST when something is at `to`.
[[nodiscard]] int renameNoReplace(const std::string& from, const std::string& to);
// Swaps the two paths in one step; both must exist on one file system.
[[nodiscard]] int exchangePaths(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------
// File-error handler: one per process, installed during start-up before any
// worker thread exists. It runs synchronously on the thread that met the
// failure, with (operation name, error number, error text).

using FileErrorHandler =
    std::function<void(const std::string& operation, int64_t code, const std::string& text)>;

// Replaces the handler with a copy of `handler` (an empty one uninstalls).
void setHandlerOnFileError(const FileErrorHandler& handler);
// Calls `visitor` with a copy of the installed handler; nothing when none is.
void runHandlerOnFileError(const std::function<void(const FileErrorHandler&)>& visitor);
// Logs "<operation> : <code> <text>" and passes the failure to the handler.
// Does nothing for a null operation or a zero code.
void _onFileError(const char* operation, int64_t code, const char* text);

}  // namespace _Util
