#define ZSTD_STATIC_LINKING_ONLY
#include "CopyFrame.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ZibPatch {
namespace {

// A frame's window is at most 2 GiB: prefix and file each stay below it.
constexpr uint64_t kMaxSide = 1ull << 31;
// A longer copy is sent as several matches at the same distance.
constexpr uint64_t kMaxMatch = 1ull << 30;

struct SCCtx {
  ZSTD_CCtx* p = ZSTD_createCCtx();
  ~SCCtx() { ZSTD_freeCCtx(p); }
};

struct SDCtx {
  ZSTD_DCtx* p = ZSTD_createDCtx();
  ~SDCtx() { ZSTD_freeDCtx(p); }
};

unsigned _windowLogFor(uint64_t largest) {
  unsigned log = 0;
  while ((1ull << log) <= largest) ++log;
  return std::max<unsigned>(log, ZSTD_WINDOWLOG_MIN);
}

// The copies as the frame's matches: the distance back from a byte of the
// file, placed after the prefix, to its copy in the prefix. The bytes after
// the last copy are the frame's last literals. False when a copy is out of
// order or reaches outside either side (the library takes matches unchecked).
bool _matchesOf(const std::vector<SCopy>& copies, uint64_t size, uint64_t prefixSize,
                std::vector<ZSTD_Sequence>* matches) {
  matches->reserve(copies.size());
  uint64_t end = 0;
  for (const SCopy& c : copies) {
    if (c.at < end || c.length < ZSTD_MINMATCH_MIN || c.length > size - c.at ||
        c.from >= prefixSize || c.length > prefixSize - c.from)
      return false;
    const auto distance = static_cast<unsigned>(prefixSize + c.at - c.from);
    auto literals = static_cast<unsigned>(c.at - end);
    for (uint64_t left = c.length; left > 0;) {
      // the whole rest when cutting would leave a piece too short for a match
      const uint64_t piece = left >= kMaxMatch + ZSTD_MINMATCH_MIN ? kMaxMatch : left;
      matches->push_back({distance, literals, static_cast<unsigned>(piece), 0});
      literals = 0;
      left -= piece;
    }
    end = c.at + c.length;
  }
  return true;
}

bool _decodesTo(const std::string& frame, const uint8_t* prefix, size_t prefixSize,
                const uint8_t* data, size_t size, unsigned windowLog) {
  SDCtx dctx;
  if (dctx.p == nullptr ||
      ZSTD_isError(ZSTD_DCtx_setParameter(dctx.p, ZSTD_d_windowLogMax,
                                          static_cast<int>(windowLog))) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.p, prefix, prefixSize)))
    return false;
  std::unique_ptr<uint8_t[]> back(new uint8_t[size + 1]);
  size_t n = ZSTD_decompressDCtx(dctx.p, back.get(), size + 1, frame.data(), frame.size());
  return !ZSTD_isError(n) && n == size && std::memcmp(back.get(), data, size) == 0;
}

}  // namespace

bool compressCopies(const uint8_t* data, size_t size, const uint8_t* prefix, size_t prefixSize,
                    const std::vector<SCopy>& copies, int level, std::string* out) {
  if (size >= kMaxSide || prefixSize >= kMaxSide || prefixSize == 0) return false;
  SCCtx cctx;
  if (cctx.p == nullptr) return false;
  auto set = [&](ZSTD_cParameter p, int v) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.p, p, v));
  };
  const unsigned windowLog = _windowLogFor(std::max<uint64_t>(size, prefixSize));
  // the matches come from the copies: the library's own match finder only
  // indexes the prefix, so the quickest one does
  bool ok = set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_strategy, ZSTD_fast) &&
            set(ZSTD_c_enableLongDistanceMatching, ZSTD_ps_disable) &&
            set(ZSTD_c_windowLog, static_cast<int>(windowLog)) &&
            set(ZSTD_c_minMatch, ZSTD_MINMATCH_MIN) && set(ZSTD_c_contentSizeFlag, 1) &&
            set(ZSTD_c_checksumFlag, 0) &&
            set(ZSTD_c_blockDelimiters, ZSTD_sf_noBlockDelimiters) &&
            !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.p, prefix, prefixSize));
  if (!ok) return false;
  // the library's own check of the matches takes a referenced prefix for no
  // history at all and refuses every match into it; they are checked above
  // instead, and the frame is decoded back below
  std::vector<ZSTD_Sequence> matches;
  if (!_matchesOf(copies, size, prefixSize, &matches)) return false;
  out->resize(ZSTD_compressBound(size));
  size_t n = ZSTD_compressSequences(cctx.p, out->data(), out->size(), matches.data(),
                                    matches.size(), data, size);
  if (ZSTD_isError(n)) return false;
  out->resize(n);
  out->shrink_to_fit();  // the blob waits in memory for its place in the patch
  return _decodesTo(*out, prefix, prefixSize, data, size, windowLog);
}

}  // namespace ZibPatch
