#include "CURLWrapper.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

namespace _Util {

// libcurl's C callbacks, forwarding to the wrapper given as their user data.
struct _CallBacks {
  static size_t onRecvBody(char* bytes, size_t size, size_t count, void* user) {
    auto* wrapper = static_cast<CURLWrapper*>(user);
    if (wrapper == nullptr) return 0;
    return wrapper->OnCallFunctor(bytes, size * count);
  }

  // Called by libcurl at least once a second, also while it waits for data:
  // the only way a cancellation from another thread reaches a running
  // transfer (libcurl forbids changing options of a running handle).
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* wrapper = static_cast<CURLWrapper*>(user);
    return (wrapper != nullptr && wrapper->isCanceled()) ? 1 : 0;
  }
};

bool CURLWrapper::globalInit() {
  static std::once_flag once;
  static bool initialized = false;
  std::call_once(once, [] { initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialized;
}

CURLWrapper::CURLWrapper(CCancelObj::Pool* pool) : CURLWrapper(pool, true) {}

CURLWrapper::CURLWrapper(CCancelObj::Pool* pool, bool joinPool) : CCancelObj(nullptr) {
  globalInit();
  _curl = curl_easy_init();
  if (_curl != nullptr) _applyDefaults();
  if (joinPool) _joinPool(pool);
}

void CURLWrapper::_applyDefaults() {
  curl_easy_setopt(_curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(_curl, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // A server that stops sending (or never answers) must not hold the update
  // forever: too little progress for too long ends the transfer.
  setStallRule(kDefaultStallRule);
  // Transfers run on worker threads: no signals for name-resolution limits.
  curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
  // Bodies arrive in pieces of up to 512 KiB (libcurl's largest) instead of
  // 16 KiB: a large package then costs a fraction of the receive, write and
  // progress calls, and downloads as fast as the curl tool does.
  curl_easy_setopt(_curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, &_CallBacks::onProgress);
  curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
}

CURLWrapper::~CURLWrapper() {
  _leavePool();
  if (_curl != nullptr) curl_easy_cleanup(_curl);
  if (_headers != nullptr) curl_slist_free_all(_headers);
}

CURLWrapper& CURLWrapper::setURL(const std::string& url) {
  curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
  return *this;
}

CURLWrapper& CURLWrapper::setMethod(Method method) {
  curl_easy_setopt(_curl, CURLOPT_POST, method == POST ? 1L : 0L);
  return *this;
}

CURLWrapper& CURLWrapper::setPostBody(const char* body) {
  curl_easy_setopt(_curl, CURLOPT_POSTFIELDS, body);
  return *this;
}

CURLWrapper& CURLWrapper::setUserAgent(const std::string& userAgent) {
  curl_easy_setopt(_curl, CURLOPT_USERAGENT, userAgent.c_str());
  return *this;
}

CURLWrapper& CURLWrapper::setTimeOut(int64_t seconds) {
  curl_easy_setopt(_curl, CURLOPT_TIMEOUT, static_cast<long>(seconds));
  return *this;
}

CURLWrapper& CURLWrapper::setResumeFrom(int64_t offset) {
  curl_easy_setopt(_curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
  return *this;
}

CURLWrapper& CURLWrapper::addHttpHeader(const char* line) {
  if (line == nullptr) return *this;
  curl_slist* extended = curl_slist_append(_headers, line);
  if (extended == nullptr) return *this;
  _headers = extended;
  curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
  return *this;
}

CURLWrapper& CURLWrapper::enableVerifySSL(bool verify) {
  curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  return *this;
}

CURLWrapper& CURLWrapper::setStallRule(StallRule rule) {
  curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_LIMIT, rule.minBytesPerSecond);
  curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_TIME, rule.seconds);
  return *this;
}

CURLWrapper& CURLWrapper::setOutput(Sink sink) {
  _sink = std::move(sink);
  curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &_CallBacks::onRecvBody);
  curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(_curl, CURLOPT_NOBODY, 0L);
  return *this;
}

CURLWrapper& CURLWrapper::setMaxBodySize(int64_t bytes) {
  _maxBodySize = bytes > 0 ? bytes : 0;
  // libcurl refuses an announced length above it before the body starts; a
  // body without a length is counted in the body callback.
  curl_easy_setopt(_curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(_maxBodySize));
  return *this;
}

CURLWrapper& CURLWrapper::setOutput(std::string& buffer) {
  buffer.clear();
  std::string* target = &buffer;
  return setOutput([target](const char* bytes, size_t length) {
    target->append(bytes, length);
    return true;
  });
}

int32_t CURLWrapper::perform() {
  _statusCode = -1;
  _bodyStarted = false;
  _bodyBytes = 0;
  OnPerformBefore();
  const int32_t result =
      _curl == nullptr ? static_cast<int32_t>(CURLE_FAILED_INIT) : curl_easy_perform(_curl);
  OnPerformResult(result);
  return result;
}

int32_t CURLWrapper::getHttpStatusCode() {
  if (_statusCode != -1) return _statusCode;
  long status = 0;
  if (_curl == nullptr || curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    status = 0;
  }
  _statusCode = static_cast<int32_t>(status);
  return _statusCode;
}

int64_t CURLWrapper::getContentLength() const {
  curl_off_t length = -1;
  if (_curl == nullptr ||
      curl_easy_getinfo(_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return length;
}

int64_t CURLWrapper::getFileTime() const {
  curl_off_t time = -1;
  if (_curl == nullptr || curl_easy_getinfo(_curl, CURLINFO_FILETIME_T, &time) != CURLE_OK) {
    return -1;
  }
  return time;
}

std::string CURLWrapper::getFinalURL() const {
  char* url = nullptr;
  if (_curl == nullptr || curl_easy_getinfo(_curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
      url == nullptr) {
    return std::string();
  }
  return url;
}

bool CURLWrapper::isSuccessResultCode(int32_t resultCode) { return resultCode == CURLE_OK; }

bool CURLWrapper::isSuccessStatusCode(int32_t statusCode) {
  return statusCode >= 200 && statusCode <= 299;
}

bool CURLWrapper::isInvalidStatusCode(int32_t statusCode) {
  return !isSuccessStatusCode(statusCode) && statusCode != 304;
}

bool CURLWrapper::isSuccess(int32_t resultCode) {
  return isSuccessResultCode(resultCode) && isSuccessStatusCode(getHttpStatusCode());
}

// The cancelled flag is already set; the progress callback ends a running
// transfer within a second, the body callback refuses the next chunk.
void CURLWrapper::OnCancel() {}

void CURLWrapper::OnPerformBefore() {}

bool CURLWrapper::OnBodyStart() { return true; }

void CURLWrapper::OnPerformResult(int32_t) {}

size_t CURLWrapper::OnCallFunctor(const char* bytes, size_t length) {
  if (isCanceled()) return 0;
  if (!_bodyStarted) {
    if (isSuccessStatusCode(getHttpStatusCode()) && OnBodyStart()) {
      _bodyStarted = true;
    } else {
      cancel();
      return 0;
    }
  }
  if (!_sink) {
    cancel();
    return 0;
  }
  if (length == 0) return 0;
  if (_maxBodySize > 0 && _bodyBytes + static_cast<int64_t>(length) > _maxBodySize) {
    // libcurl's own limit does not stop a body that grows while it runs
    cancel();
    return 0;
  }
  _bodyBytes += static_cast<int64_t>(length);
  if (!_sink(bytes, length)) {
    cancel();
    return 0;
  }
  return length;
}

}  // namespace _Util
