#include "Util_File.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "Logger.h"
#include "Util_String.h"

namespace _Util {

// Platform steps: one definition per platform (Util_File_linux.cpp). They
// report their own platform failures; the rules around them live here.
namespace _platform {
bool makeDirectory(const char* path);
bool makeSymLink(const std::string& target, const std::string& linkPath);
bool isReadable(const std::string& path);
bool move(const std::string& from, const std::string& to);
bool copy(const std::string& from, const std::string& to);
void unlink(const char* path);
// Replaces `path` by a file of `length` bytes in one step; false without a
// report when it cannot be created, false with a report when a write fails.
bool writeWhole(const std::string& path, const char* bytes, size_t length);
bool replace(const std::string& from, const std::string& to);
bool removeTree(const char* path);
bool removeEntries(const char* path);
bool changeDirectory(const char* path);
// Whether the path is a directory, its size, and (for a directory) whether
// it has entries; false when it cannot be examined.
bool examine(const std::string& path, bool& isDirectory, uint64_t& size, bool& hasEntries);
bool setTimes(const std::string& path, int64_t accessTime, int64_t modifyTime);
// The size of the file under `stream` into `size`; false when the stream is
// on anything but a regular file or cannot be examined.
bool regularStreamSize(FILE* stream, uint64_t& size);
}  // namespace _platform

// ---------------------------------------------------------------------------
// Streams

FILE* fopen(const char* path, FMODE mode) {
  static const char* const kModes[] = {"r", "w", "a"};
  const int32_t index = static_cast<int32_t>(mode);
  if (path == nullptr || index < 0 || index > 2) return nullptr;
  return std::fopen(path, kModes[index]);
}

int64_t fileSize(FILE* stream) {
  if (stream == nullptr) return 0;
  const long position = std::ftell(stream);
  std::fseek(stream, 0, SEEK_END);
  const long size = std::ftell(stream);
  if (size != position) std::fseek(stream, position, SEEK_SET);
  return size < 0 ? 0 : size;
}

namespace {

// Reads the whole stream into `out` (a string or a byte buffer) and puts the
// position back where it was.
template <typename Buffer>
Buffer _readAll(FILE* stream) {
  Buffer out;
  if (stream == nullptr) return out;
  const long position = std::ftell(stream);
  // the seek also writes out what a writing stream still buffers
  if (position < 0 || std::fseek(stream, 0, SEEK_SET) != 0) return out;
  uint64_t size = 0;
  if (_platform::regularStreamSize(stream, size) && size > 0 && size <= kMaxSmallFileBytes) {
    out.resize(static_cast<size_t>(size));
    const size_t got = std::fread(&out[0], 1, out.size(), stream);
    out.resize(got);
  }
  std::fseek(stream, position, SEEK_SET);
  return out;
}

template <typename Buffer>
Buffer _readAllFile(const std::string& path) {
  std::string text;
  if (readSmallFile(path, text) != 0) return Buffer();
  if constexpr (std::is_same<Buffer, std::string>::value) {
    return text;
  } else {
    return Buffer(text.begin(), text.end());
  }
}

}  // namespace

template <>
std::string readAll<std::string>(FILE* stream) {
  return _readAll<std::string>(stream);
}

template <>
TDATA_VECTOR<unsigned char> readAll<TDATA_VECTOR<unsigned char>>(FILE* stream) {
  return _readAll<TDATA_VECTOR<unsigned char>>(stream);
}

template <>
std::string readAllFile<std::string>(const std::string& path) {
  return _readAllFile<std::string>(path);
}

template <>
TDATA_VECTOR<unsigned char> readAllFile<TDATA_VECTOR<unsigned char>>(const std::string& path) {
  return _readAllFile<TDATA_VECTOR<unsigned char>>(path);
}

FilePtr::FilePtr(FILE* stream, bool flushOnClose) : _stream(stream), _flushOnClose(flushOnClose) {}

FilePtr::~FilePtr() { close(); }

void FilePtr::close() {
  if (_stream == nullptr) return;
  if (_flushOnClose) std::fflush(_stream);
  std::fclose(_stream);
  _stream = nullptr;
}

namespace {

bool _writeBytes(const char* bytes, size_t length, const std::string& path) {
  (void)forceDirectory(getParentDirectory(path));  // a missing chain fails the open below
  if (bytes == nullptr) return false;
  return _platform::writeWhole(path, bytes, length);
}

}  // namespace

bool writeFile(const char* text, const std::string& path) {
  return _writeBytes(text, text == nullptr ? 0 : std::strlen(text), path);
}

bool writeFile(const std::string& text, const std::string& path) {
  return _writeBytes(text.data(), text.size(), path);
}

// ---------------------------------------------------------------------------
// Path texts

const char* const PATH_SEPARATORS = "/\\ ";

size_t findParentPathPos(const std::string& path, const char* separators) {
  if (separators == nullptr || *separators == '\0') return std::string::npos;
  size_t end = path.size();
  if (end >= 2) --end;  // a trailing separator is never the one found
  for (size_t i = end; i-- > 0;) {
    if (std::strchr(separators, path[i]) != nullptr) return i;
  }
  return std::string::npos;
}

std::string getParentPath(const std::string& path) {
  const size_t pos = findParentPathPos(path);
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

// Directory chains are created from this, never from getParentPath, so a
// space inside a name ("my file.json", "My Games") does not end a folder name.
std::string getParentDirectory(const std::string& path) {
  const size_t pos = findParentPathPos(path, "/");
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string getFileName(const std::string& path, bool trimFirst) {
  const std::string work = trimFirst ? trimSlashes(path) : path;
  const size_t pos = findParentPathPos(work);
  return pos == std::string::npos ? work : work.substr(pos + 1);
}

std::string trimSlashes(const std::string& path) {
  std::string copy = path;
  trimR(copy, PATH_SEPARATORS);
  return copy;
}

void trimR(std::string& text, const std::function<bool(char)>& keep) {
  size_t end = text.size();
  while (end > 0 && !(keep && keep(text[end - 1]))) --end;
  text.erase(end);
}

void trimR(std::string& text, const char* chars) {
  if (chars == nullptr || *chars == '\0') return;
  trimR(text, [chars](char c) { return c == '\0' || std::strchr(chars, c) == nullptr; });
}

std::string getModulePath() { return getParentPath(getModuleName()); }

// ---------------------------------------------------------------------------
// Time stamps

std::string getDateFromTimeStamp(int64_t stamp) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t seconds = static_cast<time_t>(stamp);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return std::string();
  return formatString("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                      kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                      utc.tm_sec);
}

// ---------------------------------------------------------------------------
// Guarded directory operations

namespace {

// The shared prologue: false for a refused path, true with `done` set when
// there is nothing to do, true with `done` clear to go on.
bool _guardDirectory(const char* path, bool& done) {
  done = true;
  if (path == nullptr || std::strlen(path) < 4) return false;
  if (!existsDirectory(path)) return true;
  done = false;
  return true;
}

}  // namespace

bool removeDirectory(const char* path) {
  bool done = false;
  const bool ok = _guardDirectory(path, done);
  return done ? ok : _platform::removeTree(path);
}

bool cleanDirectory(const char* path) {
  bool done = false;
  const bool ok = _guardDirectory(path, done);
  return done ? ok : _platform::removeEntries(path);
}

bool chdir(const char* path) {
  bool done = false;
  const bool ok = _guardDirectory(path, done);
  return done ? ok : _platform::changeDirectory(path);
}

bool removeFile(const char* path) {
  if (path == nullptr || std::strlen(path) < 4) return false;
  _platform::unlink(path);
  return !exists(path);
}

// ---------------------------------------------------------------------------
// forceDirectory

bool forceDirectory(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  if (existsDirectory(path)) return true;
  if (!forceDirectory(getParentDirectory(path))) return false;
  return createDirectory(path);
}

bool createDirectory(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  if (existsDirectory(path)) return true;
  return _platform::makeDirectory(path);
}

bool createSymLink(const std::string& target, const std::string& linkPath) {
  if (target.empty() || linkPath.empty()) return false;
  return _platform::makeSymLink(target, linkPath);
}

// ---------------------------------------------------------------------------
// Moves, copies and replaces: both paths non-empty and a readable source, or
// false without a report.

namespace {

bool _canMove(const std::string& from, const std::string& to) {
  return !from.empty() && !to.empty() && _platform::isReadable(from);
}

}  // namespace

bool renameFile(const std::string& from, const std::string& to) {
  return _canMove(from, to) && _platform::move(from, to);
}

bool copyFile(const std::string& from, const std::string& to) {
  if (!_canMove(from, to)) return false;
  if (existsFile(to)) removeFile(to);
  return _platform::copy(from, to);
}

bool replaceFile(const std::string& from, const std::string& to) {
  if (!_canMove(from, to)) return false;
  forceDirectory(getParentDirectory(to));
  return _platform::replace(from, to);
}

// ---------------------------------------------------------------------------
// Queries built on the platform's view of a path

bool is_empty(const std::string& path) {
  bool isDirectory = false;
  bool hasEntries = false;
  uint64_t size = 0;
  if (!_platform::examine(path, isDirectory, size, hasEntries)) {
    Logger::debug("Path does not exist.");
    return false;
  }
  return isDirectory ? !hasEntries : size == 0;
}

bool set_modify_time_stamp_to_file(const std::string& path, int64_t stamp) {
  try {
    if (!exists(path)) {
      Logger::debug("Path does not exist! %s", path.c_str());
      return false;
    }
    return _platform::setTimes(path, stamp - 1, stamp);
  } catch (const std::exception& e) {
    Logger::debug("[%s] %s", getTimeString().c_str(), e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// File-error handler

namespace {

std::mutex& _handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

FileErrorHandler& _handlerOnFileError() {
  static FileErrorHandler handler;
  return handler;
}

}  // namespace

void setHandlerOnFileError(const FileErrorHandler& handler) {
  std::lock_guard<std::mutex> lock(_handlerMutex());
  _handlerOnFileError() = handler;
}

void runHandlerOnFileError(const std::function<void(const FileErrorHandler&)>& visitor) {
  FileErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(_handlerMutex());
    handler = _handlerOnFileError();
  }
  if (handler && visitor) visitor(handler);
}

void _onFileError(const char* operation, int64_t code, const char* text) {
  if (operation == nullptr || code == 0) return;
  const std::string description = text != nullptr ? text : "";
  Logger::debug("%s : %d %s", operation, static_cast<int>(code), description.c_str());
  const std::string name(operation);
  runHandlerOnFileError([&](const FileErrorHandler& handler) { handler(name, code, description); });
}

}  // namespace _Util
