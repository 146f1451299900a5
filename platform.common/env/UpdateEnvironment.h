#pragma once
// What an update runs in: the volume it writes to, the limits of its
// transfers, how it learns that it must stop, where it reports
// progress, stages and file errors, where the patch library is, and the few
// questions it asks the host. Built once by whoever starts the update (the
// pipeline binds it to the main process) and handed down by const reference;
// a unit keeps a copy when it outlives the call that got it.
//
// A default-constructed environment stands for a process without a main
// process: the real volume, the standard limits, nothing cancels, progress,
// stages and file errors go nowhere, the patch library sits beside the
// running executable, the host refreshes nothing and needs no privilege. A
// test builds one with its own values instead of changing process state.
//
// The writes themselves go through the file-system seam of the util layer
// (_Util::fileSystem(), util/FileSystem.h), which the tools and the patch
// library share and which runs no update: tests swap it with
// ScopedFileSystem.
//
// Building (the with… calls) happens before the update starts, on one
// thread. Afterwards the environment is read-only and its questions may be
// asked from any thread; the callbacks it was given must then be safe to call
// from the update worker and the threads it starts, and must not block.

#include <cstdint>
#include <functional>
#include <string>

#include "_base.h"
#include "util/CURLWrapper.h"
#include "util/CancelObj.h"
#include "util/VolumeSpace.h"

namespace Launcher {

enum class UpdateStage : int32_t;  // UpdateStatus.h

class CUpdateEnvironment {
 public:
  // Free bytes an unprivileged writer may still use on the volume holding a
  // path or an open descriptor; _Util::kFreeBytesUnknown when it cannot tell.
  using FreeBytesAt = std::function<uint64_t(const std::string& path)>;
  using FreeBytesOf = std::function<uint64_t(int fd)>;
  using CancelCheck = std::function<bool()>;
  using ProgressSink = std::function<void(float progress)>;
  using StageSink = std::function<void(UpdateStage stage, uint64_t totalBytes, uint64_t fileCount)>;
  using TargetSink =
      std::function<void(UPDATE u, const std::string& version, const std::string& notes)>;
  using UpdatedMark = std::function<void(UPDATE u)>;
  using FileErrorReport =
      std::function<void(const char* where, int64_t code, const char* description)>;
  using ComponentQuestion = std::function<bool(UPDATE u)>;
  using Notice = std::function<void()>;

  // Free space a file download always leaves on its volume.
  static constexpr uint64_t kDownloadReserveBytes = 16ull * 1024 * 1024;
  // Room an unpack leaves free beyond the bytes it writes.
  static constexpr uint64_t kUnpackSpareBytes = _Util::kUnpackSpareBytes;

  CUpdateEnvironment();

  // ---- building
  // A null function keeps the real measurement of that kind.
  CUpdateEnvironment& withFreeBytes(FreeBytesAt byPath, FreeBytesOf byDescriptor = nullptr);
  CUpdateEnvironment& withDownloadReserve(uint64_t bytes);
  CUpdateEnvironment& withUnpackSpare(uint64_t bytes);
  CUpdateEnvironment& withStallRule(_Util::CURLWrapper::StallRule rule);
  // Transfers join `pool` (may be null; it must outlive them), so that its
  // cancelAll aborts them; `canceled` answers whether the update must stop
  // (null: never).
  CUpdateEnvironment& withCancel(_Util::CCancelObj::Pool* pool, CancelCheck canceled);
  // Null functions report nowhere.
  CUpdateEnvironment& withProgress(ProgressSink progress, StageSink stage = nullptr,
                                   TargetSink target = nullptr);
  // Replaces the stage sink alone: a unit that words its stages its own way
  // builds a copy whose sink forwards to the original environment.
  CUpdateEnvironment& withStage(StageSink stage);
  CUpdateEnvironment& withUpdatedMark(UpdatedMark mark);
  CUpdateEnvironment& withFileErrorReport(FileErrorReport report);
  // Empty: "libexpapply.so" beside the running executable.
  CUpdateEnvironment& withPatchLibraryPath(std::string path);
  CUpdateEnvironment& withSplashRefresh(Notice refresh);
  CUpdateEnvironment& withPrivilegeQuestion(ComponentQuestion needsPrivilege);

  // ---- what the update asks
  uint64_t freeBytes(const std::string& path) const;
  uint64_t freeBytes(int fd) const;
  uint64_t downloadReserveBytes() const { return _downloadReserve; }
  uint64_t unpackSpareBytes() const { return _unpackSpare; }
  _Util::CURLWrapper::StallRule stallRule() const { return _stallRule; }
  _Util::CCancelObj::Pool* cancelPool() const { return _cancelPool; }
  bool isCanceled() const;
  // 0.0 to 1.0 of the current item.
  void reportProgress(float progress) const;
  // `stage` of the current target, of an item of `totalBytes` (0: unknown);
  // `fileCount`: the files a repair puts back, 0 for every other stage.
  void reportStage(UpdateStage stage, uint64_t totalBytes = 0, uint64_t fileCount = 0) const;
  // The component and version the next stages work on, with the version's
  // release notes (displayable text, empty when none).
  void reportTarget(UPDATE u, const std::string& version, const std::string& notes = {}) const;
  // New files of `u` were put in place.
  void markUpdated(UPDATE u) const;
  void reportFileError(const char* where, int64_t code, const char* description) const;
  // The patch library file applyRTP loads.
  std::string patchLibraryPath() const;
  // A new splash background is on disk.
  void refreshSplash() const;
  // Whether updating `u` needs rights this process lacks (then the update
  // ends with NEED_RERUN).
  bool needsPrivilege(UPDATE u) const;

 private:
  FreeBytesAt _freeBytesAt;
  FreeBytesOf _freeBytesOf;
  uint64_t _downloadReserve = kDownloadReserveBytes;
  uint64_t _unpackSpare = kUnpackSpareBytes;
  _Util::CURLWrapper::StallRule _stallRule = _Util::CURLWrapper::kDefaultStallRule;
  _Util::CCancelObj::Pool* _cancelPool = nullptr;
  CancelCheck _canceled;
  ProgressSink _progress;
  StageSink _stage;
  TargetSink _target;
  UpdatedMark _updated;
  FileErrorReport _fileError;
  std::string _patchLibraryPath;
  Notice _splashRefresh;
  ComponentQuestion _needsPrivilege;
};

}  // namespace Launcher
