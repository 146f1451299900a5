#pragma once
// What unzip knows of a package before it writes anything: every entry of
// the central directory as the unpacker will write it (path components, mode,
// time, kind, where its data starts), and the checks that refuse a whole
// package up front: names, kept entries, local headers, overlapping entry
// spans. Reads nothing but the local headers, through the source it is given;
// writes nothing and queues no record (the caller reports the refusal).

#include <cstdint>
#include <string>
#include <vector>

#include "KeptEntries.h"
#include "ZipHeaders.h"
#include "ZipSource.h"
#include "_base.h"

namespace Launcher {
namespace PatchApply {

// One entry of the package, ready to be written.
struct UnzipEntry {
  ZipEntry zip;                      // the central header's values, ZIP64 applied
  std::vector<std::string> folders;  // components of its folder beneath the destination
  std::string leaf;                  // last component; empty for a folder entry
  std::string folderKey;             // `folders` joined with '/'
  uint32_t mode = 0;                 // the mode bits its host gives it (_entryMode)
  int64_t time = 0;                  // local time of its MS-DOS date
  bool directory = false;
  bool symlink = false;
  uint64_t dataOffset = 0;   // first byte of its data, after the local header
  bool localAgrees = false;  // its local header agrees with the central one
};

// Why a package is refused before anything is written: the code, the api
// name of its "unzipError" record and the entry it names.
struct UnzipRefusal {
  RESULT_CODE code = SUCCESS;
  const char* api = nullptr;
  std::string name;
};

// Where an entry named `name` lands beneath the destination, by unzip's name
// rule and kept-entry rule, from the name alone (no local header is read):
// fills entry.folders, leaf (empty for a folder), folderKey, directory and
// symlink. The entry is a folder when the name ends in '/' or, unless it is a
// link (`symlink`: its mode says so), when `folderByMode`. Refuses with
// FAIL_TO_UNZIP a name unzip refuses, or "./" as a file (api
// "_checkEntryName"), then a name that is a kept entry or lies beneath one, or
// a file or link put where a folder holding one is ("_checkKeptEntry");
// `refusal` is then filled and `entry` is left partly filled.
[[nodiscard]] RESULT_CODE describeEntryName(const std::string& name, bool folderByMode,
                                            bool symlink, const KeptEntries& kept,
                                            UnzipEntry& entry, UnzipRefusal& refusal);

// Turns the read `directory` of `package` into `entries` (directory order)
// and checks, entry by entry: its name and `kept` (describeEntryName), that a
// local header lies at its offset ("_checkEntrySpan", FAIL_TO_OPEN_ZIP_ITEM);
// then that no two entries' local header and data overlap ("_checkEntrySpan",
// FAIL_TO_UNZIP, naming the later one in the file). A local header that
// disagrees with its central one is no refusal: localAgrees is false and the
// entry fails when it is written. SUCCESS, or the first refusal's code with
// `refusal` filled. Local headers are read through a window of `package`.
[[nodiscard]] RESULT_CODE readUnzipEntries(const ZipDirectory& directory, const CZipSource& package,
                                           const KeptEntries& kept,
                                           std::vector<UnzipEntry>& entries, UnzipRefusal& refusal);

// The bytes the entries unpack to (UINT64_MAX when the sum overflows).
uint64_t unpackedSize(const std::vector<UnzipEntry>& entries);

// Whether the order of the entries matters beyond making the folders first: a
// name that is a file or link in one entry and a folder in another, or one
// file or link named twice. Such a package is unpacked in archive order by one
// thread, exactly as listed.
bool hasOrderConflicts(const std::vector<UnzipEntry>& entries);

}  // namespace PatchApply
}  // namespace Launcher
