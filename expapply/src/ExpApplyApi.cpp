// The exported entry points: handle bookkeeping and argument checks around
// the stream and the applier.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "Applier.h"
#include "PatchStream.h"
#include "WideText.h"
#include "expapply.h"

// Gives C callers two kinds of handles: channels, numbered from 1, which hold a buffer size and a
// busy flag, and stream handles wrapping an opened patch stream. Both live in one registry behind
// one mutex, and every entry point looks its handle up there first, so unknown or closed handles
// get EXAPATCH_INVALID_HANDLE. ExaPatchApplyDoEntireFile copies out the shared stream and channel,
// marks the channel busy and runs applyPatch with the channel's buffering and the caller's
// progress callback. Each entry point that returns an int32_t runs its body inside _guard, so
// exceptions come back as error codes.
struct _ExaPatchStream {
  std::shared_ptr<ExpApply::CPatchStream> impl;
};

namespace ExpApply {
namespace {

// SetBuffering clamps to this range: 0 gives the 64 KiB default, 1000 gives 4 KiB, 100 MiB gives
// 64 MiB.
constexpr uint32_t kDefaultBuffer = 64 * 1024;
constexpr uint32_t kMinBuffer = 4 * 1024;
constexpr uint32_t kMaxBuffer = 64 * 1024 * 1024;

// bufferSize is read once when a run starts; busy is set for the length of a run and blocks a
// second run and a close.
struct SChannel {
  std::atomic<uint32_t> bufferSize{kDefaultBuffer};
  std::atomic<bool> busy{false};
};

// Live handles; a handle not in here is refused, never dereferenced.
struct SRegistry {
  // One lock covers both maps and the id counter.
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<SChannel>> channels;
  // Keyed by the handle pointer itself, so a caller's pointer is only compared against keys and
  // never followed until it is found.
  std::map<ExaPatchStream*, std::unique_ptr<ExaPatchStream>> streams;
  uint64_t nextChannel = 1;
};

SRegistry& _registry() {
  static SRegistry* r = new SRegistry;  // outlives every caller, even at exit
  return *r;
}

// The copy returned keeps the channel alive even if it is erased from the map after this lookup.
std::shared_ptr<SChannel> _findChannel(uint64_t id) {
  SRegistry& r = _registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.channels.find(id);
  return it == r.channels.end() ? nullptr : it->second;
}

template <typename F>
int32_t _guard(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return EXAPATCH_OUT_OF_MEMORY;
  } catch (...) {
    return EXAPATCH_INTERNAL_ERROR;
  }
}

}  // namespace
}  // namespace ExpApply

using namespace ExpApply;

extern "C" {

EXPAPPLY_API int32_t ExaPatchApplyOpenFileArrayAsStreamW(ExaPatchStream** stream,
                                                         const wchar_t* const* files,
                                                         uint32_t count, uint32_t flags,
                                                         uint32_t reserved) {
  return _guard([&]() -> int32_t {
    if (stream == nullptr) return EXAPATCH_INVALID_PARAMETER;
    *stream = nullptr;
    // The output handle is cleared before any other check, so it is null after every failure.
    if (files == nullptr || count == 0 || count > 4096) return EXAPATCH_INVALID_PARAMETER;
    if ((flags & EXAPATCH_STREAM_READ) == 0 || (flags & ~EXAPATCH_STREAM_READ) != 0 ||
        reserved != 0)
      return EXAPATCH_INVALID_PARAMETER;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < count; ++i) {
      std::string path;
      if (files[i] == nullptr) return EXAPATCH_INVALID_PARAMETER;
      if (!wideToUtf8(files[i], &path) || path.empty()) return EXAPATCH_CHARSET_ERROR;
      paths.push_back(std::move(path));
    }
    // The stream is opened before the registry lock is taken, so slow file opening does not block
    // other handles.
    auto impl = std::make_shared<CPatchStream>();
    if (int rc = impl->open(paths)) return rc;
    auto handle = std::make_unique<ExaPatchStream>();
    handle->impl = std::move(impl);
    ExaPatchStream* raw = handle.get();
    SRegistry& r = _registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.streams.emplace(raw, std::move(handle));
    *stream = raw;
    return EXAPATCH_SUCCESS;
  });
}

// Ids start at 1, so 0 can only mean the allocation failed.
EXPAPPLY_API uint64_t ExaPatchApplyOpen(void) {
  try {
    auto ch = std::make_shared<SChannel>();
    SRegistry& r = _registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    uint64_t id = r.nextChannel++;
    r.channels.emplace(id, std::move(ch));
    return id;
  } catch (...) {
    return 0;
  }
}

EXPAPPLY_API int32_t ExaPatchApplySetBuffering(uint64_t channel, uint32_t bufferSize,
                                               uint32_t flags) {
  return _guard([&]() -> int32_t {
    auto ch = _findChannel(channel);
    if (!ch) return EXAPATCH_INVALID_HANDLE;
    if (flags != 0) return EXAPATCH_INVALID_PARAMETER;
    uint32_t size = bufferSize == 0 ? kDefaultBuffer : bufferSize;
    if (size < kMinBuffer) size = kMinBuffer;
    if (size > kMaxBuffer) size = kMaxBuffer;
    ch->bufferSize = size;
    return EXAPATCH_SUCCESS;
  });
}

EXPAPPLY_API int32_t ExaPatchApplyDoEntireFile(uint64_t channel, ExaPatchStream* stream,
                                               const wchar_t* targetDir, const wchar_t* sourceDir,
                                               const wchar_t* backupDir, const void* reserved,
                                               uint32_t flags, uint32_t progressIntervalKiB,
                                               ExaPatchCallback callback, void* userData) {
  return _guard([&]() -> int32_t {
    auto ch = _findChannel(channel);
    if (!ch) return EXAPATCH_INVALID_HANDLE;
    std::shared_ptr<CPatchStream> impl;
    {
      SRegistry& r = _registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      auto it = r.streams.find(stream);
      if (it == r.streams.end()) return EXAPATCH_INVALID_HANDLE;
      // A shared copy, taken under the lock, that the run holds after the lock is released.
      impl = it->second->impl;
    }
    if (targetDir == nullptr || reserved != nullptr || flags != 0)
      return EXAPATCH_INVALID_PARAMETER;
    if (sourceDir != nullptr || backupDir != nullptr) return EXAPATCH_NOT_SUPPORTED;
    std::string target;
    if (!wideToUtf8(targetDir, &target) || target.empty()) return EXAPATCH_CHARSET_ERROR;

    // Only one run per channel: a second caller finds busy already true and gets EXAPATCH_BUSY.
    bool idle = false;
    if (!ch->busy.compare_exchange_strong(idle, true)) return EXAPATCH_BUSY;
    SApplyOptions opt;
    opt.bufferSize = ch->bufferSize;
    // KiB to bytes, with 0 meaning 512 KiB: 0 gives 524288, 4 gives 4096.
    opt.progressInterval = static_cast<uint64_t>(progressIntervalKiB ? progressIntervalKiB : 512)
                           << 10;
    opt.callback = callback;
    opt.userData = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userData));
    int32_t rc = applyPatch(*impl, target, opt);
    ch->busy = false;
    return rc;
  });
}

EXPAPPLY_API int32_t ExaPatchApplyClose(uint64_t channel) {
  return _guard([&]() -> int32_t {
    SRegistry& r = _registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.channels.find(channel);
    if (it == r.channels.end()) return EXAPATCH_INVALID_HANDLE;
    // A channel cannot be closed while a run on it is in progress.
    if (it->second->busy) return EXAPATCH_BUSY;
    r.channels.erase(it);
    return EXAPATCH_SUCCESS;
  });
}

EXPAPPLY_API int32_t ExaPatchApplyCloseStream(ExaPatchStream* stream) {
  return _guard([&]() -> int32_t {
    SRegistry& r = _registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // a run still using the stream keeps its files open until it ends
    return r.streams.erase(stream) ? EXAPATCH_SUCCESS : EXAPATCH_INVALID_HANDLE;
  });
}

}  // extern "C"
