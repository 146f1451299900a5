// The few file-system and terminal operations the release tool needs beyond
// the standard library. Errors come back as texts naming the path and the
// system's reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZibRelease {
namespace SysOps {

// Creates `path` and any missing parents (mode 0755).
bool makeDirs(const std::string& path, std::string* error);
// Removes `path` and everything below it; a missing path is no error.
bool removeTree(const std::string& path, std::string* error);
// true: a folder (links followed); false: missing or something else.
bool isDirectory(const std::string& path);
// true when something (even a dangling link) is at `path`.
bool exists(const std::string& path);
// Moves `from` to `to`; fails when `to` exists.
bool renameNoReplace(const std::string& from, const std::string& to, std::string* error);
// Swaps the two paths in one step; both must exist.
bool exchange(const std::string& a, const std::string& b, std::string* error);
// Flushes a written file to the disk.
bool syncFile(const std::string& path, std::string* error);
// Size in bytes of a regular file, through links.
bool fileSize(const std::string& path, uint64_t* size, std::string* error);
// Reads a whole file of at most `limit` bytes.
bool readFile(const std::string& path, size_t limit, std::string* out, std::string* error);
// Writes `text` to `path` through a temporary file beside it that is flushed
// and renamed into place, so readers see the old or the new file, never a part.
bool writeFileAtomic(const std::string& path, const std::string& text, std::string* error);
// Creates `path` readable and writable by its owner only (0600) and writes
// `text` into it, flushed; fails, leaving it alone, when `path` exists.
bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string* error);
// Removes a file; a missing one is no error.
bool removeFile(const std::string& path, std::string* error);
// A random lower-case hex text of `bytes` * 2 characters, for temporary names.
std::string randomHex(size_t bytes);
// The names in folder `path` (without "." and ".."), sorted.
bool listFolder(const std::string& path, std::vector<std::string>* names, std::string* error);
// Bytes of the regular files below `path` (a file: its size), links not
// followed; what vanishes meanwhile counts as 0.
uint64_t treeBytes(const std::string& path);
// Flushes the folder `path` itself (the names created or renamed in it) and
// every regular file directly in it.
bool syncFolder(const std::string& path, std::string* error);
// Runs the program `argv[0]` (searched in PATH) with these arguments, no
// shell, standard output discarded; false unless it exits with status 0.
bool runProgram(const std::vector<std::string>& argv, std::string* error);
// Whether standard error is a terminal (progress bars redraw in place there).
bool stderrIsTerminal();

}  // namespace SysOps
}  // namespace ZibRelease
