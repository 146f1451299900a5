/*
 * Implements CRequestURL's hooks around each CURLWrapper perform and a name table for libcurl
 * result codes. OnPerformBefore cancels a request whose environment says stop, sets the
 * process-wide user agent when one is set and stamps the start time; OnBodyStart defers to the
 * owner's callback; OnPerformResult stamps the end time and writes at most one telemetry record
 * for a failed or badly answered request. The request joins the environment's cancel pool as the
 * last step of its constructor and leaves it as the first step of its destructor.
 */
#include "RequestURL.h"

#include <cstdio>

#include "rum/LogBuilder.h"
#include "util/Util_SysInfo.h"

namespace Launcher {

namespace {

// libcurl's CURLcode enumerators in the order of its public header; retired
// slots keep the header's OBSOLETE names.
const char* const kCurlCodeNames[] = {
    "CURLE_OK",
    "CURLE_UNSUPPORTED_PROTOCOL",
    "CURLE_FAILED_INIT",
    "CURLE_URL_MALFORMAT",
    "CURLE_NOT_BUILT_IN",
    "CURLE_COULDNT_RESOLVE_PROXY",
    "CURLE_COULDNT_RESOLVE_HOST",
    "CURLE_COULDNT_CONNECT",
    "CURLE_WEIRD_SERVER_REPLY",
    "CURLE_REMOTE_ACCESS_DENIED",
    "CURLE_FTP_ACCEPT_FAILED",
    "CURLE_FTP_WEIRD_PASS_REPLY",
    "CURLE_FTP_ACCEPT_TIMEOUT",
    "CURLE_FTP_WEIRD_PASV_REPLY",
    "CURLE_FTP_WEIRD_227_FORMAT",
    "CURLE_FTP_CANT_GET_HOST",
    "CURLE_HTTP2",
    "CURLE_FTP_COULDNT_SET_TYPE",
    "CURLE_PARTIAL_FILE",
    "CURLE_FTP_COULDNT_RETR_FILE",
    "CURLE_OBSOLETE20",
    "CURLE_QUOTE_ERROR",
    "CURLE_HTTP_RETURNED_ERROR",
    "CURLE_WRITE_ERROR",
    "CURLE_OBSOLETE24",
    "CURLE_UPLOAD_FAILED",
    "CURLE_READ_ERROR",
    "CURLE_OUT_OF_MEMORY",
    "CURLE_OPERATION_TIMEDOUT",
    "CURLE_OBSOLETE29",
    "CURLE_FTP_PORT_FAILED",
    "CURLE_FTP_COULDNT_USE_REST",
    "CURLE_OBSOLETE32",
    "CURLE_RANGE_ERROR",
    "CURLE_HTTP_POST_ERROR",
    "CURLE_SSL_CONNECT_ERROR",
    "CURLE_BAD_DOWNLOAD_RESUME",
    "CURLE_FILE_COULDNT_READ_FILE",
    "CURLE_LDAP_CANNOT_BIND",
    "CURLE_LDAP_SEARCH_FAILED",
    "CURLE_OBSOLETE40",
    "CURLE_FUNCTION_NOT_FOUND",
    "CURLE_ABORTED_BY_CALLBACK",
    "CURLE_BAD_FUNCTION_ARGUMENT",
    "CURLE_OBSOLETE44",
    "CURLE_INTERFACE_FAILED",
    "CURLE_OBSOLETE46",
    "CURLE_TOO_MANY_REDIRECTS",
    "CURLE_UNKNOWN_OPTION",
    "CURLE_SETOPT_OPTION_SYNTAX",
    "CURLE_OBSOLETE50",
    "CURLE_OBSOLETE51",
    "CURLE_GOT_NOTHING",
    "CURLE_SSL_ENGINE_NOTFOUND",
    "CURLE_SSL_ENGINE_SETFAILED",
    "CURLE_SEND_ERROR",
    "CURLE_RECV_ERROR",
    "CURLE_OBSOLETE57",
    "CURLE_SSL_CERTPROBLEM",
    "CURLE_SSL_CIPHER",
    "CURLE_PEER_FAILED_VERIFICATION",
    "CURLE_BAD_CONTENT_ENCODING",
    "CURLE_OBSOLETE62",
    "CURLE_FILESIZE_EXCEEDED",
    "CURLE_USE_SSL_FAILED",
    "CURLE_SEND_FAIL_REWIND",
    "CURLE_SSL_ENGINE_INITFAILED",
    "CURLE_LOGIN_DENIED",
    "CURLE_TFTP_NOTFOUND",
    "CURLE_TFTP_PERM",
    "CURLE_REMOTE_DISK_FULL",
    "CURLE_TFTP_ILLEGAL",
    "CURLE_TFTP_UNKNOWNID",
    "CURLE_REMOTE_FILE_EXISTS",
    "CURLE_TFTP_NOSUCHUSER",
    "CURLE_OBSOLETE75",
    "CURLE_OBSOLETE76",
    "CURLE_SSL_CACERT_BADFILE",
    "CURLE_REMOTE_FILE_NOT_FOUND",
    "CURLE_SSH",
    "CURLE_SSL_SHUTDOWN_FAILED",
    "CURLE_AGAIN",
    "CURLE_SSL_CRL_BADFILE",
    "CURLE_SSL_ISSUER_ERROR",
    "CURLE_FTP_PRET_FAILED",
    "CURLE_RTSP_CSEQ_ERROR",
    "CURLE_RTSP_SESSION_ERROR",
    "CURLE_FTP_BAD_FILE_LIST",
    "CURLE_CHUNK_FAILED",
    "CURLE_NO_CONNECTION_AVAILABLE",
    "CURLE_SSL_PINNEDPUBKEYNOTMATCH",
    "CURLE_SSL_INVALIDCERTSTATUS",
    "CURLE_HTTP2_STREAM",
    "CURLE_RECURSIVE_API_CALL",
    "CURLE_AUTH_ERROR",
    "CURLE_HTTP3",
    "CURLE_QUIC_CONNECT_ERROR",
    "CURLE_PROXY",
    "CURLE_SSL_CLIENTCERT",
    "CURLE_UNRECOVERABLE_POLL",
    "CURL_LAST",
};

// A function-local static is built on first use, so it exists before any other static object reads
// it.
std::string& _defaultUserAgent() {
  static std::string userAgent;
  return userAgent;
}

}  // namespace

namespace CURLErrors {

// Indexed directly by the code; for example 42 gives "CURLE_ABORTED_BY_CALLBACK", and -1 or 101
// give "[-1]" and "[101]".
std::string toString(int32_t resultCode) {
  constexpr int32_t count =
      static_cast<int32_t>(sizeof(kCurlCodeNames) / sizeof(kCurlCodeNames[0]));
  // Adding or removing a name without updating the range breaks the build instead of shifting
  // every later name.
  static_assert(count == 101, "names for 0..100");
  if (resultCode >= 0 && resultCode < count) return kCurlCodeNames[resultCode];
  char text[32];
  snprintf(text, sizeof(text), "[%d]", resultCode);
  return text;
}

}  // namespace CURLErrors

// Joins the pool only once fully built: a cancelAll from another thread must
// not reach a half-built request.
CRequestURL::CRequestURL(const CUpdateEnvironment& env)
    : CURLWrapper(env.cancelPool(), false), _stopping([env] { return env.isCanceled(); }) {
  // The stall rule is set before the pool join, so a cancel never meets a request still being
  // configured.
  setStallRule(env.stallRule());
  _joinPool(env.cancelPool());
}

// Out of the pool before anything is torn down: a cancelAll from another
// thread must not reach a half-destroyed request.
CRequestURL::~CRequestURL() { _leavePool(); }

CRequestURL& CRequestURL::enableRUMLog(bool enable) {
  _rumLog = enable;
  return *this;
}

CRequestURL& CRequestURL::setOnBodyStart(OnBodyStartFn onBodyStart) {
  _onBodyStart = std::move(onBodyStart);
  return *this;
}

std::string CRequestURL::formatUserAgent(const std::string& osFullname,
                                         const std::string& osVersion,
                                         const std::string& architecture,
                                         const std::string& product, const std::string& version) {
  // For example "Linux", "6.1", "x86_64", "Launcher", "2.0" give "Mozilla/5.0 (Linux; 6.1; x86_64)
  // Launcher/2.0".
  return "Mozilla/5.0 (" + osFullname + "; " + osVersion + "; " + architecture + ") " + product +
         "/" + version;
}

void CRequestURL::setDefaultUserAgent(const std::string& product, const std::string& version) {
  // Writes the shared string without a lock; every request reads it in OnPerformBefore.
  _defaultUserAgent() = formatUserAgent(_Util::getOSFullname(), _Util::getOSVersion(),
                                        _Util::getArchitecture(), product, version);
}

const std::string& CRequestURL::getDefaultUserAgent() { return _defaultUserAgent(); }

int32_t CRequestURL::getLatencyMs() const {
  // Both times start at zero, so before any perform this is 0; a perform still running gives the
  // previous span.
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(_end - _start).count());
}

void CRequestURL::OnPerformBefore() {
  // The launcher is closing: a transfer that starts now (a manifest prefetch
  // whose thread began after the exit's cancelAll) would otherwise run to its
  // time limit and hold up the exit. The request is registered already, so a
  // cancel that comes later reaches it through the pool.
  if (!isCanceled() && _stopping()) cancel();
  const std::string& userAgent = _defaultUserAgent();
  // An empty default leaves the wrapper's own user agent in place.
  if (!userAgent.empty()) setUserAgent(userAgent);
  // Stamped after the cancel check and user-agent setup, so latency covers only the transfer.
  _start = Clock::now();
}

// With no callback set every body is accepted.
bool CRequestURL::OnBodyStart() { return _onBodyStart ? _onBodyStart(*this) : true; }

void CRequestURL::OnPerformResult(int32_t resultCode) {
  // The end time is always stamped, even when no record is written, so getLatencyMs stays valid.
  _end = Clock::now();
  // A cancelled request or one with telemetry off writes nothing.
  if (!_rumLog || isCanceled()) return;
  const int32_t statusCode = getHttpStatusCode();
  // A transport failure wins over the status: the record then carries the curl code name, the
  // status only as a field.
  if (resultCode != 0) {
    _writeRecord("Request.Failed", CURLErrors::toString(resultCode), statusCode);
  } else if (isInvalidStatusCode(statusCode)) {
    // Sixteen bytes hold any int32 in decimal with its sign.
    char text[16];
    snprintf(text, sizeof(text), "%d", statusCode);
    _writeRecord("Request.InvalidStatusCode", text, statusCode);
  }
}

void CRequestURL::_writeRecord(const char* name, const std::string& result, int32_t statusCode) {
  // Each record carries the final URL after redirects, the result text, the status and the latency
  // of this perform.
  RUM::LogFactory::error(name)
      .putValueString("url", getFinalURL())
      .putValueString("result", result)
      .putValueInt("statusCode", statusCode)
      .putValueInt("latency", getLatencyMs())
      .enQueue(false);
}

}  // namespace Launcher
