#pragma once
// The bytes of one entry of a package onto the disk: a file's content into
// an EntryFileWriter (whole, or one range of a large stored file among
// several threads), and a link into its folder. Data is read with the one
// ZIP reader (decodeZipEntry) from a package every unpacking thread shares;
// what is found wrong with it gives the reader's codes. The caller opens,
// commits or discards the writer and reports the records.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "EntryFileWriter.h"
#include "PatchApply.StoredRanges.h"
#include "UnzipChecks.h"
#include "UpdateEnvironment.h"
#include "ZipSource.h"
#include "_base.h"
#include "util/SafePath.h"

namespace Launcher {
namespace PatchApply {

// One thread's scratch: stored data is handed on from `in` (large preads),
// deflated data is read into `in` and inflated into `out`.
struct UnzipBuffers {
  static constexpr size_t kReadBytes = 1024 * 1024;
  static constexpr size_t kInflateBytes = 512 * 1024;
  std::vector<char> in = std::vector<char>(kReadBytes);
  std::vector<char> out = std::vector<char>(kInflateBytes);
};

// Polled before every read and every block of output; true stops the entry
// with USERCANCELED.
using UnzipStop = std::function<bool()>;

// Writes the data of file entry `entry` from `package` to the open `writer`,
// calling `written` with the bytes written so far after every piece (false
// from it stops with USERCANCELED). SUCCESS; USERCANCELED;
// FAIL_TO_OPEN_ZIP_ITEM (local header disagrees with the central one,
// encrypted, unknown method); FAIL_TO_READ_ZIP_ITEM (read error, damaged
// data, bytes after the deflate stream, wrong size or CRC-32: the writer
// holds part of it and must be discarded); FAIL_TO_WRITE_FILE.
[[nodiscard]] RESULT_CODE writeEntryData(const CZipSource& package, const UnzipEntry& entry,
                                         UnzipBuffers& buffers, const UnzipStop& stop,
                                         EntryFileWriter& writer,
                                         const std::function<bool(uint64_t)>& written);

// Copies `range` of the stored entry `entry` (its local header agrees, its
// sizes are equal) from `package` into `writer` at the same offsets, adding
// the bytes copied to `written`, and gives the range's CRC-32 in `crc`: the
// caller combines the ranges' values (_combinedCrc) and checks them with the
// size once every range has ended. Any number of threads at once, each with
// its own `buffer`. SUCCESS; USERCANCELED; FAIL_TO_READ_ZIP_ITEM (the package
// ends inside the range); FAIL_TO_WRITE_FILE.
[[nodiscard]] RESULT_CODE copyStoredRange(const CZipSource& package, const UnzipEntry& entry,
                                          const _StoredRange& range, std::vector<char>& buffer,
                                          const UnzipStop& stop, EntryFileWriter& writer,
                                          std::atomic<uint64_t>& written, uint32_t& crc);

// Creates link entry `entry` in `folder` (the folder `entry.folders` names
// beneath `destination`), its target read from `package`; `read` is called
// with the target's bytes read so far (false stops with USERCANCELED). The
// link is made under a temporary name and renamed over its own, so whatever
// was there is replaced in one step. SUCCESS; USERCANCELED; the codes of
// writeEntryData; FAIL_TO_UNZIP (a target longer than the platform's limit,
// absolute, or leaving the destination); FAIL_TO_PREPARE_TMP_FILE;
// FAIL_TO_WRITE_FILE or FAIL_TO_RENAME_FILE (reported to `env`'s file-error
// report). The caller removes what a failure leaves at the entry's name.
[[nodiscard]] RESULT_CODE writeLinkEntry(const CUpdateEnvironment& env, const CZipSource& package,
                                         const UnzipEntry& entry, const std::string& destination,
                                         _Util::CSafeDir& folder, UnzipBuffers& buffers,
                                         const UnzipStop& stop,
                                         const std::function<bool(uint64_t)>& read);

// Reports the refused file operation `api` (errno `error`) to `env`'s
// file-error report.
void _reportFileError(const CUpdateEnvironment& env, const char* api, int error);

}  // namespace PatchApply
}  // namespace Launcher
