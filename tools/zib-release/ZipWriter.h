// Writes a ZIP archive with minizip's zip interface, the way the launcher and
// Info-ZIP unzip read it back: entries made by a Unix host (version made by
// 3.45), Unix type and permission bits in the upper half of the external
// attributes, the modification time as a local DOS date plus an extended
// time stamp (UTC seconds), names flagged UTF-8 when they are not ASCII, and
// ZIP64 records where sizes or offsets outgrow 32 bits.
#pragma once

#include <cstdint>
#include <string>

#include "ReleaseTree.h"

namespace ZibRelease {

class CProgressBar;

class CZipWriter {
 public:
  // `level`: deflate level 0..9, 0 stores every entry uncompressed.
  explicit CZipWriter(int level);
  // Closes an archive that was not closed; its file is then incomplete.
  ~CZipWriter();
  CZipWriter(const CZipWriter&) = delete;
  CZipWriter& operator=(const CZipWriter&) = delete;

  // Creates (or truncates) the archive file at `path`.
  bool create(const std::string& path, std::string* error);
  // A folder entry "<name>/".
  bool addDirectory(const std::string& name, const SNode& node, std::string* error);
  // A link entry whose content is the link's target.
  bool addSymlink(const std::string& name, const SNode& node, std::string* error);
  // A file entry with the bytes of `sourcePath`, which must still have
  // node.size bytes. Every chunk read is reported to `progress` (may be null).
  bool addFile(const std::string& name, const SNode& node, const std::string& sourcePath,
               CProgressBar* progress, std::string* error);
  // Writes the central directory and closes the file.
  bool close(std::string* error);

 private:
  bool _open(const std::string& name, const SNode& node, uint32_t unixType, bool compress,
             bool zip64, std::string* error);
  bool _write(const void* data, size_t size, std::string* error);
  bool _closeEntry(std::string* error);

  int _level;
  void* _zip = nullptr;  // zipFile
  uint64_t _entries = 0;
  std::string _path;
};

}  // namespace ZibRelease
