// Applying a binary patch through libexpapply: one stream, one channel, one
// whole-file apply into the current directory, with progress and cancel
// relayed through the callback.

#include "PatchApply.RTP.h"

#include <cstdint>
#include <cstring>

#include "LauncherUtil.h"
#include "PatchApply.RTPKept.h"
#include "PatchApply.h"
#include "rum/LogBuilder.h"
#include "util/Logger.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Launcher {
namespace PatchApply {

namespace {

const char* const kApiApply = "ExaPatchApplyDoEntireFile";
const char* const kApiKeptEntries = "keptEntries";
// Buffer size handed to setBuffering on the channel, 16384 bytes.
constexpr uint32_t kBufferSize = 0x4000;
// Progress interval passed to doEntireFile, in KiB as its name reads.
constexpr uint32_t kProgressIntervalKiB = 512;

constexpr uint32_t kMsgProgress = 3;
// Answers _feedBack gives the library for each message.
constexpr int32_t kAnswerContinue = 0;
constexpr int32_t kAnswerCancel = 1;
constexpr int32_t kAnswerDefault = 2;

// Library result codes that applyRTP maps to its own codes; any other one becomes
// FAIL_TO_APPLY_RTP.
constexpr int32_t kCodeSuccess = 0;
constexpr int32_t kCodeDiskFull = 5;
constexpr int32_t kCodeUserCancel = 17;
constexpr int32_t kCodeInsufficientDiskSpace = 36;

// The patch stream; released with ExaPatchApplyCloseStream.
class _RTPStream : public _Util::_TSmartPtrEX<ExaPatchStream*, nullptr> {
 public:
  // The deleter keeps a reference to `library`, so the loaded function table must outlive the
  // stream.
  _RTPStream(ExaPatchStream* stream, const _RTPFunctions& library)
      : _TSmartPtrEX(stream, [&library](ExaPatchStream* s) { library.closeStream(s); }) {}
};

// The apply channel; released with ExaPatchApplyClose.
class _RTPChannel : public _Util::_TSmartPtrEX<uint64_t, 0> {
 public:
  _RTPChannel(uint64_t channel, const _RTPFunctions& library)
      : _TSmartPtrEX(channel, [&library](uint64_t c) { library.close(c); }) {}
};

std::string _codeName(int32_t code) {
  // A code the library has no name for is written as "[<code>]".
  if (const char* name = ExaPatchResultName(code)) return name;
  return _Util::formatString("[%d]", code);
}

void _queueRTPRecord(const char* api, const std::string& patch, uint64_t patchSize,
                     const std::string& result) {
  RUM::LogFactory::error("RTPatch.Error")
      .putValueString("api", api)
      .putValueString("fn", patch)
      .putValueString("result", result)
      .putValueInt("fnSize", static_cast<int32_t>(patchSize))
      .enQueue(false);
}

void _reportRTPError(RESULT_CODE rc, const std::string& patch, uint64_t patchSize, int32_t code) {
  // Success and a cancel are not errors and leave no record.
  if (rc == SUCCESS || rc == USERCANCELED) return;
  _queueRTPRecord(kApiApply, patch, patchSize, _codeName(code));
  _Util::Logger::debug("RTPatch.Error (%s) %d : %s", kApiApply, code, patch.c_str());
}

// Whether the patch may run: false, with a record naming the kept entry (or
// the reason the patch's entry list could not be read), when it would touch
// one of `kept`. Runs before the library changes anything.
bool _sparesKeptEntries(const std::string& patch, uint64_t patchSize, const KeptEntries& kept) {
  // With nothing kept the patch's entry list is not read at all.
  if (kept.empty()) return true;
  const _RTPKeptCheck check = _findKeptEntryTouchedBy(patch, kept);
  // An unreadable entry list refuses the patch, since nothing then proves it spares the kept
  // entries.
  if (check.readCode != kCodeSuccess) {
    _queueRTPRecord(kApiKeptEntries, patch, patchSize, _codeName(check.readCode));
    _Util::Logger::debug("RTPatch.Error (%s) cannot read the entry list %d : %s", kApiKeptEntries,
                         check.readCode, patch.c_str());
    return false;
  }
  if (check.keptEntry.empty()) return true;
  _queueRTPRecord(kApiKeptEntries, patch, patchSize, check.keptEntry);
  _Util::Logger::debug("RTPatch.Error (%s) entry %s touches the kept entry %s : %s",
                       kApiKeptEntries, check.patchEntry.c_str(), check.keptEntry.c_str(),
                       patch.c_str());
  return false;
}

// `userData` is the environment applyRTP runs in.
int32_t _feedBack(uint32_t code, void* data, uint64_t userData) {
  // The environment pointer travels through the library as a 64-bit integer and is turned back
  // here.
  const auto& env = *reinterpret_cast<const CUpdateEnvironment*>(static_cast<uintptr_t>(userData));
  // Cancel is checked on every message, so any callback can stop the apply.
  if (env.isCanceled()) return kAnswerCancel;
  // These two messages get the library's default answer.
  if (code == 16 || code == 17) return kAnswerDefault;
  if (code == kMsgProgress && data != nullptr) {
    uint32_t fraction = 0;
    // memcpy reads the 32-bit value at byte 4 without needing aligned data.
    std::memcpy(&fraction, static_cast<const char*>(data) + 4, sizeof(fraction));
    // Scaled by 2^15 and cut to whole percent: 16384 gives 50, reported as 0.5, and 32768 gives
    // 1.0.
    const uint64_t percent = (static_cast<uint64_t>(fraction) * 100) >> 15;
    env.reportProgress(static_cast<float>(static_cast<double>(percent) / 100.0));
  }
  return kAnswerContinue;
}

}  // namespace

RESULT_CODE applyRTP(const CUpdateEnvironment& env, const std::string& patch,
                     const std::string& destination, const KeptEntries& kept) {
  const uint64_t patchSize = _Util::fileSize(patch);
  _Util::Logger::debug("applyRTP %s size : %d", patch.c_str(), static_cast<int>(patchSize));

  // The library patches the current directory: never let it work on another
  // folder because the destination is missing.
  if (!_Util::existsDirectory(destination) || !_Util::chdir(destination)) {
    _Util::Logger::debug("applyRTP: cannot enter %s", destination.c_str());
    _queueRTPRecord("chdir", patch, patchSize, toString(FAIL_TO_APPLY_RTP));
    return FAIL_TO_APPLY_RTP;
  }
  const std::wstring widePatch = _Util::convertString(patch);

  std::string loadError;
  const std::string libraryPath = env.patchLibraryPath();
  const _RTPFunctions* library = _loadRTPLibrary(libraryPath, loadError);
  if (library == nullptr) {
    _Util::Logger::debug("applyRTP: cannot load %s : %s", libraryPath.c_str(), loadError.c_str());
    _queueRTPRecord("dlopen", patch, patchSize, toString(CANT_USE_PATCHLIB));
    return CANT_USE_PATCHLIB;
  }

  const wchar_t* files[1] = {widePatch.c_str()};
  ExaPatchStream* rawStream = nullptr;
  const int32_t opened = library->openFileArrayAsStreamW(&rawStream, files, 1, 1, 0);
  // The stream is wrapped only when the open succeeded, so a failed open never reaches closeStream
  // with a leftover pointer.
  _RTPStream stream(opened == kCodeSuccess ? rawStream : nullptr, *library);
  if (opened != kCodeSuccess || !stream) {
    _reportRTPError(FAIL_TO_OPEN_RTP_STREAM, patch, patchSize, opened);
    return FAIL_TO_OPEN_RTP_STREAM;
  }
  // The kept-entry check needs the opened stream and runs before a channel exists, so a refused
  // patch changes nothing.
  if (!_sparesKeptEntries(patch, patchSize, kept)) return FAIL_TO_APPLY_RTP;
  _RTPChannel channel(library->open(), *library);
  if (!channel) {
    // The channel open gives no code, so the record carries the success code.
    _reportRTPError(FAIL_TO_OPEN_RTP_CHANNEL, patch, patchSize, kCodeSuccess);
    return FAIL_TO_OPEN_RTP_CHANNEL;
  }
  library->setBuffering(channel.get(), kBufferSize, 0);
  // L"." targets the directory entered above; the environment goes in as the callback's user data.
  const int32_t code = library->doEntireFile(channel.get(), stream.get(), L".", nullptr, nullptr,
                                             nullptr, 0, kProgressIntervalKiB, &_feedBack,
                                             const_cast<CUpdateEnvironment*>(&env));
  channel.release();
  stream.release();

  switch (code) {
    case kCodeSuccess:
      return SUCCESS;
    case kCodeDiskFull:
    case kCodeInsufficientDiskSpace:
      // Both disk codes log the destination's free space and map to NOT_ENOUGH_DISK_FREE_SPACE
      // without an error record.
      _Util::Logger::debug("[EXAPATCH_DISK_FULL] freespace : %llu : %s",
                           static_cast<unsigned long long>(_Util::getDiskFreeSpace(destination)),
                           destination.c_str());
      return NOT_ENOUGH_DISK_FREE_SPACE;
    case kCodeUserCancel:
      // The library's cancel code, which follows a kAnswerCancel from _feedBack, is reported as a
      // user cancel without a record.
      return USERCANCELED;
    default:
      _reportRTPError(FAIL_TO_APPLY_RTP, patch, patchSize, code);
      return FAIL_TO_APPLY_RTP;
  }
}

}  // namespace PatchApply
}  // namespace Launcher
