#include "DownloadUtil.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DownloadHash.h"
#include "FailureDetail.h"
#include "LauncherUtil.h"
#include "RequestURL.h"
#include "rum/LogBuilder.h"
#include "util/ByteOrder.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Launcher {
namespace DownloadUtil {

namespace {

using _Util::Logger;

// One file download over a base URL list, in `env` (which must outlive it).
// The hooks see each attempt's request: `prepare` before it is configured
// further, `complete` after a transfer that ended without a libcurl error.
class _FileDownloader {
 public:
  using Hook = std::function<void(CRequestURL&)>;

  explicit _FileDownloader(const CUpdateEnvironment& env) : _env(env) {}

  Hook prepare;
  Hook complete;
  // Checks the SHA-256 of what is written, when set.
  CDownloadHash* hash = nullptr;
  // Told about what is written, when set.
  CDownloadFollower* follower = nullptr;

  RESULT_CODE exec(URLConfig::URLs& urls, const char* path, _Util::FilePtr& file,
                   int64_t expectedSize) {
    if (!file) return INVALID_FILE;
    return try_to_download(_env, urls, path, [&](const std::string& url) {
      return _attempt(url, file, expectedSize);
    });
  }

 private:
  RESULT_CODE _attempt(const std::string& url, _Util::FilePtr& file, int64_t expectedSize) {
    FILE* stream = file.get();
    CRequestURL request(_env);
    fflush(stream);
    if (prepare) prepare(request);
    // Writes continue after the bytes the file holds, whatever the stream's
    // position after a truncation.
    fseek(stream, 0, SEEK_END);
    const int64_t offset = file.size();
    if (offset > 0) request.setResumeFrom(offset);
    if (hash != nullptr && !hash->begin(static_cast<uint64_t>(offset))) return FAIL_TO_OPEN_FILE;
    if (follower != nullptr) follower->begin(static_cast<uint64_t>(offset));

    int64_t received = offset;
    int64_t total = offset;
    RESULT_CODE result = SUCCESS;
    // bytes written since the volume's free space was last asked (the first
    // piece always asks)
    uint64_t sinceSpaceCheck = kSpaceCheckBytes;
    // bytes written since write-back was last started
    uint64_t sinceWriteBack = 0;

    // Bytes proven wrong are dropped at once, so that no later attempt or
    // start resumes after them.
    auto discard = [&] {
      file.setEOF(0);
      fseek(stream, 0, SEEK_SET);
      received = 0;
    };
    // Hands what the stream buffers to the file; a full volume drops the bytes.
    auto flushed = [&] {
      if (fflush(stream) == 0) return true;
      if (errno == ENOSPC || errno == EDQUOT) {
        discard();
        result = NOT_ENOUGH_DISK_FREE_SPACE;
      }
      return false;
    };

    request.setOnBodyStart([&](CRequestURL& started) {
      const int64_t contentLength = started.getContentLength();
      total = offset + (contentLength > 0 ? contentLength : 0);
      if (contentLength > 0 && expectedSize != 0 && total != expectedSize) {
        RUM::LogFactory::error("MISMATCH_FILE_SIZE")
            .putValueString("url", url)
            .putValueLong("expectSize", static_cast<uint64_t>(expectedSize))
            .putValueLong("total", static_cast<uint64_t>(total))
            .putValueLong("contentLength", static_cast<uint64_t>(contentLength))
            .enQueue(false);
        result = MISMATCH_FILE_SIZE;
        return false;
      }
      return true;
    });
    request.setURL(url).setMethod(_Util::CURLWrapper::GET);
    request.setOutput([&](const char* bytes, size_t length) {
      const int64_t after = received + static_cast<int64_t>(length);
      if (expectedSize > 0 && after > expectedSize) {
        // never write past the declared size, whatever the server sends
        Logger::debug("body longer than %lld bytes : %s", static_cast<long long>(expectedSize),
                      url.c_str());
        discard();
        result = MISMATCH_FILE_SIZE;
        return false;
      }
      sinceSpaceCheck += length;
      if (sinceSpaceCheck >= kSpaceCheckBytes) {
        sinceSpaceCheck = 0;
        if (!_roomFor(stream, kSpaceCheckBytes + length)) {
          Logger::debug("not enough free space for %s", url.c_str());
          discard();
          result = NOT_ENOUGH_DISK_FREE_SPACE;
          return false;
        }
      }
      if (fwrite(bytes, 1, length, stream) != length) {
        if (errno == ENOSPC || errno == EDQUOT) {
          discard();
          result = NOT_ENOUGH_DISK_FREE_SPACE;
        }
        return false;
      }
      // the hash and the follower read the file behind the writer: what they
      // may read must be on disk
      const bool hashDue = hash != nullptr && hash->written(length);
      const bool followerDue = follower != nullptr && follower->written(length);
      sinceWriteBack += length;
      const bool writeBackDue = sinceWriteBack >= kWriteBackBytes;
      if (hashDue || followerDue || writeBackDue) {
        if (!flushed()) return false;
        if (hashDue) hash->handOver();
        if (followerDue) follower->handOver();
      }
      if (writeBackDue) {
        // the disk takes the file while the transfer goes on, so the flush
        // before an install does not wait for the whole package
        startWriteBack(stream);
        sinceWriteBack = 0;
      }
      received = after;
      float progress = total > 0 ? static_cast<float>(received) / static_cast<float>(total) : 0.0f;
      _env.reportProgress(progress > 1.0f ? 1.0f : progress);
      return true;
    });

    const int32_t resultCode = request.perform();
    if (fflush(stream) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
      discard();
      result = NOT_ENOUGH_DISK_FREE_SPACE;
    }
    const int32_t statusCode = request.getHttpStatusCode();
    if (result != SUCCESS || statusCode == 416) noteDownloadFailure(url, statusCode);
    if (result != SUCCESS) return result;
    if (statusCode == 416) return FAIL_TO_RESUME_DOWNLOAD;
    if (offset > 0 && resultCode == CURLE_RANGE_ERROR) {
      // the server answered the range with the whole file (or without saying
      // which bytes it sends): the held bytes cannot be continued here
      Logger::debug("range refused (status %d) : %s", statusCode, url.c_str());
      return FAIL_TO_RESUME_DOWNLOAD;
    }
    if (statusCode == 304) {
      Logger::debug("already newest url  : %s", url.c_str());
      return NOT_MODIFIED;
    }
    // A completed transfer counts only with a 2xx status: an error status
    // without a body delivers nothing and must not pass for the file.
    if (resultCode == 0 && _Util::CURLWrapper::isSuccessStatusCode(statusCode)) {
      if (expectedSize > 0 && file.size() != expectedSize) {
        Logger::debug("downloaded %lld bytes of %lld : %s", static_cast<long long>(file.size()),
                      static_cast<long long>(expectedSize), url.c_str());
        discard();
        return MISMATCH_FILE_SIZE;
      }
      if (hash != nullptr && !hash->matches()) return _refuseHash(url, file, received);
      if (complete) complete(request);
      return SUCCESS;
    }
    Logger::debug("Fail to download result code %d statuscode %d - %s", resultCode, statusCode,
                  url.c_str());
    // a transfer the launcher itself cancelled says nothing about the server
    if (resultCode != CURLE_ABORTED_BY_CALLBACK) noteDownloadFailure(url, statusCode);
    return FAIL_TO_DOWNLOAD;
  }

  // The volume's free space is asked once per this many bytes written; each
  // check makes sure the bytes up to the next one fit above the reserve.
  static constexpr uint64_t kSpaceCheckBytes = 1 << 20;
  // Write-back of the file is started once per this many bytes written.
  static constexpr uint64_t kWriteBackBytes = 8 << 20;

  // Whether `length` more bytes leave the volume of `stream` its reserve.
  bool _roomFor(FILE* stream, size_t length) const {
    const uint64_t available = availableBytes(_env, stream);
    return available >= static_cast<uint64_t>(length) &&
           available - static_cast<uint64_t>(length) >= _env.downloadReserveBytes();
  }

  // The complete file is not what the manifest signed: it is emptied, so the
  // next base URL (and any later attempt) starts from the first byte, and the
  // attempt fails as a size mismatch does.
  static RESULT_CODE _refuseHash(const std::string& url, _Util::FilePtr& file, int64_t size) {
    Logger::debug("sha256 mismatch, file dropped : %s", url.c_str());
    RUM::LogFactory::error("MISMATCH_FILE_HASH")
        .putValueString("url", url)
        .putValueLong("size", static_cast<uint64_t>(size))
        .enQueue(false);
    file.setEOF(0);
    return MISMATCH_FILE_SIZE;
  }

  const CUpdateEnvironment& _env;
};

// The ".cache" file of updateCDNFile, always at least MIN_SIZE bytes.
struct _CacheFile {
  std::string bytes;

  explicit _CacheFile(const std::string& path) : bytes(_Util::readAllFile<std::string>(path)) {
    if (bytes.size() < CacheFile::MIN_SIZE) bytes.resize(CacheFile::MIN_SIZE, '\0');
    if (_readLE(0, 2) != CacheFile::MAGIC ||
        static_cast<int16_t>(_readLE(2, 2)) != CacheFile::VERSION) {
      _writeLE(0, 2, CacheFile::MAGIC);
      _writeLE(2, 2, static_cast<uint16_t>(CacheFile::VERSION));
    }
  }

  int64_t time() const { return static_cast<int64_t>(_readLE(8, 8)); }

  // The stored request path: the text from byte 16 up to its NUL.
  std::string path() const {
    const size_t end = bytes.find('\0', CacheFile::HEADER_SIZE);
    return bytes.substr(CacheFile::HEADER_SIZE, end == std::string::npos
                                                    ? std::string::npos
                                                    : end - CacheFile::HEADER_SIZE);
  }

  static std::string build(int64_t time, const std::string& path) {
    _CacheFile file;
    file._writeLE(0, 2, CacheFile::MAGIC);
    file._writeLE(2, 2, static_cast<uint16_t>(CacheFile::VERSION));
    file._writeLE(8, 8, static_cast<uint64_t>(time));
    file.bytes.resize(CacheFile::HEADER_SIZE);
    file.bytes += path;
    file.bytes.push_back('\0');
    return file.bytes;
  }

 private:
  _CacheFile() : bytes(CacheFile::MIN_SIZE, '\0') {}

  uint64_t _readLE(size_t at, size_t size) const {
    return _Util::loadLittleEndian(bytes.data() + at, size);
  }

  void _writeLE(size_t at, size_t size, uint64_t value) {
    _Util::storeLittleEndian(&bytes[at], value, size);
  }
};

}  // namespace

RESULT_CODE try_to_download(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                            const Attempt& attempt) {
  if (path == nullptr || path[0] == '\0') return INVALID_PARAM_TARGET;
  RESULT_CODE result = FAIL_TO_DOWNLOAD;
  for (;;) {
    const std::string url = urls.resolve(path);
    if (url.empty()) {
      Logger::debug("try to download empty url %s", path);
    } else {
      Logger::debug("try to download url : %s", url.c_str());
      result = attempt(url);
      if (result == NOT_MODIFIED || result == FAIL_TO_RESUME_DOWNLOAD ||
          result == NOT_ENOUGH_DISK_FREE_SPACE || isAcceptable(result)) {
        break;
      }
      if (env.isCanceled()) {
        result = USERCANCELED;
        break;
      }
    }
    if (!urls.setNext()) break;
  }
  urls.recover();
  return result;
}

RESULT_CODE downloadText(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                         const TextHandler& handler, int64_t timeoutSeconds) {
  if (!handler) return INVALID_PARAM;
  return try_to_download(env, urls, path, [&](const std::string& url) {
    CRequestURL request(env);
    std::string body;
    request.setTimeOut(timeoutSeconds)
        .setMaxBodySize(kMaxTextBytes)
        .setURL(url)
        .setMethod(_Util::CURLWrapper::GET)
        .setOutput(body);
    const int32_t resultCode = request.perform();
    if (request.isSuccess(resultCode) && !body.empty()) return handler(body, url);
    Logger::debug("fail to download config(%d, %d) %s ", resultCode, request.getHttpStatusCode(),
                  url.c_str());
    if (resultCode != CURLE_ABORTED_BY_CALLBACK)
      noteDownloadFailure(url, request.getHttpStatusCode());
    return FAIL_TO_DOWNLOAD_CONFIG;
  });
}

RESULT_CODE downloadFile(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                         _Util::FilePtr& file, bool resume, int64_t expectedSize,
                         CDownloadHash* hash, CDownloadFollower* follower) {
  _FileDownloader downloader(env);
  downloader.hash = hash;
  downloader.follower = follower;
  if (!resume) {
    downloader.prepare = [&file](CRequestURL&) { file.setEOF(0); };
  }
  return downloader.exec(urls, path, file, expectedSize);
}

RESULT_CODE downloadCdnFile(const CUpdateEnvironment& env, const char* path, _Util::FilePtr& file,
                            bool resume, int64_t expectedSize, CDownloadHash* hash,
                            CDownloadFollower* follower) {
  return downloadFile(env, URLConfig::CDN(), path, file, resume, expectedSize, hash, follower);
}

RESULT_CODE updateCDNFile(const CUpdateEnvironment& env, const char* path, const char* localPath) {
  return updateCDNFile(env, URLConfig::CDN(), path, localPath);
}

RESULT_CODE updateCDNFile(const CUpdateEnvironment& env, URLConfig::URLs& urls, const char* path,
                          const char* localPath) {
  if (path == nullptr || path[0] == '\0' || localPath == nullptr || strlen(localPath) <= 3) {
    return INVALID_PARAM;
  }
  const std::string local = localPath;
  const std::string cachePath = local + ".cache";
  const std::string partPath = local + ".part";
  _Util::forceDirectory(_Util::getParentDirectory(local));

  const _CacheFile cache(cachePath);
  int64_t storedTime = cache.time();
  if (storedTime > 0 &&
      !(_Util::existsFile(local) && _Util::stricmp(cache.path().c_str(), path) == 0)) {
    storedTime = 0;
  }

  int64_t newTime = -1;
  _FileDownloader downloader(env);
  downloader.complete = [&newTime](CRequestURL& request) { newTime = request.getFileTime(); };
  if (storedTime > 0) {
    const std::string condition = "If-Modified-Since: " + _Util::getDateFromTimeStamp(storedTime);
    downloader.prepare = [condition](CRequestURL& request) {
      request.addHttpHeader(condition.c_str());
    };
  }

  const std::string expanded = adjustReserveString(path);
  RESULT_CODE result;
  {
    _Util::FilePtr part(_Util::fopen(partPath, _Util::FMODE::WRITE), true);
    if (!part) {
      Logger::debug("Fail to open file %s", partPath.c_str());
      noteFileFailure(partPath);
      result = FAIL_TO_OPEN_FILE;
    } else {
      result = downloader.exec(urls, expanded.c_str(), part, 0);
    }
  }

  if (result == SUCCESS) {
    result = tryToRenameFile(partPath.c_str(), local.c_str());
    if (result == SUCCESS) {
      if (newTime > 0) {
        _Util::writeFile(_CacheFile::build(newTime, path), cachePath);
      } else {
        _Util::removeFile(cachePath);
      }
      return SUCCESS;
    }
  }
  _Util::removeFile(partPath);
  return result == NOT_MODIFIED ? SUCCESS : result;
}

}  // namespace DownloadUtil
}  // namespace Launcher
