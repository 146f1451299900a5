// Unpacking a ZIP package into an install directory: the package is opened
// once (one descriptor every unpacking thread reads with pread), its central
// directory read and checked whole (UnzipChecks), then written
// (UnzipScheduler). Every entry is placed beneath the destination through
// folders that are opened one by one as real directories, so neither a
// hostile entry name nor a symbolic link, from this package or an earlier
// one, can redirect a write outside the destination.

#include "PatchApply.h"

#include <cstring>

#include "EntryFileWriter.h"
#include "LauncherUtil.h"
#include "UnzipChecks.h"
#include "UnzipEntryWriter.h"
#include "UnzipScheduler.h"
#include "ZipHeaders.h"
#include "ZipSource.h"
#include "rum/LogBuilder.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {
namespace PatchApply {

namespace {

// A package opened and checked: its entries as unzip writes them.
class _CheckedPackage {
 public:
  explicit _CheckedPackage(const std::string& package) : _path(package), _file(package) {}

  // Opens the package and reads its directory (FAIL_TO_OPEN_ZIP_FILE with an
  // "unzip.openfail" record), checks its entries (the refusal's code and
  // record), and the room on the volume of `destination` (as `env` measures
  // it) for what it unpacks to plus `env`'s unpack spare, less `reclaimable`.
  RESULT_CODE check(const CUpdateEnvironment& env, const std::string& destination,
                    const KeptEntries& kept, uint64_t reclaimable) {
    ZipDirectory directory;
    if (!_file.isOpen() || !readCentralDirectory(_file, directory)) {
      _Util::Logger::debug("unzip: cannot read the directory of %s%s%s", _path.c_str(),
                           _file.isOpen() ? "" : " : ",
                           _file.isOpen() ? "" : std::strerror(_file.error()));
      RUM::LogFactory::error("unzip.openfail")
          .putValueString("fn", _path)
          .putValueInt("fnSize", static_cast<int32_t>(_Util::fileSize(_path)))
          .enQueue(false);
      if (_file.isOpen()) {
        // the package opened but its directory is damaged
        RUM::LogFactory::error("unzipError")
            .putValueString("result", toString(FAIL_TO_OPEN_ZIP_FILE))
            .putValueString("api", "readCentralDirectory")
            .enQueue(false);
      }
      return FAIL_TO_OPEN_ZIP_FILE;
    }
    UnzipRefusal refusal;
    const RESULT_CODE refused = readUnzipEntries(directory, _file, kept, _entries, refusal);
    if (refused != SUCCESS) {
      _reportEntryError(refusal.code, refusal.api, refusal.name);
      return refused;
    }
    const uint64_t total = unpackedSize(_entries);
    const uint64_t spare = env.unpackSpareBytes();
    uint64_t required = (total > UINT64_MAX - spare) ? UINT64_MAX : total + spare;
    required = required > reclaimable ? required - reclaimable : 0;
    return checkDiskFreeSpace(env, destination.c_str(), required);
  }

  const CPackageFile& file() const { return _file; }
  const std::vector<UnzipEntry>& entries() const { return _entries; }

 private:
  const std::string _path;
  const CPackageFile _file;
  std::vector<UnzipEntry> _entries;
};

std::string _withSlash(const std::string& destination) {
  return !destination.empty() && destination.back() != '/' ? destination + "/" : destination;
}

}  // namespace

RESULT_CODE unzip(const CUpdateEnvironment& env, const std::string& package,
                  const std::string& destination, const KeptEntries& kept) {
  const std::string folder = _withSlash(destination);
  _CheckedPackage checked(package);
  const RESULT_CODE result = checked.check(env, folder, kept, 0);
  if (result != SUCCESS) return result;
  CUnzipScheduler scheduler(env, checked.file(), folder, checked.entries());
  return scheduler.run();
}

RESULT_CODE flushToDisk(const CUpdateEnvironment& env, const std::string& destination) {
  OpenFolder folder = OpenFolder::openRoot(destination);
  if (folder.isOpen() && folder.syncFileSystem()) return SUCCESS;
  _Util::Logger::debug("flush %s : %s", destination.c_str(), std::strerror(folder.error()));
  _reportFileError(env, "syncfs", folder.error());
  return FAIL_TO_WRITE_FILE;
}

RESULT_CODE verifyPackage(const CUpdateEnvironment& env, const std::string& package,
                          const std::string& destination, const KeptEntries& kept,
                          uint64_t reclaimable) {
  _CheckedPackage checked(package);
  return checked.check(env, _withSlash(destination), kept, reclaimable);
}

}  // namespace PatchApply
}  // namespace Launcher
