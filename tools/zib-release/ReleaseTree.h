// The content of one version folder: every path below its root with what it
// holds, read without following links.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "TreeScan.h"

namespace ZibRelease {

// The same listing as the patch builder's (files, folders, links with their
// permission bits and modification times); links have size 0.
using EKind = ExpApply::EKind;
using SNode = ZibPatch::SNode;
using TTree = ZibPatch::TTree;
using ZibPatch::scanTree;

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
