/*
 * Hashes a download's bytes on a helper thread. begin() starts a job whose helper first hashes the
 * bytes already in the file. update() then copies each written piece into the job's queue, bounded
 * by kMaxQueuedBytes, and matches() closes the queue, joins the helper and compares the digest.
 * The job's mutex and condition variable guard the queue, the spare buffers, the byte count and
 * the flags, and _stop() cancels and joins.
 */
#include "DownloadHash.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {
constexpr size_t kReadPiece = 1 << 20;
}

// One run of the helper: the held prefix, then the queued pieces in order.
struct CDownloadHash::SJob {
  std::string path;
  uint64_t held = 0;
  _Util::CSha256 hash;
  bool failed = false;  // written by the helper, read after join

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<unsigned char>> queue;
  std::vector<std::vector<unsigned char>> spare;  // buffers to reuse
  size_t queuedBytes = 0;
  bool closed = false;    // no more pieces: finish what is queued
  bool canceled = false;  // stop at once
  std::thread helper;

  void run() {
    // After a failed prefix the helper still drains the queue, so a writer never stays blocked,
    // but it hashes nothing more.
    if (!_hashPrefix()) failed = true;
    for (;;) {
      std::vector<unsigned char> piece;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return canceled || closed || !queue.empty(); });
        // Once closed, the helper empties the queue before returning; once canceled, it returns at
        // once and drops what is queued.
        if (canceled || queue.empty()) return;
        piece.swap(queue.front());
        queue.pop_front();
      }
      if (!failed) hash.update(piece.data(), piece.size());
      std::lock_guard<std::mutex> guard(lock);
      // Shrinking the count and returning the buffer wakes a writer that is waiting for room.
      queuedBytes -= piece.size();
      spare.push_back(std::move(piece));
      changed.notify_all();
    }
  }

  bool _hashPrefix() {
    if (held == 0) return true;
    std::unique_ptr<FILE, int (*)(FILE*)> in(::fopen(path.c_str(), "rb"), ::fclose);
    if (!in) return false;
    std::vector<unsigned char> piece(kReadPiece);
    uint64_t done = 0;
    while (done < held) {
      {
        std::lock_guard<std::mutex> guard(lock);
        if (canceled) return false;
      }
      const size_t want =
          static_cast<size_t>(held - done < piece.size() ? held - done : piece.size());
      const size_t got = fread(piece.data(), 1, want, in.get());
      // A file shorter than expected ends the loop early, and done != held then reports the
      // failure.
      if (got == 0) break;
      hash.update(piece.data(), got);
      done += got;
    }
    if (done == held) return true;
    _Util::Logger::debug("fail to hash the %llu bytes held in %s",
                         static_cast<unsigned long long>(held), path.c_str());
    return false;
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
  // An attempt that continues right after the bytes already fed keeps the running job: with 5 MiB
  // fed and heldBytes 5 MiB, nothing is hashed again.
  if (_job && _fed == heldBytes) return true;
  _stop();
  _fed = 0;
  // A shorter file fails here after _stop() has dropped the job, so a later matches() gives false.
  if (heldBytes > 0 && static_cast<uint64_t>(_Util::fileSize(_path)) < heldBytes) return false;
  _job.reset(new SJob);
  _job->path = _path;
  _job->held = heldBytes;
  _fed = heldBytes;
  // The thread captures a raw pointer; _stop() and matches() both join it before the job is freed.
  SJob* job = _job.get();
  try {
    _job->helper = std::thread([job] { job->run(); });
  } catch (...) {
    // no helper thread: hash on this thread instead
    job->failed = !job->_hashPrefix();
  }
  return true;
}

void CDownloadHash::update(const void* data, size_t size) {
  // Without a job (no begin() yet, or after matches()), bytes are neither hashed nor counted.
  if (!_job || size == 0) return;
  _fed += size;
  SJob& job = *_job;
  // With no helper thread, begin() has already hashed the prefix here, so the pieces are hashed
  // directly.
  if (!job.helper.joinable()) {
    job.hash.update(data, size);
    return;
  }
  std::unique_lock<std::mutex> guard(job.lock);
  // Only the bytes already queued are checked, so with 7 MiB queued a 4 MiB piece is still
  // accepted and the queue reaches 11 MiB.
  job.changed.wait(guard, [&job] { return job.queuedBytes < kMaxQueuedBytes || job.canceled; });
  std::vector<unsigned char> piece;
  // A buffer the helper has finished with is reused, so a piece does not always need a new
  // allocation.
  if (!job.spare.empty()) {
    piece.swap(job.spare.back());
    job.spare.pop_back();
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  piece.assign(bytes, bytes + size);
  job.queue.push_back(std::move(piece));
  job.queuedBytes += size;
  job.changed.notify_all();
}

bool CDownloadHash::fileMatches(const std::string& path, const _Util::Sha256Digest& expected) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(::fopen(path.c_str(), "rb"), ::fclose);
  if (!in) return false;
  _Util::CSha256 hash;
  std::vector<unsigned char> piece(kReadPiece);
  size_t got;
  while ((got = fread(piece.data(), 1, piece.size(), in.get())) > 0) hash.update(piece.data(), got);
  // A read error ends the loop just as the end of file does, and ferror tells the two apart.
  return !ferror(in.get()) && hash.ok() && hash.finish() == expected;
}

bool CDownloadHash::matches() {
  if (!_job) return false;
  {
    std::lock_guard<std::mutex> guard(_job->lock);
    // Closing rather than canceling lets the helper hash every queued piece before it returns.
    _job->closed = true;
  }
  _job->changed.notify_all();
  if (_job->helper.joinable()) _job->helper.join();
  const bool same = !_job->failed && _job->hash.ok() && _job->hash.finish() == _expected;
  _job.reset();
  // With the job gone, the next begin() hashes its held bytes from the file again.
  _fed = 0;
  return same;
}

}  // namespace Launcher
