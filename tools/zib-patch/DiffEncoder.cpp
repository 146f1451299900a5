/*
 * Encodes a new file against an old one the way bsdiff does. A suffix array of the old file drives
 * a scan that cuts the new file into records: a run whose bytes are added to old bytes at an
 * offset, then a run sent as it is. The records become three zstd frames, each a single pass with
 * its own compressor: control numbers, bytewise differences and extra bytes. Only one compressor
 * lives at a time, after the suffix array is freed, and diffMemory estimates that peak.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "DiffEncoder.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ByteOrder.h"
#include "DiffDecoder.h"

namespace ZibPatch {
namespace {

// One record of the control stream, with the old position as an offset.
struct SRecord {
  // Absolute in the old file; the control stream stores it as a seek from the end of the previous
  // record's difference run.
  uint64_t oldFrom = 0;  // where the difference run starts in the old file
  uint64_t diffLen = 0;
  uint64_t extraLen = 0;
};

// A match at least this long that still does not beat the current offset
// clearly is stepped over instead of searched again at each of its bytes:
// bsdiff's scan is quadratic on long runs of one byte otherwise.
constexpr uint64_t kLongMatch = 4096;
// The streams' windows: both compressed in one pass each, the decoder holds one.
constexpr int kStreamWindowLog = 26;
// Ties the encoder's window to the decoder's limit, so no frame written here is refused for its
// window size.
static_assert(kStreamWindowLog <= static_cast<int>(ExpApply::kDiffWindowLogMax),
              "the decoder refuses larger windows");

// Counts equal leading bytes, bounded by the shorter side; 0 when either side is empty.
uint64_t _matchLen(const uint8_t* a, uint64_t an, const uint8_t* b, uint64_t bn) {
  const uint64_t n = std::min(an, bn);
  uint64_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of `nw` among the old file's suffixes: bsdiff's binary
// search over the suffix array.
uint64_t _search(const int32_t* sa, const uint8_t* old, uint64_t oldSize, const uint8_t* nw,
                 uint64_t size, uint64_t* pos) {
  // Needs oldSize of at least 1, which encodeDiff ensures; with one byte st and en are both 0.
  // Only min(suffix length, size) bytes are compared, so a suffix that is a prefix of nw sorts
  // low.
  uint64_t st = 0, en = oldSize - 1;
  while (en - st >= 2) {
    const uint64_t x = st + (en - st) / 2;
    const auto at = static_cast<uint64_t>(sa[x]);
    if (std::memcmp(old + at, nw, std::min(oldSize - at, size)) < 0)
      st = x;
    else
      en = x;
  }
  // The search ends with two neighbouring suffixes, and the longer common prefix of the two wins;
  // on a tie the later one, b.
  const auto a = static_cast<uint64_t>(sa[st]), b = static_cast<uint64_t>(sa[en]);
  const uint64_t x = _matchLen(old + a, oldSize - a, nw, size);
  const uint64_t y = _matchLen(old + b, oldSize - b, nw, size);
  *pos = x > y ? a : b;
  return std::max(x, y);
}

// bsdiff's scan: approximate matches extended forwards and backwards while
// at least half their bytes agree, the bytes between them sent as they are.
std::vector<SRecord> _records(const int32_t* sa, const uint8_t* old, int64_t oldSize,
                              const uint8_t* nw, int64_t size) {
  std::vector<SRecord> records;
  // lastScan and lastPos mark where the current aligned region starts in the new and the old file;
  // lastOffset is the old-minus-new offset that oldScore measures new matches against.
  int64_t scan = 0, len = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
  uint64_t found = 0;
  auto agrees = [&](int64_t at) {
    return at + lastOffset >= 0 && at + lastOffset < oldSize && old[at + lastOffset] == nw[at];
  };
  while (scan < size) {
    int64_t oldScore = 0;
    scan += len;
    int64_t scsc = scan;
    for (; scan < size; ++scan) {
      len = static_cast<int64_t>(_search(sa, old, static_cast<uint64_t>(oldSize), nw + scan,
                                         static_cast<uint64_t>(size - scan), &found));
      for (; scsc < scan + len; ++scsc)
        if (agrees(scsc)) ++oldScore;
      // Stops when the match is exactly what the current offset already gives, which is then
      // skipped below, or when it beats that offset by more than 8 bytes.
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      // Example: a 5000-byte match moves scan 4992 bytes on at once, removing each passed byte's
      // agreement, instead of searching again at each position.
      if (len >= static_cast<int64_t>(kLongMatch)) {
        // the current offset covers this run nearly as well: step over it
        const int64_t stop = scan + len - 8;
        for (; scan < stop; ++scan)
          if (agrees(scan)) --oldScore;
      }
      // The window moves on by one byte, so the byte leaving it stops counting.
      if (agrees(scan)) --oldScore;
    }
    const auto pos = static_cast<int64_t>(found);
    if (len == oldScore && scan != size) continue;

    int64_t s = 0, sf = 0, lenf = 0;
    // Extends the last match forwards to the length where 2*agreements - length peaks: with 3 of 4
    // bytes equal the score is 2, so the run keeps going while at least half agree.
    for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
      if (old[lastPos + i] == nw[lastScan + i]) ++s;
      ++i;
      if (s * 2 - i > sf * 2 - lenf) {
        sf = s;
        lenf = i;
      }
    }
    int64_t lenb = 0;
    if (scan < size) {
      int64_t sb = 0;
      s = 0;
      // Extends the new match backwards from pos and scan by the same rule, never past lastScan or
      // the old file's start.
      for (int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == nw[scan - i]) ++s;
        if (s * 2 - i > sb * 2 - lenb) {
          sb = s;
          lenb = i;
        }
      }
    }
    // When the two extensions overlap, the cut goes where forward agreements minus backward ones
    // in the overlap peak; lens bytes of it go forward, the rest backward.
    if (lastScan + lenf > scan - lenb) {
      const int64_t overlap = (lastScan + lenf) - (scan - lenb);
      int64_t ss = 0, lens = 0;
      s = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (nw[lastScan + lenf - overlap + i] == old[lastPos + lenf - overlap + i]) ++s;
        if (nw[scan - lenb + i] == old[pos - lenb + i]) --s;
        if (s > ss) {
          ss = s;
          lens = i + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }
    SRecord r;
    r.oldFrom = static_cast<uint64_t>(lastPos);
    r.diffLen = static_cast<uint64_t>(lenf);
    // The bytes between the forward extension and the backward one go out unchanged; the last
    // record, with scan at size, has lenb 0 and reaches the file's end.
    r.extraLen = static_cast<uint64_t>((scan - lenb) - (lastScan + lenf));
    // A record with nothing in it is dropped; the next record's seek is relative, so positions
    // stay right.
    if (r.diffLen + r.extraLen > 0) records.push_back(r);
    lastScan = scan - lenb;
    lastPos = pos - lenb;
    lastOffset = pos - scan;
  }
  return records;
}

// Seven bits per byte, low bits first, the high bit set while more follow: 300 becomes 0xAC 0x02.
void _putNumber(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Size 0 is treated as 1 because the library would take 0 for an unknown size.
ZSTD_compressionParameters _streamParams(uint64_t size, int level) {
  ZSTD_compressionParameters cp = ZSTD_getCParams(level, std::max<uint64_t>(size, 1), 0);
  cp.windowLog = std::min<unsigned>(cp.windowLog, kStreamWindowLog);
  return ZSTD_adjustCParams(cp, std::max<uint64_t>(size, 1), 0);
}

// One stream compressed as one frame that states its size, fed in pieces.
class CStreamOut {
 public:
  ~CStreamOut() { ZSTD_freeCCtx(_c); }
  // Must come before add; the bytes then added must total `size` exactly, or the frame cannot be
  // ended.
  bool begin(uint64_t size, int level, std::string* out) {
    _out = out;
    _c = ZSTD_createCCtx();
    auto set = [&](ZSTD_cParameter p, int v) {
      return !ZSTD_isError(ZSTD_CCtx_setParameter(_c, p, v));
    };
    const ZSTD_compressionParameters cp = _streamParams(size, level);
    return _c != nullptr && set(ZSTD_c_compressionLevel, level) &&
           set(ZSTD_c_windowLog, static_cast<int>(cp.windowLog)) &&
           set(ZSTD_c_chainLog, static_cast<int>(cp.chainLog)) &&
           set(ZSTD_c_hashLog, static_cast<int>(cp.hashLog)) && set(ZSTD_c_contentSizeFlag, 1) &&
           set(ZSTD_c_checksumFlag, 0) && set(ZSTD_c_nbWorkers, 0) &&
           !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(_c, size));
  }
  bool add(const uint8_t* p, size_t n, bool last) {
    ZSTD_inBuffer in{p, n, 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      // The output grows by one chunk per round and is trimmed back to what the library wrote.
      const size_t room = ZSTD_CStreamOutSize();
      const size_t was = _out->size();
      _out->resize(was + room);
      ZSTD_outBuffer o{&(*_out)[0] + was, room, 0};
      const size_t rc = ZSTD_compressStream2(_c, &o, &in, mode);
      _out->resize(was + o.pos);
      if (ZSTD_isError(rc)) return false;
      // With ZSTD_e_end a return of 0 means the frame is fully flushed; otherwise it is enough
      // that the input is taken.
      if (last ? rc == 0 : in.pos == in.size) return true;
    }
  }

 private:
  ZSTD_CCtx* _c = nullptr;
  std::string* _out = nullptr;
};

}  // namespace

// The suffix array holds 4 bytes per old byte and is freed before any compressor is made.
uint64_t diffMemory(uint64_t oldSize, uint64_t size, int level) {
  // the suffix array first; then one stream's compressor at a time
  return std::max<uint64_t>(4 * oldSize,
                            ZSTD_estimateCStreamSize_usingCParams(_streamParams(size, level)));
}

bool encodeDiff(const uint8_t* old, size_t oldSize, const uint8_t* data, size_t size, int level,
                std::string* out) {
  // Refuses an old file that divsufsort's 32-bit positions cannot hold.
  if (oldSize == 0 || oldSize >= kMaxDiffOld || size == 0) return false;
  std::vector<SRecord> records;
  {
    // nothrow turns a failed allocation into a false return instead of an exception.
    std::unique_ptr<int32_t[]> sa(new (std::nothrow) int32_t[oldSize]);
    if (!sa || divsufsort(old, sa.get(), static_cast<int32_t>(oldSize)) != 0) return false;
    records =
        _records(sa.get(), old, static_cast<int64_t>(oldSize), data, static_cast<int64_t>(size));
  }
  std::string control;
  uint64_t diffTotal = 0, extraTotal = 0, oldPos = 0;
  for (const SRecord& r : records) {
    const auto seek = static_cast<int64_t>(r.oldFrom - oldPos);
    // Zigzag coding: a seek of 3 becomes 6 and -3 becomes 5, so small backward seeks stay short.
    _putNumber(&control, (static_cast<uint64_t>(seek) << 1) ^ static_cast<uint64_t>(seek >> 63));
    _putNumber(&control, r.diffLen);
    _putNumber(&control, r.extraLen);
    oldPos = r.oldFrom + r.diffLen;
    diffTotal += r.diffLen;
    extraTotal += r.extraLen;
  }
  // one compressor at a time: the records are walked once per stream
  std::string frames[3];
  {
    CStreamOut controlOut;
    if (!controlOut.begin(control.size(), level, &frames[0]) ||
        !controlOut.add(reinterpret_cast<const uint8_t*>(control.data()), control.size(), true))
      return false;
  }
  {
    CStreamOut diffOut;
    if (!diffOut.begin(diffTotal, level, &frames[1])) return false;
    // Differences are taken byte by byte modulo 256, in 64 KiB pieces.
    std::vector<uint8_t> delta(64 << 10);
    uint64_t newPos = 0;
    for (const SRecord& r : records) {
      for (uint64_t done = 0; done < r.diffLen;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(r.diffLen - done, delta.size()));
        const uint8_t* o = old + r.oldFrom + done;
        const uint8_t* d = data + newPos + done;
        for (size_t i = 0; i < n; ++i) delta[i] = static_cast<uint8_t>(d[i] - o[i]);
        if (!diffOut.add(delta.data(), n, false)) return false;
        done += n;
      }
      newPos += r.diffLen + r.extraLen;
    }
    // Fails unless the records cover the new file to its last byte.
    if (newPos != size || !diffOut.add(nullptr, 0, true)) return false;
  }
  {
    CStreamOut extraOut;
    if (!extraOut.begin(extraTotal, level, &frames[2])) return false;
    uint64_t newPos = 0;
    for (const SRecord& r : records) {
      if (r.extraLen > 0 &&
          !extraOut.add(data + newPos + r.diffLen, static_cast<size_t>(r.extraLen), false))
        return false;
      newPos += r.diffLen + r.extraLen;
    }
    if (!extraOut.add(nullptr, 0, true)) return false;
  }
  out->clear();
  // Each frame's size goes first in 8 bytes, then the three frames back to back.
  for (const std::string& f : frames) _Util::appendLittleEndian(*out, f.size(), 8);
  for (const std::string& f : frames) out->append(f);
  return true;
}

}  // namespace ZibPatch
