#pragma once
// The launcher's HTTP client object: one libcurl easy handle with the fixed
// defaults (redirects followed, certificates verified, server file time
// requested, 30 s connection limit, the stall rule below), chainable setters
// for one request, a synchronous perform on the caller's thread, and the body
// streamed to a sink.
//
// Stall rule: a transfer that moves fewer than kStallMinBytesPerSecond bytes a
// second for kStallSeconds in a row ends with CURLE_OPERATION_TIMEDOUT. This
// also covers a server that accepts the connection and never answers.
//
// Cancellation may come from any thread (cancel(), or the pool's cancelAll).
// It never touches the easy handle: the transfer thread sees the atomic flag in
// the body and progress callbacks, so a cancelled transfer refuses its next
// chunk and, while it waits for data, ends within about one second
// (CURLE_ABORTED_BY_CALLBACK).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "CancelObj.h"

typedef void CURL;
struct curl_slist;

namespace _Util {

class CURLWrapper : public CCancelObj {
 public:
  enum Method : int { GET = 0, POST = 1 };
  // Receives one body chunk; false refuses the rest of the body.
  using Sink = std::function<bool(const char* bytes, size_t length)>;

  // Seconds allowed for the connection phase.
  static constexpr long kConnectTimeoutSeconds = 30;
  // The stall rule's defaults.
  static constexpr long kStallMinBytesPerSecond = 1024;
  static constexpr long kStallSeconds = 30;

  struct StallRule {
    long minBytesPerSecond;
    long seconds;
  };
  static constexpr StallRule kDefaultStallRule{kStallMinBytesPerSecond, kStallSeconds};

  // Initialises libcurl once per process (thread-safe) before the first handle.
  static bool globalInit();

  // Registers with `pool` (may be null) once built, for the wrapper's lifetime.
  explicit CURLWrapper(CCancelObj::Pool* pool = nullptr);
  // Leaves the pool first, then frees the handle. A subclass destructor that
  // may race with cancelAll calls _leavePool() itself before anything else.
  ~CURLWrapper() override;
  CURLWrapper(const CURLWrapper&) = delete;
  CURLWrapper& operator=(const CURLWrapper&) = delete;

  CURLWrapper& setURL(const std::string& url);
  // POST for Method::POST, GET for any other value.
  CURLWrapper& setMethod(Method method);
  // Not copied: `body` must stay alive until the transfer ends.
  CURLWrapper& setPostBody(const char* body);
  CURLWrapper& setUserAgent(const std::string& userAgent);
  // Limit for the whole transfer, in seconds.
  CURLWrapper& setTimeOut(int64_t seconds);
  // Asks for the body from `offset` on (a range request).
  CURLWrapper& setResumeFrom(int64_t offset);
  // Appends one header line ("Name: value"); null is ignored. Lines accumulate
  // over the wrapper's life.
  CURLWrapper& addHttpHeader(const char* line);
  CURLWrapper& enableVerifySSL(bool verify);
  // Replaces the stall rule (kDefaultStallRule until then) for the transfers
  // that follow.
  CURLWrapper& setStallRule(StallRule rule);
  CURLWrapper& setOutput(Sink sink);
  // Refuses a body longer than `bytes` (0: no limit, the default): a response
  // that announces more is refused before any byte reaches the sink, and one
  // that grows past it is cut off at the chunk that would exceed it. The
  // transfer then fails (CURLE_FILESIZE_EXCEEDED or CURLE_WRITE_ERROR) and the
  // wrapper is cancelled, as for any refused body.
  CURLWrapper& setMaxBodySize(int64_t bytes);
  // Clears `buffer` and appends every body chunk to it. `buffer` must outlive
  // the transfers.
  CURLWrapper& setOutput(std::string& buffer);

  // Runs the transfer to its end on the calling thread; the libcurl result
  // code (CURLcode). Resets the status cache, the body-started flag and the
  // body byte count first.
  int32_t perform();

  // The HTTP status of the last transfer; 0 when no response was received.
  int32_t getHttpStatusCode();
  // The response's Content-Length, -1 when unknown.
  int64_t getContentLength() const;
  // The document's modification time on the server (seconds since 1970), -1
  // when the server sent none.
  int64_t getFileTime() const;
  // The last URL used after redirects; empty when none.
  std::string getFinalURL() const;

  static bool isSuccessResultCode(int32_t resultCode);
  static bool isSuccessStatusCode(int32_t statusCode);
  // Outside 200..299 and not 304 (a not-modified answer is valid).
  static bool isInvalidStatusCode(int32_t statusCode);
  // Result code 0 and a 2xx status.
  virtual bool isSuccess(int32_t resultCode);

  // Cancellation hook; runs on the cancelling thread, possibly while the
  // transfer runs, so it must not touch the easy handle.
  void OnCancel() override;

 protected:
  virtual void OnPerformBefore();
  // Asked once per transfer, at the first chunk of a 2xx body; false refuses
  // the body and cancels the wrapper.
  virtual bool OnBodyStart();
  virtual void OnPerformResult(int32_t resultCode);

  // For subclasses: with `joinPool` false the wrapper stays out of `pool`, and
  // the subclass calls _joinPool(pool) at the end of its own constructor, so
  // that a cancelAll never reaches a half-built object.
  CURLWrapper(CCancelObj::Pool* pool, bool joinPool);

  CURL* _handle() const { return _curl; }

 private:
  friend struct _CallBacks;
  void _applyDefaults();
  // Body callback logic; the number of bytes accepted (0 refuses).
  size_t OnCallFunctor(const char* bytes, size_t length);

  Sink _sink;
  curl_slist* _headers = nullptr;
  CURL* _curl = nullptr;
  int32_t _statusCode = -1;
  bool _bodyStarted = false;
  int64_t _maxBodySize = 0;
  int64_t _bodyBytes = 0;
};

}  // namespace _Util
