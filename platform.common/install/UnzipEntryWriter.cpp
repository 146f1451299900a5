// Writing one entry's bytes: file content, a range of a large stored file, a
// link.

#include "UnzipEntryWriter.h"

#include <cstring>

#include "Crc32.h"
#include "LauncherUtil.h"
#include "ZipEntryDecoder.h"
#include "util/LinkTarget.h"
#include "util/Logger.h"

namespace Launcher {
namespace PatchApply {

namespace {

// The reader's verdict on an entry whose local header disagrees with its
// central one, before any of its data is read.
bool _localHeaderRefused(const UnzipEntry& entry) {
  // An entry whose local header agrees passes silently; otherwise the mismatch is only logged
  // here, and each caller turns true into FAIL_TO_OPEN_ZIP_ITEM before any of the entry's data is
  // read.
  if (entry.localAgrees) return false;
  _Util::Logger::debug("unzip: local header at %llu does not match its central header",
                       static_cast<unsigned long long>(entry.zip.localHeaderOffset));
  return true;
}

}  // namespace

void _reportFileError(const CUpdateEnvironment& env, const char* api, int error) {
  env.reportFileError(api, error, std::strerror(error));
}

RESULT_CODE writeEntryData(const CZipSource& package, const UnzipEntry& entry,
                           UnzipBuffers& buffers, const UnzipStop& stop, EntryFileWriter& writer,
                           const std::function<bool(uint64_t)>& written) {
  // Checked before decoding starts, so a disagreeing header fails without a single byte reaching
  // `writer`.
  if (_localHeaderRefused(entry)) return FAIL_TO_OPEN_ZIP_ITEM;
  // A running total across every piece of the entry: `written` receives this sum, not the piece
  // size, so pieces of 524288 and 102400 bytes report 524288, then 626688.
  uint64_t total = 0;
  return decodeZipEntry(
      package, entry.zip, entry.dataOffset, buffers.in, buffers.out,
      [&](const char* data, size_t size) {
        // A failed write ends decoding at once with the writer's own code, so no further input is
        // read.
        const RESULT_CODE r = writer.write(data, size);
        if (r != SUCCESS) {
          _Util::Logger::debug("[_unZipCurrentFile] fs.write exception!! %s",
                               std::strerror(writer.error()));
          return r;
        }
        total += size;
        return written(total) ? SUCCESS : USERCANCELED;
      },
      stop);
}

RESULT_CODE copyStoredRange(const CZipSource& package, const UnzipEntry& entry,
                            const _StoredRange& range, std::vector<char>& buffer,
                            const UnzipStop& stop, EntryFileWriter& writer,
                            std::atomic<uint64_t>& written, uint32_t& crc) {
  // Each range starts its CRC-32 afresh rather than from the previous range's value, which is why
  // ranges can be copied in any order on any thread and combined afterwards.
  uint32_t sum = kCrc32Initial;
  const uint64_t end = range.begin + range.length;
  // Each step copies at most buffer.size() bytes: a range of 2.5 MiB with a 1 MiB buffer takes
  // reads of 1 MiB, 1 MiB, then 0.5 MiB.
  for (uint64_t at = range.begin; at < end;) {
    if (stop()) return USERCANCELED;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(end - at, buffer.size()));
    // Range offsets count from the start of the entry's data, so the package is read at dataOffset
    // plus `at`, while the writer takes `at` itself, since stored bytes keep their offsets.
    if (!package.readAt(entry.dataOffset + at, buffer.data(), size)) {
      _Util::Logger::debug("unzip: package ends inside an entry");
      return FAIL_TO_READ_ZIP_ITEM;
    }
    sum = crc32Update(sum, buffer.data(), size);
    const RESULT_CODE r = writer.writeAt(at, buffer.data(), size);
    if (r != SUCCESS) {
      _Util::Logger::debug("[_unZipCurrentFile] fs.write exception!! %s",
                           std::strerror(writer.error()));
      return r;
    }
    // The counter is shared with the file's other ranges; the size check at the end compares its
    // final sum with the uncompressed size.
    written.fetch_add(size, std::memory_order_relaxed);
    at += size;
  }
  // `crc` is set only on success; a failed or stopped range leaves it as it was.
  crc = sum;
  return SUCCESS;
}

RESULT_CODE writeLinkEntry(const CUpdateEnvironment& env, const CZipSource& package,
                           const UnzipEntry& entry, const std::string& destination,
                           _Util::CSafeDir& folder, UnzipBuffers& buffers, const UnzipStop& stop,
                           const std::function<bool(uint64_t)>& read) {
  if (_localHeaderRefused(entry)) return FAIL_TO_OPEN_ZIP_ITEM;
  std::string target;
  const RESULT_CODE result = decodeZipEntry(
      package, entry.zip, entry.dataOffset, buffers.in, buffers.out,
      [&](const char* data, size_t size) {
        // Checked before appending, so an overlong target stops decoding without growing the
        // string past the limit.
        if (target.size() + size > _Util::kMaxLinkTarget) return FAIL_TO_UNZIP;
        target.append(data, size);
        return read(target.size()) ? SUCCESS : USERCANCELED;
      },
      stop);
  if (result != SUCCESS) return result;
  // The folder depth is passed so the target is judged from where the link lies beneath the
  // destination.
  if (!_Util::isContainedLinkTarget(target, entry.folders.size())) {
    _Util::Logger::debug("unzip: link %s leaves the destination", entry.zip.name.c_str());
    return FAIL_TO_UNZIP;
  }
  const std::string targetPath =
      destination + entry.folderKey + (entry.folderKey.empty() ? "" : "/") + entry.leaf;
  const std::string tmpPath = prepareTmpFile(targetPath.c_str(), nullptr, 100);
  // Only the suffix beyond targetPath is kept (612), because the link is created by leaf name
  // inside the open `folder`, not by full path.
  if (tmpPath.size() < 4 || tmpPath.compare(0, targetPath.size(), targetPath) != 0)
    return FAIL_TO_PREPARE_TMP_FILE;
  const std::string tmpLeaf = entry.leaf + tmpPath.substr(targetPath.size());
  if (!folder.createSymLink(target, tmpLeaf)) {
    _reportFileError(env, "createSymLink", folder.error());
    return FAIL_TO_WRITE_FILE;
  }
  // The link's own time; its permission bits mean nothing and are never
  // passed on to what it points at.
  (void)folder.setTimes(tmpLeaf, entry.time);  // (void): a link keeps its own time then
  if (!folder.renameEntry(tmpLeaf, entry.leaf)) {
    _reportFileError(env, "renameFile", folder.error());
    (void)folder.removeEntry(tmpLeaf);  // (void): best effort, the failure is reported
    return FAIL_TO_RENAME_FILE;
  }
  return SUCCESS;
}

}  // namespace PatchApply
}  // namespace Launcher
