#include "DownloadHash.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {
constexpr size_t kReadPiece = 1 << 20;
}

// One run of the helper: hashes the file from its first byte up to the
// writer's mark, waiting for the mark to grow until it is told to finish.
struct CDownloadHash::SJob {
  std::string path;
  _Util::CSha256 hash;
  bool failed = false;  // written by the helper, read after join

  std::mutex lock;
  std::condition_variable changed;
  uint64_t mark = 0;      // bytes the writer has flushed
  bool closed = false;    // the mark will not grow: finish up to it
  bool canceled = false;  // stop at once
  std::thread helper;

  void run() {
    std::unique_ptr<FILE, int (*)(FILE*)> in(::fopen(path.c_str(), "rb"), ::fclose);
    std::vector<unsigned char> piece(kReadPiece);
    uint64_t done = 0;
    for (;;) {
      uint64_t until;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return canceled || closed || mark > done; });
        if (canceled || (closed && done >= mark)) break;
        until = mark;
      }
      if (!in) in.reset(::fopen(path.c_str(), "rb"));
      // a stream that met the end once must be placed again to read on
      if (!in || fseek(in.get(), static_cast<long>(done), SEEK_SET) != 0) {
        failed = true;
        break;
      }
      while (done < until) {
        const size_t want =
            static_cast<size_t>(until - done < piece.size() ? until - done : piece.size());
        const size_t got = fread(piece.data(), 1, want, in.get());
        if (got == 0) break;
        hash.update(piece.data(), got);
        done += got;
      }
      if (done < until) {
        _Util::Logger::debug("fail to read back %s for its sha256 at byte %llu", path.c_str(),
                             static_cast<unsigned long long>(done));
        failed = true;
        break;
      }
    }
  }
};

CDownloadHash::CDownloadHash(const _Util::Sha256Digest& expected, std::string path)
    : _expected(expected), _path(std::move(path)) {}

CDownloadHash::~CDownloadHash() { _stop(); }

void CDownloadHash::_stop() {
  if (!_job) return;
  {
    std::lock_guard<std::mutex> guard(_job->lock);
    _job->canceled = true;
  }
  _job->changed.notify_all();
  if (_job->helper.joinable()) _job->helper.join();
  _job.reset();
}

bool CDownloadHash::begin(uint64_t heldBytes) {
  if (_job && _fed == heldBytes) return true;
  _stop();
  _fed = 0;
  if (heldBytes > 0 && static_cast<uint64_t>(_Util::fileSize(_path)) < heldBytes) return false;
  _job.reset(new SJob);
  _job->path = _path;
  _job->mark = heldBytes;
  _fed = heldBytes;
  _handedOver = heldBytes;
  SJob* job = _job.get();
  try {
    _job->helper = std::thread([job] { job->run(); });
  } catch (...) {
    // no helper thread: matches() hashes everything on the caller's thread
  }
  return true;
}

bool CDownloadHash::written(uint64_t bytes) {
  if (!_job) return false;
  _fed += bytes;
  return _fed - _handedOver >= kHandOverBytes;
}

void CDownloadHash::handOver() {
  if (!_job || _fed == _handedOver) return;
  _handedOver = _fed;
  {
    std::lock_guard<std::mutex> guard(_job->lock);
    _job->mark = _fed;
  }
  _job->changed.notify_all();
}

bool CDownloadHash::fileMatches(const std::string& path, const _Util::Sha256Digest& expected) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(::fopen(path.c_str(), "rb"), ::fclose);
  if (!in) return false;
  _Util::CSha256 hash;
  std::vector<unsigned char> piece(kReadPiece);
  size_t got;
  while ((got = fread(piece.data(), 1, piece.size(), in.get())) > 0) hash.update(piece.data(), got);
  return !ferror(in.get()) && hash.ok() && hash.finish() == expected;
}

bool CDownloadHash::matches() {
  if (!_job) return false;
  {
    std::lock_guard<std::mutex> guard(_job->lock);
    _job->mark = _fed;
    _job->closed = true;
  }
  _job->changed.notify_all();
  if (_job->helper.joinable())
    _job->helper.join();
  else
    _job->run();
  const bool same = !_job->failed && _job->hash.ok() && _job->hash.finish() == _expected;
  _job.reset();
  _fed = 0;
  _handedOver = 0;
  return same;
}

}  // namespace Launcher
