// Trees on disk for the patch tests: temporary folders, files, links, and a
// snapshot that tells whether a tree changed in any byte, mode or name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "PatchFormat.h"
#include "expapply.h"

namespace ExpApplyTest {

class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  const std::string& path() const { return _path; }
  std::string operator/(const std::string& rel) const { return _path + "/" + rel; }

 private:
  std::string _path;
};

void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);
void makeDir(const std::string& path);
void makeLink(const std::string& target, const std::string& path);
// Makes `path` another name of the file `existing` (a hard link), replacing
// what stood at `path`.
void makeHardLink(const std::string& existing, const std::string& path);
// How many names the file at `path` has (0 when there is none).
size_t linkCount(const std::string& path);
void copyTree(const std::string& from, const std::string& to);
std::string randomBytes(size_t n, uint32_t seed);

// Path -> "kind mode content-or-link" for every path below root.
using TSnapshot = std::map<std::string, std::string>;
TSnapshot snapshot(const std::string& root);

// Two versions of an installed tree with every kind of change: edited text,
// binaries, a big file (4 MiB unless told) with small edits, a rename,
// deletions, a file that becomes a folder, new and empty folders, links and an
// executable bit.
void buildTwoVersions(const std::string& oldDir, const std::string& newDir,
                      size_t bigSize = 4 << 20);

// Builds a patch with the builder library (up to format `maxFormat`, 0: the
// builder's newest); fails the test on error.
void makePatch(const std::string& oldDir, const std::string& newDir, const std::string& out,
               int level = 3, uint32_t maxFormat = 0);

struct SRun {
  int32_t rc = -1;
  std::vector<ExaPatchProgress> messages;
};

// Applies `patchFiles` (parts in order) to `dir` through the exported calls.
// `onMessage` may answer for each progress message (default: continue).
using TAnswer = int32_t (*)(const ExaPatchProgress& msg, size_t index, void* ctx);
SRun applyPatchFiles(const std::vector<std::string>& patchFiles, const std::string& dir,
                     TAnswer onMessage = nullptr, void* ctx = nullptr, uint32_t intervalKiB = 512);

// The digest the file list gives a file of these bytes.
ExpApply::Digest contentDigest(const std::string& bytes);

// The header and file list of the patch file `patch`; fails the test when it
// does not read.
ExpApply::SPatchIndex indexOf(const std::string& patch);

// The entry that adds the file `path` holding `bytes` (mode 0644), made by
// `method` from a blob of `blobSize` bytes.
ExpApply::SEntry addedFile(const std::string& path, const std::string& bytes,
                           ExpApply::EMethod method, uint64_t blobSize);

// A patch file made by hand from `entries` and `data`, declaring `version`.
std::string writeHandMadePatch(const std::string& path,
                               const std::vector<ExpApply::SEntry>& entries,
                               const std::string& data, uint32_t version);

}  // namespace ExpApplyTest
