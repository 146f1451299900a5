// Walking and changing a directory tree through directory descriptors, never
// following a symbolic link on the way.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Fd.h"
#include "PatchFormat.h"

namespace ExpApply {

struct SSplitPath {
  std::vector<std::string> dirs;  // the folders leading to the leaf
  std::string leaf;
};

SSplitPath splitPath(const std::string& path);

enum class EWalk {
  Ok,       // every folder opened
  Missing,  // a component is absent or is not a folder
  Symlink,  // a component is a symbolic link
  Error,    // the system refused (permissions, descriptors, ...)
};

struct SDirWalk {
  EWalk status = EWalk::Error;
  SharedFd fd;       // the deepest folder opened (the root when none could be)
  size_t depth = 0;  // how many components were opened
  int err = 0;
};

// Opens root/dirs[0]/.../dirs[n-1] one component at a time without following
// links.
SDirWalk walkDir(int rootFd, const std::vector<std::string>& dirs);

// The same for a folder given as a relative path ("" is the root itself).
SDirWalk walkFolder(int rootFd, const std::string& folder);

// The folders of a tree, each opened once (without following links) and kept
// open for the calls after it, so that a run opens a folder once rather than
// once per file below it. Thread-safe. The tree's folders must stay where
// they are between two calls, or the changed paths be forgotten.
class CDirCache {
 public:
  // `rootFd` must stay open while the cache is used.
  explicit CDirCache(int rootFd) : _root(rootFd) {}

  // As walkDir() and walkFolder(), with the folders opened kept.
  SDirWalk walk(const std::vector<std::string>& dirs);
  SDirWalk walkFolder(const std::string& folder);

  // Forgets `folder` and every folder below it (it was moved, made or removed).
  void forget(const std::string& folder);

 private:
  // Kept open at most; beyond that the cache starts again (descriptors are
  // a limited resource, and runs visit the tree in path order).
  static constexpr size_t kMaxOpen = 256;

  int _root;
  std::mutex _mutex;
  SharedFd _rootFd;
  std::map<std::string, SharedFd> _open;
};

// Opens a folder given as a path (relative to the current directory or
// absolute); this path itself may go through links.
CFd openRootDir(const std::string& path, int* err);

struct SNodeInfo {
  EKind kind = EKind::None;  // None: nothing at that name
  uint64_t size = 0;
  uint32_t mode = 0;  // permission bits
  std::string link;
  uint64_t dev = 0;  // identity of what is there
  uint64_t ino = 0;
  uint64_t links = 0;  // how many names the file has, here and anywhere else
};

// Describes `name` in `dirFd` without following it. Returns 0 or errno.
[[nodiscard]] int statAt(int dirFd, const std::string& name, SNodeInfo* out);

// Removes `name` in `dirFd` and, for a folder, everything below it. Best
// effort; returns false when something stayed.
[[nodiscard]] bool removeTree(int dirFd, const std::string& name);

// Maps errno to a library code: a full disk or quota gives EXAPATCH_DISK_FULL,
// anything else `otherwise`.
[[nodiscard]] int codeForErrno(int err, int otherwise);

}  // namespace ExpApply
