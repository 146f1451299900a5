#define ZSTD_STATIC_LINKING_ONLY
#include "PatchBuilder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Fd.h"
#include "PatchFormat.h"
#include "TreeScan.h"

namespace ZibPatch {
namespace {

using ExpApply::CFd;
using ExpApply::CMapping;
using ExpApply::EKind;
using ExpApply::EMethod;
using ExpApply::SEntry;

struct SCCtx {
  ZSTD_CCtx* p = ZSTD_createCCtx();
  ~SCCtx() { ZSTD_freeCCtx(p); }
};

unsigned _highbit64(uint64_t v) { return v ? 63u - static_cast<unsigned>(__builtin_clzll(v)) : 0; }

bool _mapFile(const std::string& path, uint64_t size, CFd* fd, CMapping* map, std::string* error) {
  *fd = CFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd->valid() || ::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size ||
      !map->map(fd->get(), size, false)) {
    *error = "cannot read '" + path + "' (changed while building?)";
    return false;
  }
  return true;
}

// One path of the union of both trees and what the patch says about it.
struct SJob {
  SEntry entry;
  bool listed = false;
  std::string blob;
};

class CBuilder {
 public:
  CBuilder(const std::string& oldDir, const std::string& newDir, const SBuildOptions& opt)
      : _oldDir(oldDir), _newDir(newDir), _opt(opt) {}

  bool build(const std::string& outPath, SBuildSummary* summary, std::string* error);

 private:
  bool _prepare(std::string* error);
  bool _runJob(SJob& job, std::string* error);
  bool _appendBlob(SJob& job, std::string* error);

  std::string _oldDir, _newDir;
  SBuildOptions _opt;
  TTree _old, _new;
  std::vector<SJob> _jobs;
  std::mutex _writeMutex;
  int _outFd = -1;
  uint64_t _dataEnd = 0;
};

bool CBuilder::_prepare(std::string* error) {
  if (!scanTree(_oldDir, &_old, error) || !scanTree(_newDir, &_new, error)) return false;
  std::map<std::string, int> paths;
  for (auto& kv : _old) paths[kv.first] |= 1;
  for (auto& kv : _new) paths[kv.first] |= 2;
  for (auto& kv : paths) {
    SJob job;
    SEntry& e = job.entry;
    e.path = kv.first;
    if (!ExpApply::isSafeRelativePath(e.path)) {
      *error = "path '" + e.path + "' cannot be carried by a patch";
      return false;
    }
    if (kv.second & 1) {
      const SNode& o = _old.at(kv.first);
      e.oldKind = o.kind;
      e.oldSize = o.size;
      e.oldLink = o.link;
    }
    if (kv.second & 2) {
      const SNode& n = _new.at(kv.first);
      e.newKind = n.kind;
      e.newSize = n.size;
      e.newLink = n.link;
      e.mode = n.mode;
      if (n.kind == EKind::Symlink && !ExpApply::isLinkTargetInside(e.path, n.link)) {
        *error = "symbolic link '" + e.path + "' -> '" + n.link +
                 "' leaves the tree or climbs after a name; patches only carry relative links "
                 "that stay inside, with any '..' at their start";
        return false;
      }
    }
    _jobs.push_back(std::move(job));
  }
  return true;
}

bool CBuilder::_runJob(SJob& job, std::string* error) {
  SEntry& e = job.entry;
  const std::string oldPath = _oldDir + "/" + e.path;
  const std::string newPath = _newDir + "/" + e.path;
  CFd oldFd, newFd;
  CMapping oldMap, newMap;
  if (e.oldKind == EKind::File) {
    if (!_mapFile(oldPath, e.oldSize, &oldFd, &oldMap, error)) return false;
    e.oldHash = ExpApply::fileDigest(oldMap.data(), e.oldSize);
  }
  if (e.newKind == EKind::File) {
    if (!_mapFile(newPath, e.newSize, &newFd, &newMap, error)) return false;
    e.newHash = ExpApply::fileDigest(newMap.data(), e.newSize);
  }
  const SNode* o = e.oldKind != EKind::None ? &_old.at(e.path) : nullptr;
  if (e.oldKind == e.newKind) {
    switch (e.newKind) {
      case EKind::File:
        if (e.oldSize == e.newSize && e.oldHash == e.newHash) {
          if (o->mode == e.mode) return true;  // unchanged
          e.method = EMethod::Same;
          job.listed = true;
          return true;
        }
        break;
      case EKind::Dir:
        job.listed = o->mode != e.mode;
        return true;
      case EKind::Symlink:
        job.listed = o->link != e.newLink;
        return true;
      case EKind::None:
        return true;
    }
  }
  job.listed = true;
  if (e.newKind != EKind::File || e.newSize == 0) {
    e.method = EMethod::Full;
    return true;
  }
  bool delta = e.oldKind == EKind::File && e.oldSize > 0;
  e.method = delta ? EMethod::Delta : EMethod::Full;
  if (!compressBlob(newMap.data(), e.newSize, delta ? oldMap.data() : nullptr,
                    delta ? e.oldSize : 0, _opt.level, &job.blob)) {
    *error = "compression of '" + e.path + "' failed";
    return false;
  }
  return _appendBlob(job, error);
}

bool CBuilder::_appendBlob(SJob& job, std::string* error) {
  SEntry& e = job.entry;
  e.dataSize = job.blob.size();
  std::lock_guard<std::mutex> lock(_writeMutex);
  e.dataOffset = _dataEnd;
  size_t done = 0;
  while (done < job.blob.size()) {
    ssize_t n = ::pwrite(_outFd, job.blob.data() + done, job.blob.size() - done,
                         static_cast<off_t>(ExpApply::kHeaderSize + _dataEnd + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("cannot write the patch: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  _dataEnd += job.blob.size();
  std::string().swap(job.blob);
  return true;
}

bool _writeAll(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool CBuilder::build(const std::string& outPath, SBuildSummary* summary, std::string* error) {
  if (!_prepare(error)) return false;
  std::string tmpPath = outPath + ".tmp-" + ExpApply::randomHex(8);
  CFd out(::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) {
    *error = "cannot create '" + tmpPath + "': " + strerror(errno);
    return false;
  }
  _outFd = out.get();
  auto fail = [&](const std::string& why) {
    ::unlink(tmpPath.c_str());
    if (error->empty()) *error = why;
    return false;
  };

  unsigned threads =
      _opt.threads ? _opt.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, std::max<size_t>(1, _jobs.size()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&]() {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= _jobs.size() || failed) return;
        std::string why;
        bool ok;
        try {
          ok = _runJob(_jobs[i], &why);
        } catch (const std::exception& ex) {
          why = std::string("out of resources: ") + ex.what();
          ok = false;
        }
        if (!ok) {
          std::lock_guard<std::mutex> lock(errorMutex);
          if (!failed.exchange(true)) *error = why;
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  if (failed) return fail(*error);

  std::vector<SEntry> entries;
  for (SJob& job : _jobs) {
    if (!job.listed) continue;
    const SEntry& e = job.entry;
    if (e.oldKind == EKind::None)
      ++summary->added;
    else if (e.newKind == EKind::None)
      ++summary->removed;
    else if (e.oldKind == EKind::File && e.newKind == EKind::File && e.method != EMethod::Same)
      ++summary->changed;
    else
      ++summary->other;
    entries.push_back(e);
  }
  std::vector<uint8_t> raw = ExpApply::encodeManifest(entries);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 19);
  if (ZSTD_isError(n)) return fail("cannot compress the file list");
  packed.resize(n);

  ExpApply::SHeader h;
  h.dataOffset = ExpApply::kHeaderSize;
  h.dataSize = _dataEnd;
  h.manifestOffset = h.dataOffset + h.dataSize;
  h.manifestSize = packed.size();
  h.manifestRawSize = raw.size();
  h.manifestHash = ExpApply::sha256(packed.data(), packed.size());
  uint8_t head[ExpApply::kHeaderSize];
  ExpApply::encodeHeader(h, head);
  if (!_writeAll(out.get(), packed.data(), packed.size(), h.manifestOffset) ||
      !_writeAll(out.get(), head, sizeof head, 0) || ::fsync(out.get()) != 0)
    return fail(std::string("cannot write the patch: ") + strerror(errno));
  if (::rename(tmpPath.c_str(), outPath.c_str()) != 0)
    return fail("cannot move the patch to '" + outPath + "': " + strerror(errno));
  summary->patchSize = h.manifestOffset + h.manifestSize;
  return true;
}

}  // namespace

bool compressBlob(const uint8_t* src, size_t size, const uint8_t* prefix, size_t prefixSize,
                  int level, std::string* out) {
  SCCtx cctx;
  if (cctx.p == nullptr) return false;
  auto set = [&](ZSTD_cParameter p, int v) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.p, p, v));
  };
  bool ok = set(ZSTD_c_compressionLevel, level) && set(ZSTD_c_contentSizeFlag, 1) &&
            set(ZSTD_c_checksumFlag, 0);
  if (ok && prefix != nullptr && prefixSize > 0) {
    uint64_t maxSize = std::max<uint64_t>(size, prefixSize);
    unsigned fileWindowLog = _highbit64(maxSize) + 1;
    ZSTD_compressionParameters cp = ZSTD_getCParams(level, size, prefixSize);
    unsigned windowLog = std::min<unsigned>(std::max<unsigned>(fileWindowLog, ZSTD_WINDOWLOG_MIN),
                                            ZSTD_WINDOWLOG_MAX);
    unsigned cycleLog = cp.chainLog - (cp.strategy >= ZSTD_btlazy2 ? 1 : 0);
    ok = set(ZSTD_c_windowLog, static_cast<int>(windowLog));
    if (ok && fileWindowLog > cycleLog) ok = set(ZSTD_c_enableLongDistanceMatching, 1);
    ok = ok && !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.p, prefix, prefixSize));
  }
  if (!ok) return false;
  out->resize(ZSTD_compressBound(size));
  size_t n = ZSTD_compress2(cctx.p, out->data(), out->size(), src, size);
  if (ZSTD_isError(n)) return false;
  out->resize(n);
  return true;
}

bool buildPatch(const std::string& oldDir, const std::string& newDir, const std::string& outPath,
                const SBuildOptions& options, SBuildSummary* summary, std::string* error) {
  try {
    CBuilder builder(oldDir, newDir, options);
    *summary = SBuildSummary();
    return builder.build(outPath, summary, error);
  } catch (const std::exception& ex) {
    *error = std::string("out of resources: ") + ex.what();
    return false;
  }
}

}  // namespace ZibPatch
