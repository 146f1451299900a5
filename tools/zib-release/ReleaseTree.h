// The content of one version folder: every path below its root with what it
// holds, read without following links.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ZibRelease {

enum class EKind { File, Dir, Symlink };

struct SNode {
  EKind kind = EKind::File;
  uint32_t mode = 0;  // permission bits (0777); set-id and sticky bits are not carried
  uint64_t size = 0;  // files: bytes
  int64_t mtime = 0;  // seconds since 1970
  std::string link;   // links: the target text
};

// Paths relative to the root, '/'-separated, ordered by bytes.
using TTree = std::map<std::string, SNode>;

// Walks `root` without following links. False with `error` set when a folder
// cannot be read or a path holds something other than a file, folder or link.
bool scanTree(const std::string& root, TTree* out, std::string* error);

// Whether every path and link of `tree` can be carried to a player: names are
// UTF-8 without backslashes and fit a ZIP entry name of the launcher (1024
// bytes with a folder's trailing slash), links are relative, at most 4095
// bytes, stay inside the tree and climb ("..") only at their start. False with the first offence in
// `error`.
bool checkPortable(const TTree& tree, std::string* error);

// Opens a regular file of a scanned tree for reading. The file must still be
// a regular file of the scanned size; anything else is reported as changed.
class CSourceFile {
 public:
  CSourceFile() = default;
  ~CSourceFile();
  CSourceFile(const CSourceFile&) = delete;
  CSourceFile& operator=(const CSourceFile&) = delete;

  bool open(const std::string& path, uint64_t expectedSize, std::string* error);
  // Bytes read (0 at the end), or -1 with `error` set.
  int64_t read(void* buffer, size_t size, std::string* error);

 private:
  int _fd = -1;
  std::string _path;
};

}  // namespace ZibRelease
