// Finds files of the old tree that may serve as base for a file of the new
// one: the same name in another folder, the same name with a version number
// changed ("libfoo-1.2.3.so" and "libfoo-1.2.4.so", "python3.11/" and
// "python3.12/"), the same stem in the same size class, or shared content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sha256.h"

namespace ZibPatch {

// A small summary of a file's content: the lowest hashes of the stretches
// that end where a rolling hash hits a fixed pattern. Cut points follow the
// content, so an insertion moves them along; two files that share most of
// their bytes share most of their sketch. More `features` see more of what
// files share beyond what many files share.
using TSketch = std::vector<uint64_t>;
constexpr size_t kSketchSize = 32;
TSketch contentSketch(const uint8_t* data, uint64_t size, size_t features = kSketchSize);

// A file that may serve as base: of the old tree, or a new file of the patch.
struct SOldFile {
  std::string path;
  uint64_t size = 0;
  ExpApply::Digest hash{};
  TSketch sketch;
  bool usable = false;  // may serve as base
};

// A candidate and how strongly names and content point at it.
struct SCandidate {
  size_t index = 0;  // into the old files
  int score = 0;
};

class CBaseFinder {
 public:
  // Indexes the usable files of `old` (which must outlive the finder); files
  // of size 0 are left out.
  explicit CBaseFinder(const std::vector<SOldFile>& old);

  // At most `limit` files other than `path` itself (and, given `accept`,
  // only those it accepts), best first; empty when nothing points at any.
  std::vector<SCandidate> find(const std::string& path, uint64_t size, const TSketch& sketch,
                               size_t limit,
                               const std::function<bool(size_t)>& accept = nullptr) const;

  // A score at which a candidate is used without trying it first (large files).
  static constexpr int kStrong = 300;

 private:
  using TIndex = std::unordered_map<std::string, std::vector<size_t>>;
  const std::vector<SOldFile>& _old;
  TIndex _byVersionlessPath, _byName, _byVersionlessName, _byStemClass;
  std::unordered_map<uint64_t, std::vector<size_t>> _byFeature;
};

// `text` with every run of digits replaced by '#'.
std::string versionless(const std::string& text);

}  // namespace ZibPatch
