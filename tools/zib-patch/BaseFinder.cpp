#include "BaseFinder.h"

#include <algorithm>
#include <unordered_set>

namespace ZibPatch {
namespace {

// Average distance between cut points: 2^kCutBits bytes.
constexpr unsigned kCutBits = 9;
// Only this much of a file is read for its sketch: enough to recognise it.
constexpr uint64_t kSketchReach = 64ull << 20;
// A feature shared by this many old files is boilerplate, not a sign of kinship.
constexpr size_t kCommonFeature = 48;

// Random 64-bit values, one per byte value, for the rolling hash.
struct SGear {
  uint64_t v[256];
  SGear() {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t& g : v) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      g = z ^ (z >> 31);
    }
  }
};

uint64_t _mix(uint64_t z) {
  z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDull;
  z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return z ^ (z >> 33);
}

std::string _leaf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string _folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The name up to its first dot, versionless, with the size class.
std::string _stemClass(const std::string& path, uint64_t size) {
  std::string leaf = _leaf(path);
  std::string stem = versionless(leaf.substr(0, leaf.find('.')));
  unsigned sizeClass = size ? 64u - static_cast<unsigned>(__builtin_clzll(size)) : 0;
  return stem + '\0' + std::to_string(sizeClass);
}

// How many trailing folder names two paths share, versionless.
int _sharedFolders(const std::string& a, const std::string& b) {
  std::string x = versionless(_folder(a)), y = versionless(_folder(b));
  int shared = 0;
  while (!x.empty() && !y.empty()) {
    std::string lx = _leaf(x), ly = _leaf(y);
    if (lx != ly) break;
    ++shared;
    x = _folder(x);
    y = _folder(y);
  }
  return shared;
}

}  // namespace

std::string versionless(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      out += text[i];
    } else if (out.empty() || out.back() != '#' || !(text[i - 1] >= '0' && text[i - 1] <= '9')) {
      out += '#';
    }
  }
  return out;
}

TSketch contentSketch(const uint8_t* data, uint64_t size, size_t features) {
  static const SGear gear;
  const uint64_t mask = (1ull << kCutBits) - 1;
  const uint64_t end = std::min(size, kSketchReach);
  std::vector<uint64_t> found;
  uint64_t h = 0;
  for (uint64_t i = 0; i < end; ++i) {
    h = (h << 1) + gear.v[data[i]];
    // the hash depends on the last 64 bytes only: a cut is where they match
    if (i >= 63 && (h >> (64 - kCutBits)) == (mask & 0x155)) found.push_back(_mix(h));
  }
  if (found.empty() && size > 0) {
    // too short for a cut: the whole content is its feature
    uint64_t whole = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < end; ++i) whole = (whole ^ data[i]) * 0x100000001B3ull;
    found.push_back(_mix(whole));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > features) found.resize(features);
  return found;
}

CBaseFinder::CBaseFinder(const std::vector<SOldFile>& old) : _old(old) {
  for (size_t i = 0; i < old.size(); ++i) {
    const SOldFile& f = old[i];
    if (f.size == 0 || !f.usable) continue;
    _byVersionlessPath[versionless(f.path)].push_back(i);
    _byName[_leaf(f.path)].push_back(i);
    _byVersionlessName[versionless(_leaf(f.path))].push_back(i);
    _byStemClass[_stemClass(f.path, f.size)].push_back(i);
    for (uint64_t feature : f.sketch) _byFeature[feature].push_back(i);
  }
}

std::vector<SCandidate> CBaseFinder::find(const std::string& path, uint64_t size,
                                          const TSketch& sketch, size_t limit,
                                          const std::function<bool(size_t)>& accept) const {
  std::unordered_map<size_t, int> score;
  auto vote = [&](const TIndex& index, const std::string& key, int points) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (size_t i : it->second) score[i] += points;
  };
  // the same place with version numbers changed is almost surely the same file
  vote(_byVersionlessPath, versionless(path), 1000);
  const std::string leaf = _leaf(path);
  auto named = _byName.find(leaf);
  if (named != _byName.end()) {
    // a common name ("__init__.py") says little: the folders decide
    for (size_t i : named->second) score[i] += 200 + 50 * _sharedFolders(path, _old[i].path);
  }
  vote(_byVersionlessName, versionless(leaf), 100);
  vote(_byStemClass, _stemClass(path, size), 60);
  for (uint64_t feature : sketch) {
    auto it = _byFeature.find(feature);
    if (it == _byFeature.end() || it->second.size() > kCommonFeature) continue;
    for (size_t i : it->second) score[i] += 40;
  }
  std::vector<SCandidate> out;
  for (const auto& kv : score)
    if (_old[kv.first].path != path && (!accept || accept(kv.first)))
      out.push_back({kv.first, kv.second});
  // best first; among equals the closest in size, then by path for a stable result
  std::sort(out.begin(), out.end(), [&](const SCandidate& a, const SCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    uint64_t da = _old[a.index].size > size ? _old[a.index].size - size : size - _old[a.index].size;
    uint64_t db = _old[b.index].size > size ? _old[b.index].size - size : size - _old[b.index].size;
    if (da != db) return da < db;
    return _old[a.index].path < _old[b.index].path;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace ZibPatch
