#pragma once
// The local version record of one component: which version is installed, in
// one small JSON file per component ({"update": {"name", "version", "path"}}).
// One record per component lives for the whole process, reached through
// CVersionInfo::getInstance(u). The launcher makes the three records at the
// start, on the UI thread, before the update worker exists (see
// MainProcess::prepareVersionRecords); afterwards the worker alone writes
// them, and other threads read them only after joining it. The same class is the base of the update
// manifest, which is built with UPDATE::NONE (no file, no validation).

#include <functional>
#include <string>

#include "VersionRecord.h"
#include "_base.h"
#include "util/Util.h"

namespace Launcher {

class CVersionInfo : public CVersionRecord,
                     public _Util::TKeyInstance<UPDATE, CVersionInfo, UPDATE::NONE> {
 public:
  // Whether the recorded installation `record` of `u` is usable; asked by
  // every new record. The main process sets its answer for its lifetime
  // (MainProcess::isValidate) on the thread that makes it, before any record
  // is read; without one no installation is confirmed.
  using InstallationCheck = std::function<bool(UPDATE u, CVersionInfo& record)>;
  static void setInstallationCheck(InstallationCheck check);

  // For a real component: loads its record file (a missing or malformed file
  // leaves the fields empty), names it after the component when the file gives
  // no name, and empties the version unless the installation check confirms
  // that the installation is usable (none set: not confirmed). Reads only:
  // nothing on disk changes (MainProcess::prepareVersionRecords moves an app
  // loader folder of an older naming, at the start).
  explicit CVersionInfo(UPDATE u);
  ~CVersionInfo() override = default;

  // Writes "load from file : <path>", remembers `path` ("" when there is none)
  // as the record's file for save(), then loads it.
  RESULT_CODE loadFile(const std::string& path) override;

  // version = source's version; path = the last folder name of `installDir`
  // (trailing slashes ignored), or empty when installDir is null or empty.
  // Always true.
  bool update(const CVersionInfo& source, const char* installDir);
  // Writes the record to its remembered file; true on SUCCESS.
  bool save();

  // The record file of `u`, built from the cached folders of PathResolver;
  // empty for a component without a record (UPDATE::NONE).
  static std::string recordFilePath(UPDATE u);

  std::string filePath;
  UPDATE component;
};

}  // namespace Launcher
