/*
 * Fetches byte ranges of one package with HTTP Range requests: fetchRanges checks and merges the
 * ranges, then a _Fetch hands them out through a shared atomic counter to the calling thread and
 * its workers. Each range is one _RangeRequest whose body-start hook checks status 206,
 * Content-Range and Content-Length before any byte reaches the sink, and whose output hook writes
 * bytes at their package offset and adds them to shared progress. The first failure, stored under
 * a mutex, becomes the result and raises an atomic flag that stops every thread from taking or
 * continuing a range. The first range always runs alone before any worker starts.
 */
#include "RangeFetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <mutex>
#include <thread>

#include "DownloadUtil.h"
#include "FailureDetail.h"
#include "RequestURL.h"
#include "util/Logger.h"

namespace Launcher {
namespace RangeFetch {

namespace {

using _Util::Logger;

// A request that can read the Content-Range of its answer while the body
// arrives.
class _RangeRequest : public CRequestURL {
 public:
  using CRequestURL::CRequestURL;
  // Out of the cancel pool before the base's destructor changes the object's
  // type: a cancelAll from another thread must not reach it meanwhile.
  ~_RangeRequest() override { _leavePool(); }

  // Empty string when the answer has no Content-Range; contentRangeIs rejects an empty value, so
  // such an answer is refused.
  std::string contentRange() const {
    curl_header* header = nullptr;
    // Index 0 with request -1 reads the header of the last request of the transfer, the one after
    // any redirect.
    if (curl_easy_header(_handle(), "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr) {
      return std::string();
    }
    return header->value;
  }
};

// Parses the decimal number at `text`, moving it past the digits. False when
// there is none or it overflows.
bool _number(const char*& text, uint64_t& value) {
  // Nothing is consumed and `value` is untouched when the first character is not a digit.
  if (*text < '0' || *text > '9') return false;
  value = 0;
  while (*text >= '0' && *text <= '9') {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Checked before multiplying: for example with value 1844674407370955161 and digit 6, 10 *
    // value + 6 would pass UINT64_MAX, so the test fails and false is returned.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++text;
  }
  return true;
}

// One fetch: the merged ranges, taken in order by up to `inFlight` threads.
class _Fetch {
 public:
  _Fetch(const CUpdateEnvironment& env, const std::string& url, uint64_t packageSize,
         std::vector<ByteRange> ranges, const RangeSink& sink)
      : _env(env), _url(url), _packageSize(packageSize), _ranges(std::move(ranges)), _sink(sink) {
    // The sum of the merged lengths is the denominator of the progress fraction.
    for (const auto& range : _ranges) _total += range.length;
  }

  RESULT_CODE run(size_t inFlight) {
    // the first answer tells whether the server has ranges at all: the other
    // requests start only after it, so that a server that sends the whole
    // file sends it once
    if (_takeOne() && _ranges.size() > 1) {
      // The first range is already done, so at most size - 1 remain; for 10 ranges and inFlight 4
      // this gives 4 threads, that is 3 workers plus the calling thread, and an inFlight of 0
      // still leaves the calling thread working alone.
      const size_t threads = std::max<size_t>(1, std::min(inFlight, _ranges.size() - 1));
      std::vector<std::thread> workers;
      for (size_t i = 1; i < threads; ++i) workers.emplace_back([this] { _work(); });
      _work();
      for (auto& worker : workers) worker.join();
    }
    // A cancel turns whatever failure the aborted requests produced into USERCANCELED; a fetch
    // that completed before the cancel still reports SUCCESS.
    if (_env.isCanceled() && _result != SUCCESS) return USERCANCELED;
    return _result;
  }

 private:
  void _work() {
    while (_takeOne()) {
    }
  }

  // Fetches the next range not taken yet. False when none is left or the
  // fetch failed.
  bool _takeOne() {
    // Checked before taking a slot so that after a failure no thread starts a new request.
    if (_failed.load()) return false;
    // Each call takes a distinct index; the counter keeps rising past the end, which only makes
    // the next check return false.
    const size_t next = _next.fetch_add(1);
    if (next >= _ranges.size()) return false;
    RESULT_CODE result = SUCCESS;
    // a range whose answer was wrong or broke off is asked once more
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (_env.isCanceled()) {
        result = USERCANCELED;
        break;
      }
      result = _fetchOne(_ranges[next]);
      // Only these two codes earn the second attempt; FAIL_TO_RESUME_DOWNLOAD, USERCANCELED and
      // sink codes end the range at once.
      if (result != MISMATCH_FILE_SIZE && result != FAIL_TO_DOWNLOAD) break;
      // No second attempt once another thread has failed the fetch.
      if (_failed.load()) break;
      Logger::debug("range %" PRIu64 "+%" PRIu64 " failed (%s), asking again : %s",
                    _ranges[next].offset, _ranges[next].length, toString(result), _url.c_str());
    }
    if (result != SUCCESS) {
      _fail(result);
      return false;
    }
    return true;
  }

  void _fail(RESULT_CODE result) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Only the first failure is kept; later codes from other threads are dropped, so the result
    // names what stopped the fetch.
    if (_result == SUCCESS) _result = result;
    _failed.store(true);
  }

  RESULT_CODE _fetchOne(const ByteRange& range) {
    _RangeRequest request(_env);
    // Merged ranges are never empty, so `last` does not wrap; for offset 100 and length 100 the
    // header asks bytes=100-199.
    const uint64_t last = range.offset + range.length - 1;
    const std::string header =
        "Range: bytes=" + std::to_string(range.offset) + "-" + std::to_string(last);
    RESULT_CODE refused = SUCCESS;
    uint64_t received = 0;
    request.addHttpHeader(header.c_str());
    // Runs once before any body byte: refusing here keeps a wrong answer, such as a whole file
    // sent as 200, from ever reaching the sink.
    request.setOnBodyStart([&](CRequestURL&) {
      if (_failed.load()) {
        refused = USERCANCELED;
        return false;
      }
      const int32_t status = request.getHttpStatusCode();
      if (status != 206) {
        Logger::debug("range answered with status %d : %s", status, _url.c_str());
        refused = FAIL_TO_RESUME_DOWNLOAD;
        return false;
      }
      const std::string contentRange = request.contentRange();
      // The total in the header must match `packageSize` too, so an answer from a different build
      // of the package is refused.
      if (!contentRangeIs(contentRange, range, _packageSize)) {
        Logger::debug("asked %s, answered \"%s\" : %s", header.c_str(), contentRange.c_str(),
                      _url.c_str());
        refused = MISMATCH_FILE_SIZE;
        return false;
      }
      const int64_t contentLength = request.getContentLength();
      // A negative length means the server gave none; the body length is then checked only as it
      // arrives and at the end.
      if (contentLength >= 0 && static_cast<uint64_t>(contentLength) != range.length) {
        refused = MISMATCH_FILE_SIZE;
        return false;
      }
      return true;
    });
    request.setURL(_url).setMethod(_Util::CURLWrapper::GET);
    request.setOutput([&](const char* bytes, size_t length) {
      if (_failed.load()) {
        refused = USERCANCELED;
        return false;
      }
      // Written as a subtraction so a body longer than the range is refused before any byte beyond
      // it reaches the sink.
      if (length > range.length - received) {
        refused = MISMATCH_FILE_SIZE;
        return false;
      }
      const RESULT_CODE written = _sink(range.offset + received, bytes, length);
      if (written != SUCCESS) {
        refused = written;
        // A sink failure is recorded right away rather than left for the retry loop, so other
        // threads stop and this code becomes the fetch's result.
        _fail(written);
        return false;
      }
      received += length;
      // Progress counts bytes of every thread; for a total of 1000 and 250 bytes done it reports
      // 0.25, and a zero total reports 1.0.
      const uint64_t done = _done.fetch_add(length) + length;
      _env.reportProgress(_total > 0 ? static_cast<float>(done) / static_cast<float>(_total)
                                     : 1.0f);
      return true;
    });
    const int32_t resultCode = request.perform();
    const int32_t status = request.getHttpStatusCode();
    // bytes of this range counted in a failed attempt are asked again
    if (refused != SUCCESS || resultCode != CURLE_OK || received != range.length) {
      // Taking back what this attempt added keeps progress from counting a range twice when it is
      // asked again.
      _done.fetch_sub(received);
    }
    if (refused != SUCCESS) {
      if (refused == MISMATCH_FILE_SIZE) noteDownloadFailure(_url, status);
      return refused;
    }
    // A 200 that completed was not refused by the hook only when no body chunk came; 416 means the
    // server will not serve the range.
    if (status == 416 || (resultCode == CURLE_OK && status == 200)) return FAIL_TO_RESUME_DOWNLOAD;
    // An abort from the environment's cancel is a cancel, not a download failure.
    if (resultCode == CURLE_ABORTED_BY_CALLBACK && _env.isCanceled()) return USERCANCELED;
    if (resultCode != CURLE_OK || status != 206) {
      Logger::debug("range transfer failed (result %d, status %d) : %s", resultCode, status,
                    _url.c_str());
      // An abort not caused by a cancel came from one of this request's own refusals or its stall
      // rule and is not noted as a server failure.
      if (resultCode != CURLE_ABORTED_BY_CALLBACK) noteDownloadFailure(_url, status);
      return FAIL_TO_DOWNLOAD;
    }
    // The transfer ended without error but short of the range; the caller's retry loop asks it
    // once more.
    if (received != range.length) {
      Logger::debug("range %" PRIu64 "+%" PRIu64 " ended after %" PRIu64 " bytes : %s",
                    range.offset, range.length, received, _url.c_str());
      noteDownloadFailure(_url, status);
      return MISMATCH_FILE_SIZE;
    }
    return SUCCESS;
  }

  const CUpdateEnvironment& _env;
  const std::string _url;
  const uint64_t _packageSize;
  const std::vector<ByteRange> _ranges;
  // Held by reference: the sink passed to fetchRanges lives until run returns.
  const RangeSink& _sink;
  uint64_t _total = 0;
  // Index of the next range to hand out, shared by all threads.
  std::atomic<size_t> _next{0};
  std::atomic<uint64_t> _done{0};
  std::atomic<bool> _failed{false};
  std::mutex _mutex;
  RESULT_CODE _result = SUCCESS;
};

}  // namespace

// The ranges are taken by value, so sorting leaves the caller's vector as it was.
std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges, uint64_t packageSize,
                                   uint64_t mergeGap) {
  std::vector<ByteRange> merged;
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
  for (ByteRange range : ranges) {
    if (range.offset >= packageSize) continue;
    range.length = std::min(range.length, packageSize - range.offset);
    if (range.length == 0) continue;
    if (!merged.empty()) {
      ByteRange& previous = merged.back();
      const uint64_t previousEnd = previous.offset + previous.length;
      // The first test also covers overlap, so the subtraction that follows never wraps; with a
      // gap of 64 KiB, {0,100} and {150,50} are 50 bytes apart and join into {0,200}.
      if (range.offset <= previousEnd || range.offset - previousEnd < mergeGap) {
        // The max keeps a range that lies wholly inside the previous one from shrinking it.
        previous.length = std::max(previousEnd, range.offset + range.length) - previous.offset;
        continue;
      }
    }
    merged.push_back(range);
  }
  return merged;
}

// Accepts leading spaces, a case-insensitive "bytes " prefix and trailing spaces or line ends; for
// example "bytes 100-199/5000" matches {100,100} of a 5000-byte package.
bool contentRangeIs(const std::string& value, const ByteRange& asked, uint64_t packageSize) {
  const char* text = value.c_str();
  while (*text == ' ') ++text;
  if (strncasecmp(text, "bytes ", 6) != 0) return false;
  text += 6;
  uint64_t first = 0;
  uint64_t last = 0;
  // Each separator is checked and stepped over in the same test; any other character between the
  // numbers fails the match.
  if (!_number(text, first) || *text++ != '-' || !_number(text, last) || *text++ != '/') {
    return false;
  }
  // An unknown total is accepted; a given total must equal the package size.
  if (*text == '*') {
    ++text;
  } else {
    uint64_t total = 0;
    if (!_number(text, total) || total != packageSize) return false;
  }
  while (*text == ' ' || *text == '\r' || *text == '\n') ++text;
  // An empty asked range never matches, since offset + length - 1 would not name a byte.
  return *text == '\0' && asked.length > 0 && first == asked.offset &&
         last == asked.offset + asked.length - 1;
}

RESULT_CODE fetchRanges(const CUpdateEnvironment& env, const std::string& url, uint64_t packageSize,
                        const std::vector<ByteRange>& ranges, const RangeSink& sink,
                        const Options& options) {
  if (url.empty() || !sink) return INVALID_PARAM;
  for (const auto& range : ranges) {
    // Written so the sum never overflows: a range reaching past the end makes the whole call
    // INVALID_PARAM instead of being clipped.
    if (range.offset > packageSize || range.length > packageSize - range.offset) {
      return INVALID_PARAM;
    }
  }
  std::vector<ByteRange> merged = mergeRanges(ranges, packageSize, options.mergeGap);
  // Only empty ranges were given, so no request is made.
  if (merged.empty()) return SUCCESS;
  _Fetch fetch(env, url, packageSize, std::move(merged), sink);
  return fetch.run(options.inFlight);
}

RESULT_CODE fetchRanges(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                        uint64_t packageSize, const std::vector<ByteRange>& ranges,
                        const RangeSink& sink, const Options& options) {
  // Each base URL of the list is tried with the same ranges; the sink may receive a range again
  // from the next server.
  return DownloadUtil::try_to_download(env, urls, path, [&](const std::string& url) {
    return fetchRanges(env, url, packageSize, ranges, sink, options);
  });
}

}  // namespace RangeFetch
}  // namespace Launcher
