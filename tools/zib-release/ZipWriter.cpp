#include "ZipWriter.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "ByteOrder.h"
#include "Progress.h"
#include "ZipRepair.h"

namespace ZibRelease {
namespace {

// Unix host (3), specification 4.5 (ZIP64).
constexpr uLong kVersionMadeBy = (3u << 8) | 45u;
// General purpose flag: names are UTF-8.
constexpr uLong kFlagUtf8 = 1u << 11;
// MS-DOS attribute bits kept beside the Unix ones.
constexpr uLong kDosReadOnly = 0x01;
constexpr uLong kDosDirectory = 0x10;
// Entries this large get ZIP64 sizes up front; deflate may grow incompressible
// data slightly, so the margin keeps the compressed size below 4 GiB too.
constexpr uint64_t kZip64Threshold = 0xFFFFFFFFull - (16ull << 20);
// Extended time stamp extra field (Info-ZIP "UT"): modification time only.
constexpr uint16_t kExtTimeTag = 0x5455;
constexpr size_t kReadChunk = 1 << 20;
// Bytes of a file tried with a quick deflate, and the share of them the
// result must stay under for the file to be deflated.
constexpr size_t kSampleSize = 256 * 1024;
constexpr size_t kWorthwhilePercent = 97;

zipFile _handle(void* p) { return static_cast<zipFile>(p); }

bool _isAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The DOS date and time of `mtime` in local time, clamped to the years a DOS
// date can hold (1980 to 2107).
uLong _dosDate(int64_t mtime) {
  const time_t t = static_cast<time_t>(mtime);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return (1u << 5 | 1u) << 16;
  if (tm.tm_year > 207)
    return ((127u << 9) | (12u << 5) | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  const uLong date = (static_cast<uLong>(tm.tm_year - 80) << 9) |
                     (static_cast<uLong>(tm.tm_mon + 1) << 5) | static_cast<uLong>(tm.tm_mday);
  const uLong time = (static_cast<uLong>(tm.tm_hour) << 11) | (static_cast<uLong>(tm.tm_min) << 5) |
                     static_cast<uLong>(tm.tm_sec / 2);
  return date << 16 | time;
}

// The "UT" extra field with the modification time; empty when the time does
// not fit the signed 32-bit seconds that every reader takes it for.
std::vector<unsigned char> _timeExtra(int64_t mtime) {
  std::vector<unsigned char> extra;
  if (mtime < 0 || mtime > 0x7FFFFFFFll) return extra;
  const uint32_t t = static_cast<uint32_t>(mtime);
  _Util::appendLittleEndian(extra, kExtTimeTag, 2);
  _Util::appendLittleEndian(extra, 5, 2);  // data size
  extra.push_back(1);                      // modification time present
  _Util::appendLittleEndian(extra, t, 4);
  return extra;
}

// Whether deflating pays off, judged on the first bytes of a file: data that
// is already compressed (images, archives) grows a little when deflated, and
// is stored as it is instead.
bool _compresses(const char* data, size_t size) {
  const size_t sample = std::min(size, kSampleSize);
  if (sample == 0) return false;
  uLongf packedSize = compressBound(static_cast<uLong>(sample));
  std::vector<Bytef> packed(packedSize);
  if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(data),
                static_cast<uLong>(sample), 1) != Z_OK)
    return true;
  return packedSize * 100 < sample * kWorthwhilePercent;
}

std::string _zipError(int code) {
  if (code == ZIP_ERRNO) return strerror(errno);
  return "minizip error " + std::to_string(code);
}

}  // namespace

CZipWriter::CZipWriter(int level) : _level(level) {}

CZipWriter::~CZipWriter() {
  if (_zip != nullptr) zipClose(_handle(_zip), nullptr);
}

bool CZipWriter::create(const std::string& path, std::string* error) {
  _path = path;
  _zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (_zip == nullptr) {
    *error = "cannot create '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

bool CZipWriter::_open(const std::string& name, const SNode& node, uint32_t unixType, bool compress,
                       bool zip64, std::string* error) {
  zip_fileinfo info{};
  info.dosDate = _dosDate(node.mtime);
  info.external_fa = (static_cast<uLong>(unixType | (node.mode & 0777)) << 16);
  if (unixType == S_IFDIR) info.external_fa |= kDosDirectory;
  if (unixType == S_IFREG && (node.mode & 0200) == 0) info.external_fa |= kDosReadOnly;
  const std::vector<unsigned char> extra = _timeExtra(node.mtime);
  const void* extraData = extra.empty() ? nullptr : extra.data();
  const uInt extraSize = static_cast<uInt>(extra.size());
  const bool deflate = compress && _level > 0;
  const int code =
      zipOpenNewFileInZip4_64(_handle(_zip), name.c_str(), &info, extraData, extraSize, extraData,
                              extraSize, nullptr, deflate ? Z_DEFLATED : 0, deflate ? _level : 0, 0,
                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kVersionMadeBy, _isAscii(name) ? 0 : kFlagUtf8, zip64 ? 1 : 0);
  if (code != ZIP_OK) {
    *error = "cannot add '" + name + "' to '" + _path + "': " + _zipError(code);
    return false;
  }
  return true;
}

bool CZipWriter::_write(const void* data, size_t size, std::string* error) {
  const int code = zipWriteInFileInZip(_handle(_zip), data, static_cast<unsigned>(size));
  if (code != ZIP_OK) {
    *error = "cannot write '" + _path + "': " + _zipError(code);
    return false;
  }
  return true;
}

bool CZipWriter::_closeEntry(std::string* error) {
  const int code = zipCloseFileInZip(_handle(_zip));
  if (code != ZIP_OK) {
    *error = "cannot write '" + _path + "': " + _zipError(code);
    return false;
  }
  ++_entries;
  return true;
}

bool CZipWriter::addDirectory(const std::string& name, const SNode& node, std::string* error) {
  return _open(name + "/", node, S_IFDIR, false, false, error) && _closeEntry(error);
}

bool CZipWriter::addSymlink(const std::string& name, const SNode& node, std::string* error) {
  return _open(name, node, S_IFLNK, false, false, error) &&
         _write(node.link.data(), node.link.size(), error) && _closeEntry(error);
}

bool CZipWriter::addFile(const std::string& name, const SNode& node, const std::string& sourcePath,
                         CProgressBar* progress, std::string* error) {
  CSourceFile source;
  if (!source.open(sourcePath, node.size, error)) return false;
  std::vector<char> buffer(kReadChunk);
  int64_t n = source.read(buffer.data(), buffer.size(), error);
  if (n < 0) return false;
  const bool compress = node.size > 0 && _compresses(buffer.data(), static_cast<size_t>(n));
  if (!_open(name, node, S_IFREG, compress, node.size >= kZip64Threshold, error)) return false;
  uint64_t total = 0;
  while (n > 0) {
    total += static_cast<uint64_t>(n);
    if (total > node.size) break;
    if (!_write(buffer.data(), static_cast<size_t>(n), error)) return false;
    if (progress != nullptr) progress->advance(static_cast<uint64_t>(n));
    n = source.read(buffer.data(), buffer.size(), error);
    if (n < 0) return false;
  }
  if (total != node.size) {
    *error = "'" + sourcePath + "' changed while the release was being made";
    return false;
  }
  return _closeEntry(error);
}

bool CZipWriter::close(std::string* error) {
  if (_zip == nullptr) return true;
  const int code = zipClose(_handle(_zip), nullptr);
  _zip = nullptr;
  if (code != ZIP_OK) {
    *error = "cannot finish '" + _path + "': " + _zipError(code);
    return false;
  }
  return repairArchiveEnd(_path, _entries, kVersionMadeBy, error);
}

}  // namespace ZibRelease
