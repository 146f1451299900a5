#include "CopyFinder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ZibPatch {
namespace {

// Windows of kMinCopy bytes are hashed: those of the base at every stride-th
// position, those of the new bytes at every position.
constexpr size_t kWindow = kMinCopy;
// The index holds at most this many windows of the base: a larger base is
// indexed at a longer stride.
constexpr uint64_t kMaxIndexed = 1ull << 24;
constexpr uint64_t kMinStride = 16;
// Candidates of one lookup checked on each side of the place the last copy
// points at, and how far each is followed to rank it.
constexpr size_t kCandidatesPerSide = 4;
constexpr uint64_t kRankLimit = 64 << 10;
// Parts of the new bytes scanned on their own, per thread; the new bytes are
// cut into kScanParts parts whatever the thread count, so the copies found
// are the same for any count.
constexpr unsigned kPartsPerThread = 4;
constexpr uint64_t kScanParts = 64;
// Parts are not cut smaller than this.
constexpr uint64_t kMinPart = 1 << 20;
// A part adds up the bytes it skipped into the shared count this often.
constexpr uint64_t kSkipReport = 64 << 10;

constexpr uint64_t kRollFactor = 0x100000001b3ull;  // odd: every byte moves the hash

// A polynomial hash of one window that can slide by a byte.
class CRollingHash {
 public:
  CRollingHash() {
    uint64_t p = 1;
    for (size_t i = 1; i < kWindow; ++i) p *= kRollFactor;
    _outFactor = p;
  }
  uint64_t of(const uint8_t* w) const {
    uint64_t h = 0;
    for (size_t i = 0; i < kWindow; ++i) h = h * kRollFactor + w[i];
    return h;
  }
  // The hash of the window one byte on: `out` leaves, `in` enters.
  uint64_t slide(uint64_t h, uint8_t out, uint8_t in) const {
    return (h - out * _outFactor) * kRollFactor + in;
  }

 private:
  uint64_t _outFactor = 1;
};

// The base's windows at every stride-th position, grouped by hash bucket;
// within a bucket in order of position.
class CBaseIndex {
 public:
  CBaseIndex(const uint8_t* base, size_t baseSize, unsigned threads);

  uint64_t stride() const { return _stride; }
  uint64_t bucketOf(uint64_t hash) const { return (hash * 0x9e3779b97f4a7c15ull) >> _shift; }
  // The block numbers (position / stride) of bucket `b`, ascending.
  const uint32_t* begin(uint64_t b) const { return _blocks.data() + _starts[b]; }
  const uint32_t* end(uint64_t b) const { return _blocks.data() + _starts[b + 1]; }

 private:
  uint64_t _stride = kMinStride;
  unsigned _shift = 63;
  std::vector<uint32_t> _starts;
  std::vector<uint32_t> _blocks;
};

// Runs work(i) for every i in [0, count) on up to `threads` threads, each
// taking every threads-th i (this thread too, and the stripes of threads that
// could not be started). False when any work failed (out of memory): what it
// made is then incomplete.
template <typename F>
bool _onThreads(unsigned threads, size_t count, const F& work) {
  threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, count)));
  std::atomic<bool> failed{false};
  auto stripe = [&](unsigned t) {
    try {
      for (size_t i = t; i < count; i += threads) work(i);
    } catch (...) {
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  unsigned started = 1;
  try {
    pool.reserve(threads);
    for (; started < threads; ++started) pool.emplace_back(stripe, started);
  } catch (...) {
    // fewer threads than asked: this one takes the rest
  }
  for (unsigned t = started; t < threads; ++t) stripe(t);
  stripe(0);
  for (std::thread& th : pool) th.join();
  return !failed;
}

CBaseIndex::CBaseIndex(const uint8_t* base, size_t baseSize, unsigned threads) {
  if (baseSize < kWindow) {
    _starts.assign(2, 0);
    return;
  }
  _stride = std::max<uint64_t>(kMinStride, (baseSize + kMaxIndexed - 1) / kMaxIndexed);
  const uint64_t blocks = (baseSize - kWindow) / _stride + 1;
  unsigned bits = 1;
  while ((1ull << bits) < blocks && bits < 30) ++bits;
  _shift = 64 - bits;
  const uint64_t buckets = 1ull << bits;

  std::vector<uint32_t> bucketOfBlock(blocks);
  const CRollingHash hash;
  const size_t parts = std::max<size_t>(1, threads) * kPartsPerThread;
  // plain arithmetic: nothing in it can fail
  (void)_onThreads(threads, parts, [&](size_t part) {
    for (uint64_t k = blocks * part / parts; k < blocks * (part + 1) / parts; ++k)
      bucketOfBlock[k] = static_cast<uint32_t>(bucketOf(hash.of(base + k * _stride)));
  });
  _starts.assign(buckets + 1, 0);
  for (uint32_t b : bucketOfBlock) ++_starts[b + 1];
  for (uint64_t b = 0; b < buckets; ++b) _starts[b + 1] += _starts[b];
  _blocks.resize(blocks);
  std::vector<uint32_t> fill(_starts.begin(), _starts.end() - 1);
  for (uint64_t k = 0; k < blocks; ++k) _blocks[fill[bucketOfBlock[k]]++] = static_cast<uint32_t>(k);
}

// Finds the copies in one part of the new bytes, [begin, end): a copy starts
// and ends inside the part.
class CPartScanner {
 public:
  CPartScanner(const CBaseIndex& index, const uint8_t* base, size_t baseSize, const uint8_t* data,
               uint64_t begin, uint64_t end)
      : _index(index), _base(base), _baseSize(baseSize), _data(data), _begin(begin), _end(end) {}

  // The part's copies; stops early once `skipped`, which every part adds the
  // bytes it found in no copy to, passes `skipLimit`.
  std::vector<SCopy> scan(std::atomic<uint64_t>& skipped, uint64_t skipLimit);

 private:
  // The length of the run of equal bytes at data[at] and base[from], at most `limit`.
  uint64_t _forward(uint64_t at, uint64_t from, uint64_t limit) const {
    limit = std::min({limit, _end - at, _baseSize - from});
    uint64_t n = 0;
    while (n + 8 <= limit && std::memcmp(_data + at + n, _base + from + n, 8) == 0) n += 8;
    while (n < limit && _data[at + n] == _base[from + n]) ++n;
    return n;
  }
  bool _windowAt(uint64_t at, int64_t from) const {
    return from >= 0 && static_cast<uint64_t>(from) + kWindow <= _baseSize &&
           std::memcmp(_data + at, _base + from, kWindow) == 0;
  }
  struct SFound {
    int64_t from = -1;  // none
    uint64_t length = 0;  // followed up to kRankLimit
  };
  // The base window that the bytes at `at` (hash `h`) follow furthest.
  SFound _lookUp(uint64_t at, uint64_t h) const;

  const CBaseIndex& _index;
  const uint8_t* _base;
  uint64_t _baseSize;
  const uint8_t* _data;
  uint64_t _begin, _end;
  // The last copy's from - at: where the next copy is expected.
  int64_t _shift = 0;
};

CPartScanner::SFound CPartScanner::_lookUp(uint64_t at, uint64_t h) const {
  const uint64_t b = _index.bucketOf(h);
  const uint32_t* first = _index.begin(b);
  const uint32_t* last = _index.end(b);
  SFound best;
  if (first == last) return best;
  const uint64_t stride = _index.stride();
  const int64_t expected = static_cast<int64_t>(at) + _shift;
  const uint32_t key = expected <= 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(
                                                static_cast<uint64_t>(expected) / stride, UINT32_MAX));
  const uint32_t* mid = std::lower_bound(first, last, key);
  const uint32_t* lo = mid - std::min<ptrdiff_t>(mid - first, kCandidatesPerSide);
  const uint32_t* hi = mid + std::min<ptrdiff_t>(last - mid, kCandidatesPerSide);
  uint64_t bestDistance = 0;
  for (const uint32_t* c = lo; c < hi; ++c) {
    const int64_t from = static_cast<int64_t>(*c * stride);
    if (!_windowAt(at, from)) continue;
    const uint64_t length = _forward(at, static_cast<uint64_t>(from), kRankLimit);
    const uint64_t distance = static_cast<uint64_t>(std::llabs(from - expected));
    if (length > best.length || (length == best.length && distance < bestDistance)) {
      best = {from, length};
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<SCopy> CPartScanner::scan(std::atomic<uint64_t>& skipped, uint64_t skipLimit) {
  std::vector<SCopy> copies;
  uint64_t unreported = 0;
  const CRollingHash roll;
  uint64_t literalsFrom = _begin;  // bytes from here on are not in a copy yet
  uint64_t at = _begin;
  uint64_t h = 0;
  bool hashed = false;
  while (at + kWindow <= _end) {
    // the copy the last one points at continues after an overwrite
    int64_t from = static_cast<int64_t>(at) + _shift;
    if (!_windowAt(at, from)) {
      h = hashed ? roll.slide(h, _data[at - 1], _data[at + kWindow - 1]) : roll.of(_data + at);
      hashed = true;
      SFound found = _lookUp(at, h);
      if (found.from < 0) {
        ++at;
        if (++unreported == kSkipReport) {
          if (skipped.fetch_add(unreported) + unreported > skipLimit) return copies;
          unreported = 0;
        }
        continue;
      }
      // the base is indexed at every stride-th place only: the copy at its
      // own place may show a few bytes on, behind a lookalike found first;
      // of the windows starting within a stride, the one followed furthest wins
      uint64_t foundAt = at;
      for (uint64_t k = 1; k < _index.stride() && found.length < kRankLimit &&
                           at + k + kWindow <= _end;
           ++k) {
        h = roll.slide(h, _data[at + k - 1], _data[at + k + kWindow - 1]);
        SFound later = _lookUp(at + k, h);
        if (later.from >= 0 && at + k + later.length > foundAt + found.length) {
          found = later;
          foundAt = at + k;
        }
      }
      at = foundAt;
      from = found.from;
    }
    uint64_t start = at, source = static_cast<uint64_t>(from);
    while (start > literalsFrom && source > 0 && _data[start - 1] == _base[source - 1]) {
      --start;
      --source;
    }
    const uint64_t length = (at - start) + _forward(at, static_cast<uint64_t>(from), UINT64_MAX);
    copies.push_back({start, source, length});
    at = start + length;
    literalsFrom = at;
    _shift = static_cast<int64_t>(source) - static_cast<int64_t>(start);
    hashed = false;
  }
  skipped += unreported;
  return copies;
}

// Joins the parts' copies: a copy cut at a part's end is continued by the
// next part's first one, and bytes left between the two that either reaches
// are taken in.
void _joinParts(const uint8_t* base, size_t baseSize, const uint8_t* data,
                std::vector<SCopy>* copies) {
  std::vector<SCopy> joined;
  joined.reserve(copies->size());
  for (SCopy c : *copies) {
    if (!joined.empty()) {
      SCopy& p = joined.back();
      uint64_t gapEnd = c.at;
      while (p.at + p.length < gapEnd && p.from + p.length < baseSize &&
             data[p.at + p.length] == base[p.from + p.length])
        ++p.length;
      while (c.at > p.at + p.length && c.from > 0 && data[c.at - 1] == base[c.from - 1]) {
        --c.at;
        --c.from;
        ++c.length;
      }
      if (p.at + p.length == c.at && p.from + p.length == c.from) {
        p.length += c.length;
        continue;
      }
    }
    joined.push_back(c);
  }
  copies->swap(joined);
}

}  // namespace

std::vector<SCopy> findCopies(const uint8_t* base, size_t baseSize, const uint8_t* data,
                              size_t size, uint64_t literalLimit, unsigned threads) {
  threads = std::max(1u, threads);
  if (baseSize < kWindow || size < kWindow) return {};
  const CBaseIndex index(base, baseSize, threads);
  const uint64_t parts = std::max<uint64_t>(
      1, std::min<uint64_t>(kScanParts, size / kMinPart));
  std::vector<std::vector<SCopy>> found(parts);
  std::atomic<uint64_t> skipped{0};
  const bool scanned = _onThreads(threads, parts, [&](size_t part) {
    CPartScanner scanner(index, base, baseSize, data, size * part / parts,
                         size * (part + 1) / parts);
    found[part] = scanner.scan(skipped, literalLimit);
  });
  // a part cut short by memory: the file goes the ordinary way
  if (!scanned || skipped > literalLimit) return {};
  std::vector<SCopy> copies;
  for (std::vector<SCopy>& part : found) copies.insert(copies.end(), part.begin(), part.end());
  _joinParts(base, baseSize, data, &copies);
  return copies;
}

uint64_t copiedBytes(const std::vector<SCopy>& copies) {
  uint64_t n = 0;
  for (const SCopy& c : copies) n += c.length;
  return n;
}

}  // namespace ZibPatch
