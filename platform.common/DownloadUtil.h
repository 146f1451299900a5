#pragma once
// How the launcher fetches anything from its servers. Every download walks an
// ordered list of base URLs: the first is tried, and on failure the next, until
// one answer ends the walk. Each attempt is one CRequestURL registered in the
// main process's cancellation pool, so closing the launcher aborts a running
// download and ends the walk with USERCANCELED.
//
// Each call runs on its caller's thread and rotates the list it is given
// without locking; a thread that downloads in parallel with others passes its
// own copy of the list. Every walk starts again at the list's first base URL.

#include <cstdint>
#include <functional>
#include <string>

#include "URLConfig.h"
#include "_base.h"

namespace _Util {
class FilePtr;
}

namespace Launcher {
namespace DownloadUtil {

// One attempt on one full URL.
using Attempt = std::function<RESULT_CODE(const std::string& url)>;
// Receives a non-empty 2xx body and the full URL it came from. SUCCESS ends
// the walk; any other answer moves on to the next base URL.
using TextHandler = std::function<RESULT_CODE(const std::string& body, const std::string& url)>;

// The fallback walk. INVALID_PARAM_TARGET for a null or empty path. Stops at
// NOT_MODIFIED, FAIL_TO_RESUME_DOWNLOAD or an acceptable result; after any
// other result stops with USERCANCELED when the launcher is being closed, else
// tries the next base URL. Returns the last attempt's result (FAIL_TO_DOWNLOAD
// when no URL could be built). The list is recovered on every stop.
RESULT_CODE try_to_download(URLConfig::URLs& urls, const char* path, const Attempt& attempt);

// GETs base URL + path into memory, with `timeoutSeconds` as the limit of each
// attempt. An attempt without a non-empty 2xx body gives
// FAIL_TO_DOWNLOAD_CONFIG; otherwise the handler's answer.
RESULT_CODE downloadText(URLConfig::URLs& urls, const char* path, const TextHandler& handler,
                         int64_t timeoutSeconds);

// Downloads CDN base URL + path into the open `file`. Without `resume` the file
// is emptied before each attempt; with it, each attempt asks for the bytes
// after those the file already holds. `expectedSize` 0 disables the size check
// (held bytes + Content-Length must equal it). INVALID_FILE when `file` holds
// no stream; FAIL_TO_RESUME_DOWNLOAD on 416 and NOT_MODIFIED on 304 (both end
// the walk); MISMATCH_FILE_SIZE (also reported to telemetry) moves on.
RESULT_CODE downloadCdnFile(const char* path, _Util::FilePtr& file, bool resume,
                            int64_t expectedSize);
// The same over an explicit base URL list.
RESULT_CODE downloadFile(URLConfig::URLs& urls, const char* path, _Util::FilePtr& file, bool resume,
                         int64_t expectedSize);

// Keeps `localPath` a current copy of CDN base URL + path (placeholders in
// `path` expanded) with a conditional request. The server's modification time
// is kept in `localPath` + ".cache" and sent back as "If-Modified-Since: "
// while the local file exists and the cache names the same path. The body goes
// to `localPath` + ".part" and replaces `localPath` only when complete.
// SUCCESS also when the server answered 304 (nothing on disk changes);
// INVALID_PARAM for an empty path or a local path of 3 characters or fewer.
RESULT_CODE updateCDNFile(const char* path, const char* localPath);
RESULT_CODE updateCDNFile(URLConfig::URLs& urls, const char* path, const char* localPath);

// The ".cache" file: 16 header bytes, little-endian, then the request path
// with its NUL.
namespace CacheFile {
constexpr uint16_t MAGIC = 53210;
constexpr int16_t VERSION = 1;
constexpr size_t HEADER_SIZE = 16;
constexpr size_t MIN_SIZE = 24;
}  // namespace CacheFile

}  // namespace DownloadUtil
}  // namespace Launcher
