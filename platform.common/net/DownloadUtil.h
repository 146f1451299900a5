#pragma once
// How the launcher fetches anything from its servers. Every download walks an
// ordered list of base URLs: the first is tried, and on failure the next, until
// one answer ends the walk. Each call runs in the environment it is given
// (UpdateEnvironment.h): each attempt is one CRequestURL in the environment's
// cancel pool, so cancelling the update aborts a running download and ends the
// walk with USERCANCELED; progress goes to the environment's sink.
//
// Each call runs on its caller's thread and rotates the list it is given
// without locking; a thread that downloads in parallel with others passes its
// own copy of the list. Every walk starts again at the list's first base URL.
//
// What a server sends is bounded: a text document is at most kMaxTextBytes, a
// file never grows past its expected size nor eats the volume's last
// download reserve bytes (the environment's; kDiskReserveBytes unless a test
// gives another), and every transfer obeys the environment's stall rule and
// the connection limit of CURLWrapper (a stalled or silent server fails that
// base URL).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "URLConfig.h"
#include "UpdateEnvironment.h"
#include "_base.h"
#include "util/Util_File.h"

namespace Launcher {
class CDownloadHash;
namespace DownloadUtil {

// Told about the bytes a file download writes, so that they can be used while
// the transfer runs (the streaming install of a full package). Its calls come
// from the downloading thread; none may block for long.
class CDownloadFollower {
 public:
  virtual ~CDownloadFollower() = default;
  // An attempt starts writing after the first `heldBytes` bytes of the file,
  // which are on disk (also after the file was emptied: 0).
  virtual void begin(uint64_t heldBytes) = 0;
  // The writer appended `bytes` more bytes. True when the follower is due for
  // more: the writer then flushes its stream and calls handOver().
  [[nodiscard]] virtual bool written(uint64_t bytes) = 0;
  // Everything written so far is on disk and may be read.
  virtual void handOver() = 0;
};

// The largest text document (URL configuration, manifest, routes) accepted:
// the size of the largest small file the launcher reads back from disk.
constexpr int64_t kMaxTextBytes = static_cast<int64_t>(_Util::kMaxSmallFileBytes);
// Free space a file download always leaves on its volume.
constexpr uint64_t kDiskReserveBytes = CUpdateEnvironment::kDownloadReserveBytes;

// One attempt on one full URL.
using Attempt = std::function<RESULT_CODE(const std::string& url)>;
// Receives a non-empty 2xx body and the full URL it came from. SUCCESS ends
// the walk; any other answer moves on to the next base URL.
using TextHandler = std::function<RESULT_CODE(const std::string& body, const std::string& url)>;

// The fallback walk. INVALID_PARAM_TARGET for a null or empty path. Stops at
// NOT_MODIFIED, FAIL_TO_RESUME_DOWNLOAD, NOT_ENOUGH_DISK_FREE_SPACE or an
// acceptable result; after any
// other result stops with USERCANCELED when the environment says the update
// must stop, else
// tries the next base URL. Returns the last attempt's result (FAIL_TO_DOWNLOAD
// when no URL could be built). The list is recovered on every stop.
RESULT_CODE try_to_download(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                            const Attempt& attempt);

// GETs base URL + path into memory, with `timeoutSeconds` as the limit of each
// attempt. An attempt without a non-empty 2xx body of at most kMaxTextBytes
// (a longer one is cut off as it arrives) gives FAIL_TO_DOWNLOAD_CONFIG;
// otherwise the handler's answer.
RESULT_CODE downloadText(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                         const TextHandler& handler, int64_t timeoutSeconds);

// Downloads CDN base URL + path into the open `file`. Without `resume` the file
// is emptied before each attempt; with it, each attempt asks for the bytes
// after those the file already holds. A transfer that breaks (drop, stall,
// time-out) keeps what it received for the next attempt or a later resume.
// INVALID_FILE when `file` holds no stream; FAIL_TO_RESUME_DOWNLOAD when the
// server refuses the range (416, or an answer that is not the asked range)
// and NOT_MODIFIED on 304: both end the walk and leave the file untouched.
// `expectedSize` 0 disables the size checks; otherwise held bytes +
// Content-Length must equal it (else MISMATCH_FILE_SIZE, reported to
// telemetry, the file kept), and a body that grows past it or a finished file
// of another size is MISMATCH_FILE_SIZE with the file emptied; both move on to
// the next base URL. A body that would leave less than the reserve free
// (or a write refused for lack of space) empties the file and ends the walk
// with NOT_ENOUGH_DISK_FREE_SPACE.
// With `hash`, what is written is hashed as it arrives (the held bytes of a
// resumed attempt once, from the file) and a complete file whose SHA-256 is
// not the expected one is emptied and fails as a size mismatch does, with the
// telemetry error "MISMATCH_FILE_HASH" (url, size); `hash` must name the
// file's path.
// With `follower`, it is told where each attempt starts and handed what is
// written as it arrives (see CDownloadFollower).
RESULT_CODE downloadCdnFile(const CUpdateEnvironment& env, const char* path, _Util::FilePtr& file,
                            bool resume, int64_t expectedSize, CDownloadHash* hash = nullptr,
                            CDownloadFollower* follower = nullptr);
// The same over an explicit base URL list.
RESULT_CODE downloadFile(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                         _Util::FilePtr& file, bool resume, int64_t expectedSize,
                         CDownloadHash* hash = nullptr, CDownloadFollower* follower = nullptr);

// Keeps `localPath` a current copy of CDN base URL + path (placeholders in
// `path` expanded) with a conditional request. The server's modification time
// is kept in `localPath` + ".cache" and sent back as "If-Modified-Since: "
// while the local file exists and the cache names the same path; a cache that
// cannot be read back (a folder, a FIFO, a device in its place, or damaged)
// asks unconditionally, and one that cannot be written is not kept. The body goes
// to `localPath` + ".part" and replaces `localPath` only when complete.
// SUCCESS also when the server answered 304 (nothing on disk changes);
// INVALID_PARAM for an empty path or a local path of 3 characters or fewer.
// The ".part" never survives a call.
RESULT_CODE updateCDNFile(const CUpdateEnvironment& env, const char* path, const char* localPath);
RESULT_CODE updateCDNFile(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                          const char* localPath);

// Bytes an unprivileged writer may still put on the volume holding `stream`,
// as the environment measures them (the blocks free for users, not those kept
// for the superuser); UINT64_MAX when the volume cannot be asked.
uint64_t availableBytes(const CUpdateEnvironment& env, FILE* stream);
// Starts the kernel's write-back of what `stream`'s file holds (no wait; the
// stream's own buffer is the caller's to flush first). A hint: nothing fails.
void startWriteBack(FILE* stream);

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
