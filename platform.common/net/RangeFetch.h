#pragma once
// Fetches chosen byte ranges of one package on the CDN with HTTP Range
// requests: the ranges a repair or an update from any version needs out of a
// full package. Neighbouring ranges are merged into one request; the first
// is asked alone, then several requests run at once (one thread each); every
// answer must be the asked range exactly: a 206 whose Content-Range names it
// and whose body has its length.
//
// A server that answers a range with the whole file (200) has no ranges: the
// fetch ends at once with FAIL_TO_RESUME_DOWNLOAD (its body refused, and no
// other request started), and the caller takes the full package instead. An answer of the wrong length or range, or a transfer
// that breaks, is asked once more; a second fault ends the fetch.
//
// Each request is one CRequestURL in the environment's cancel pool, under its
// stall rule: cancelling the update aborts the running requests and ends the
// fetch with USERCANCELED. Progress (bytes received of bytes asked) goes to
// the environment's sink from the request threads.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "URLConfig.h"
#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {
namespace RangeFetch {

// Bytes [offset, offset + length) of the package.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange& other) const {
    return offset == other.offset && length == other.length;
  }
};

// Ranges closer than this are fetched by one request (the bytes between them
// cost less than another request).
constexpr uint64_t kMergeGapBytes = 64 * 1024;
// Requests in flight at once.
constexpr size_t kRequestsInFlight = 4;

// The ranges sorted by offset, clipped to `packageSize`, empty ones dropped,
// and those that overlap or lie less than `mergeGap` bytes apart joined.
std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges, uint64_t packageSize,
                                   uint64_t mergeGap = kMergeGapBytes);

// Whether a Content-Range value ("bytes first-last/total") names exactly
// `asked` of a package of `packageSize` bytes (a total of "*" is accepted).
bool contentRangeIs(const std::string& value, const ByteRange& asked, uint64_t packageSize);

// Receives `size` bytes of the package at `offset`. Called from several
// threads at once (each for bytes of its own range); a range asked again is
// delivered again from its start. A code other than SUCCESS ends the fetch
// with it.
using RangeSink = std::function<RESULT_CODE(uint64_t offset, const char* bytes, size_t size)>;

struct Options {
  uint64_t mergeGap = kMergeGapBytes;
  size_t inFlight = kRequestsInFlight;
};

// Fetches `ranges` (merged first) of the package of `packageSize` bytes at
// `url` into `sink`; returns on the calling thread when every request ended.
// SUCCESS when every range arrived whole; FAIL_TO_RESUME_DOWNLOAD when the
// server does not answer ranges (200, 416); MISMATCH_FILE_SIZE when a range
// came twice with the wrong length or Content-Range; FAIL_TO_DOWNLOAD when a
// transfer failed twice (any other status, a broken or stalled transfer);
// USERCANCELED; INVALID_PARAM for an empty url or a range beyond the package;
// or the sink's code. On failure some ranges may have been delivered.
[[nodiscard]] RESULT_CODE fetchRanges(const CUpdateEnvironment& env, const std::string& url,
                                      uint64_t packageSize, const std::vector<ByteRange>& ranges,
                                      const RangeSink& sink, const Options& options = Options());

// The same over CDN base URL list `urls` + `path`, walked as
// DownloadUtil::try_to_download walks it: a base URL whose fetch fails moves
// on to the next; a server without ranges (FAIL_TO_RESUME_DOWNLOAD), a full
// volume and a cancel end the walk.
[[nodiscard]] RESULT_CODE fetchRanges(const CUpdateEnvironment& env, URLConfig::URLs& urls,
                                      const char* path, uint64_t packageSize,
                                      const std::vector<ByteRange>& ranges, const RangeSink& sink,
                                      const Options& options = Options());

}  // namespace RangeFetch
}  // namespace Launcher
