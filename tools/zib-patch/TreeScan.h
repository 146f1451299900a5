// Lists a directory tree: every path below the root with what it holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "PatchFormat.h"

namespace ZibPatch {

struct SNode {
  ExpApply::EKind kind = ExpApply::EKind::None;
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
  int64_t mtime = 0;  // seconds since 1970
  std::string link;   // links: the target text
};

// Paths relative to the root, '/'-separated, ordered by bytes.
using TTree = std::map<std::string, SNode>;

// Walks `root` without following links. Returns false with `error` set when a
// folder cannot be read or a path holds something other than a file, folder or
// symbolic link.
bool scanTree(const std::string& root, TTree* out, std::string* error);

}  // namespace ZibPatch
