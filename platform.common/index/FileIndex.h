#pragma once
// The file index of one published version: every entry of the version's full
// package (path, kind, mode, size, SHA-256 or link target) and where its bytes
// lie in that package (local header offset, compressed size, method). One
// JSON file, written by zib-release beside the full package and named by the
// manifest's "update"."index"; the launcher keeps the one of the version it
// installed beside the component's version record.
//
// Two libraries share this header. zibindex (the format: readFileIndexFields,
// serializeFileIndex) is linked by zib-release too; parseFileIndex and the
// kept index are the launcher's (zibcore), because they apply the unpacker's
// name and kept-entry rules. Every function is pure or touches only the files
// it names, and is safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "_base.h"

namespace Launcher {

// The only format this build reads and writes.
constexpr int kFileIndexFormat = 1;
// An index text above this size is refused unread.
constexpr size_t kMaxFileIndexBytes = 64u * 1024 * 1024;

struct IndexedFile {
  enum class Kind { File, Link, Directory };
  // the ZIP entry name exactly as in the full package
  std::string path;
  Kind kind = Kind::File;
  uint32_t mode = 0;
  // unpacked size (a file; 0 for a link or a folder)
  uint64_t size = 0;
  // 64 lower-case hex digits of the unpacked bytes (a file only)
  std::string sha256;
  // the link's content (a link only)
  std::string linkTarget;
  // where the entry lies in the full package (a file or a link)
  uint64_t localHeaderOffset = 0;
  uint64_t compressedSize = 0;
  uint16_t method = 0;
};

struct FileIndex {
  std::string component, version, packageFile;
  uint64_t packageSize = 0;
  std::vector<IndexedFile> files;
};

// Reads the index's JSON and applies every rule that needs nothing but the
// index: the size limit, format == kFileIndexFormat, the members and their
// types, "type" one of "file", "link", "dir", "method" 0 or 8, "mode" at most
// 07777, "sha256" 64 lower-case hex digits, a link's target not empty, each
// entry's local header and data ([offset, offset + 30 + path + compressed))
// within the package size, a stored file's compressed size equal to its
// size, and no path twice. INVALID_FORMAT on the first fault (FAIL_TO_PARSE_JSON
// for text that is no JSON); `out` is then unspecified. Used alone by the
// publishing tools; the launcher calls parseFileIndex.
[[nodiscard]] RESULT_CODE readFileIndexFields(const std::string& text, FileIndex& out);

// readFileIndexFields, then the rules of the install folder: every path is a
// name the unpacker accepts and that is, or lies beneath, none of the
// component's kept entries (the component named by "component"; an unknown
// name is refused), no two paths name one place after "." components are
// dropped, and every link target stays inside the tree. The index is refused
// as a whole: INVALID_FORMAT (or FAIL_TO_PARSE_JSON) on any fault.
[[nodiscard]] RESULT_CODE parseFileIndex(const std::string& text, FileIndex& out);

// The index as JSON text: one entry per line, members in a fixed order, so
// that serializing a parsed index gives the same text again.
std::string serializeFileIndex(const FileIndex& index);

// Where the kept index of the version record at `recordPath` lives: the same
// folder, `<record file name>.index.json`.
std::string keptIndexPath(const std::string& recordPath);

// Loads and parses (parseFileIndex) the kept index of the record at
// `recordPath`. FAIL_TO_LOAD when there is none or it cannot be read (a
// folder, a FIFO or a file above kMaxFileIndexBytes in its place too): the
// component then has no index. INVALID_FORMAT or FAIL_TO_PARSE_JSON for a kept
// index that is refused.
[[nodiscard]] RESULT_CODE loadKeptIndex(const std::string& recordPath, FileIndex& out);

// Writes `text` (an index that parseFileIndex accepted; kept byte for byte, as
// downloaded) as the kept index of the record at `recordPath` (its folder
// created when missing), durably: after
// a crash the old or the new index is there, never a part. SUCCESS or
// FAIL_TO_WRITE_FILE (the earlier kept index is then unchanged).
[[nodiscard]] RESULT_CODE saveKeptIndex(const std::string& recordPath, const std::string& text);
// The same with the serialized `index`.
[[nodiscard]] RESULT_CODE saveKeptIndex(const std::string& recordPath, const FileIndex& index);

// Removes the kept index of the record at `recordPath`; a missing one is
// success. False when it is there and cannot be removed.
bool removeKeptIndex(const std::string& recordPath);

}  // namespace Launcher
