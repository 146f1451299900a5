#pragma once
// The compact form of a kept index: the same entries as the kept JSON index,
// in a length-prefixed binary file beside it (`<record>.index.bin`), read at
// start-up instead of the JSON. It is a cache of this machine (host byte
// order): written only from an index that parseFileIndex accepted, it names
// the JSON file it was made from (size, modification time, inode, device) and
// ends with a CRC-32 of its bytes. A compact form that names another JSON
// file, is cut short or fails its CRC is not used; the JSON is read instead.
// Every function is pure or touches only the files it names; safe from any
// thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FileIndex.h"

namespace Launcher {

// Which file a compact form was made from.
struct IndexFileIdentity {
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const IndexFileIdentity& other) const {
    return size == other.size && modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds && inode == other.inode &&
           device == other.device;
  }
};

// Where the compact form of the kept index of the record at `recordPath`
// lives: `<record file name>.index.bin`.
std::string compactIndexPath(const std::string& recordPath);

// The identity of the regular file at `path` (links followed); the error
// number when there is none (ENOENT) or it cannot be looked at (platform half,
// CompactIndex_linux.cpp).
[[nodiscard]] int identityOf(const std::string& path, IndexFileIdentity& identity);

// The compact form of `index`, an index that parseFileIndex accepted, made
// from the JSON file of identity `source`.
std::string encodeCompactIndex(const FileIndex& index, const IndexFileIdentity& source);

// Reads a compact form back into `out`. False, `out` then unspecified, when
// the bytes are no compact form of this build, were made from another file
// than `source`, are cut short, fail their CRC, or hold an entry whose path
// is empty, absolute or climbs out of the install folder.
[[nodiscard]] bool decodeCompactIndex(const std::string& bytes, const IndexFileIdentity& source,
                                      FileIndex& out);

// What the quick check needs of one entry, its name a view into the bytes of
// the compact form (valid while those bytes are).
struct CompactEntryView {
  IndexedFile::Kind kind = IndexedFile::Kind::File;
  uint64_t size = 0;
  std::string_view path;
};

// The version and entries of a compact form, read in place: no entry is
// copied. Accepts and refuses exactly what decodeCompactIndex does; `out` is
// unspecified when it refuses.
struct CompactIndexView {
  std::string_view version;
  std::vector<CompactEntryView> files;
};
[[nodiscard]] bool viewCompactIndex(const std::string& bytes, const IndexFileIdentity& source,
                                    CompactIndexView& out);

}  // namespace Launcher
