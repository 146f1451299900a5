/*
 * Holds the update's limits and host callbacks, set by with… calls that each return *this so that
 * a builder can chain them. The query methods then answer from what was set, and fall back when
 * nothing was: the real volume measurement, the standard limits, no cancel, reports dropped, and
 * the patch library beside the executable.
 */
#include "UpdateEnvironment.h"

#include <utility>

#include "util/Util_File.h"
#include "util/VolumeSpace.h"

namespace Launcher {

// The member initialisers already give the standard reserve, unpack spare and stall rule.
CUpdateEnvironment::CUpdateEnvironment() = default;

// Both measurements are replaced together: passing only byPath resets byDescriptor to null, which
// brings back the real descriptor measurement.
CUpdateEnvironment& CUpdateEnvironment::withFreeBytes(FreeBytesAt byPath,
                                                      FreeBytesOf byDescriptor) {
  _freeBytesAt = std::move(byPath);
  _freeBytesOf = std::move(byDescriptor);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withDownloadReserve(uint64_t bytes) {
  _downloadReserve = bytes;
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withUnpackSpare(uint64_t bytes) {
  _unpackSpare = bytes;
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withStallRule(_Util::CURLWrapper::StallRule rule) {
  _stallRule = rule;
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withCancel(_Util::CCancelObj::Pool* pool,
                                                   CancelCheck canceled) {
  _cancelPool = pool;
  _canceled = std::move(canceled);
  return *this;
}

// Omitted stage and target sinks become null, so call this before withStage, never after it, or
// the stage sink set earlier is lost.
CUpdateEnvironment& CUpdateEnvironment::withProgress(ProgressSink progress, StageSink stage,
                                                     TargetSink target) {
  _progress = std::move(progress);
  _stage = std::move(stage);
  _target = std::move(target);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withStage(StageSink stage) {
  _stage = std::move(stage);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withUpdatedMark(UpdatedMark mark) {
  _updated = std::move(mark);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withFileErrorReport(FileErrorReport report) {
  _fileError = std::move(report);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withPatchLibraryPath(std::string path) {
  _patchLibraryPath = std::move(path);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withSplashRefresh(Notice refresh) {
  _splashRefresh = std::move(refresh);
  return *this;
}

CUpdateEnvironment& CUpdateEnvironment::withPrivilegeQuestion(ComponentQuestion needsPrivilege) {
  _needsPrivilege = std::move(needsPrivilege);
  return *this;
}

uint64_t CUpdateEnvironment::freeBytes(const std::string& path) const {
  // With no function set, the disk is measured for real, so a test must set one to avoid touching
  // the volume.
  return _freeBytesAt ? _freeBytesAt(path) : _Util::getDiskFreeSpace(path);
}

uint64_t CUpdateEnvironment::freeBytes(int fd) const {
  return _freeBytesOf ? _freeBytesOf(fd) : _Util::getDiskFreeSpace(fd);
}

// Without a CancelCheck the answer is always false: the update never stops on its own.
bool CUpdateEnvironment::isCanceled() const { return _canceled && _canceled(); }

void CUpdateEnvironment::reportProgress(float progress) const {
  if (_progress) _progress(progress);
}

void CUpdateEnvironment::reportStage(UpdateStage stage, uint64_t totalBytes,
                                     uint64_t fileCount) const {
  if (_stage) _stage(stage, totalBytes, fileCount);
}

void CUpdateEnvironment::reportTarget(UPDATE u, const std::string& version,
                                      const std::string& notes) const {
  if (_target) _target(u, version, notes);
}

void CUpdateEnvironment::markUpdated(UPDATE u) const {
  if (_updated) _updated(u);
}

void CUpdateEnvironment::reportFileError(const char* where, int64_t code,
                                         const char* description) const {
  if (_fileError) _fileError(where, code, description);
}

std::string CUpdateEnvironment::patchLibraryPath() const {
  // The library name is appended directly to _Util::getModuleName()'s string; no separator is
  // added here.
  return _patchLibraryPath.empty() ? _Util::getModuleName() + "libexpapply.so" : _patchLibraryPath;
}

void CUpdateEnvironment::refreshSplash() const {
  if (_splashRefresh) _splashRefresh();
}

bool CUpdateEnvironment::needsPrivilege(UPDATE u) const {
  // With no question set, no component needs privilege, so the update never ends with NEED_RERUN
  // for this reason.
  return _needsPrivilege && _needsPrivilege(u);
}

}  // namespace Launcher
