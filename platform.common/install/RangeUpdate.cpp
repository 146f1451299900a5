/*
 * Updates or repairs an install by fetching only the package bytes of the entries that changed.
 * planUpdate compares an old and a new file index, and planRepair picks listed damaged paths; each
 * builds a Plan of files to fetch, links and folders to make, and paths to remove, and worthRanges
 * judges whether ranged fetching pays. applyPlan hands the plan to _Apply. _Apply checks the paths
 * on the way into the install and the free room, fetches each entry's range into a work file laid
 * out like the package, and decodes and hashes every file into a staging folder. It then commits
 * that folder into the install, removing what the new version lacks. unpackedSizeFromPackageEnd
 * fetches only the end of a package to read its central directory and sum the sizes.
 */
#include "RangeUpdate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "EntryFileWriter.h"
#include "LauncherUtil.h"
#include "PatchApply.h"
#include "UnzipEntryWriter.h"
#include "UpdateStatus.h"
#include "ZipEntryDecoder.h"
#include "ZipHeaders.h"
#include "ZipRecords.h"
#include "ZipStaging.h"
#include "util/ByteOrder.h"
#include "util/DurableFile.h"
#include "util/FileSystem.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_Sha256.h"

namespace Launcher {
namespace RangeUpdate {

namespace {

using _Util::Logger;
using RangeFetch::ByteRange;

// A data descriptor may begin with this signature. When it does not, the first word after the data
// is the CRC itself (see _stageFile).
constexpr uint32_t kDescriptorSignature = 0x08074b50;

// The folders and the last name of an index path; false for a name the
// unpacker refuses (the index was checked against the same rule).
bool _split(const std::string& path, std::vector<std::string>& folders, std::string& leaf) {
  // Index paths are split by the same rule unzip applies. A path with no components also fails,
  // since it has no leaf.
  bool folderMarker = false;
  if (!PatchApply::_splitEntryName(path.data(), path.size(), folders, folderMarker) ||
      folders.empty()) {
    return false;
  }
  // e.g. "a/b/c.txt" gives folders {a, b} and leaf "c.txt".
  leaf = folders.back();
  folders.pop_back();
  return true;
}

// The first-round range of one entry.
ByteRange _firstRange(const IndexedFile& file, uint64_t packageSize) {
  // The guessed extent of an entry: the fixed local header, the name, a guess at its extra field,
  // the compressed data and room for a descriptor. When the real extra field is longer, _stageFile
  // asks for the rest.
  const uint64_t wanted = ZipRecords::kLocalHeaderSize + file.path.size() + kExtraGuessBytes +
                          file.compressedSize + kDescriptorBytes;
  // The range is clamped so it never reaches past the end of the package.
  const uint64_t end =
      file.localHeaderOffset + std::min(wanted, packageSize - file.localHeaderOffset);
  return ByteRange{file.localHeaderOffset, end - file.localHeaderOffset};
}

// One application of a plan.
class _Apply {
 public:
  // Only references to env, source, index and plan are held, so they must outlive the _Apply. The
  // staging folder is derived from installDir.
  _Apply(const CUpdateEnvironment& env, const Source& source, const FileIndex& index,
         const Plan& plan, const std::string& installDir, const std::string& workFile)
      : _env(env),
        _source(source),
        _index(index),
        _plan(plan),
        _installDir(installDir),
        _staging(stagingFolderOf(installDir)),
        _workFile(workFile) {}

  // The work file is closed and deleted however run ends.
  ~_Apply() {
    if (_fd >= 0) _closeFile(_fd);
    (void)_Util::removeFile(_workFile);  // a leftover is harmless
  }

  RESULT_CODE run() {
    (void)recoverStagedPackage(_installDir);  // what cannot be recovered is dropped
    RESULT_CODE r = _checkWays();
    if (r != SUCCESS) return r;
    // The room needed is the fetched ranges in the work file, plus the unpacked files, plus the
    // environment's unpack spare.
    const uint64_t fetched = _fetchedBytes();
    r = checkDiskFreeSpace(_env, _Util::trimSlashes(_installDir).c_str(),
                           fetched + _plan.unpackedBytes + _env.unpackSpareBytes());
    if (r != SUCCESS) return r;
    if (!_Util::forceDirectory(_staging)) return FAIL_TO_CREATE_DIRECTORY;
    _stagingRoot = OpenFolder::openRoot(_staging);
    if (!_stagingRoot.isOpen()) return FAIL_TO_CREATE_DIRECTORY;

    // Files are staged first, then links and folders. Any failure removes the staging folder and
    // leaves the install untouched.
    r = _stageFiles();
    if (r == SUCCESS) r = _makeLinksAndFolders();
    if (r != SUCCESS) {
      (void)_Util::removeDirectory(_staging);  // a leftover is harmless
      return r;
    }
    _env.reportStage(UpdateStage::INSTALLING);
    r = commitStagedFolder(_env, _installDir, [this] { _removeGone(); });
    // Only FAIL_TO_WRITE_FILE removes the staging folder here. On any other failure it stays, for
    // recoverStagedPackage at the start of a later run.
    if (r == FAIL_TO_WRITE_FILE) (void)_Util::removeDirectory(_staging);  // harmless leftover
    return r;
  }

 private:
  // No folder on the way to an entry in the install folder may be a link or
  // a file: the staged entries would be moved through it.
  RESULT_CODE _checkWays() const {
    const OpenFolder root = OpenFolder::openRoot(_installDir);
    if (!root.isOpen()) return SUCCESS;  // a missing install folder is made by the move
    auto check = [&](const std::string& path) {
      std::vector<std::string> folders;
      std::string leaf;
      // A path that cannot be split fails the whole plan.
      if (!_split(path, folders, leaf)) return FAIL_TO_UNZIP;
      // Nothing is created here (false). A folder that is merely missing passes; only ELOOP or
      // ENOTDIR, a link or a file on the way, refuse.
      const OpenFolder folder = root.openBeneath(folders, false);
      if (!folder.isOpen() && (folder.error() == ELOOP || folder.error() == ENOTDIR)) {
        Logger::debug("%s: a folder on its way is a link or a file", path.c_str());
        return FAIL_TO_UNZIP;
      }
      return SUCCESS;
    };
    for (const auto& file : _plan.fetch) {
      if (check(file.path) != SUCCESS) return FAIL_TO_UNZIP;
    }
    for (const auto& file : _plan.make) {
      if (check(file.path) != SUCCESS) return FAIL_TO_UNZIP;
    }
    return SUCCESS;
  }

  uint64_t _fetchedBytes() const {
    uint64_t bytes = 0;
    // These are the same first-round ranges that _stageFiles fetches.
    for (const auto& range : entryRanges(_plan.fetch, _index.packageSize)) bytes += range.length;
    return bytes;
  }

  RESULT_CODE _fetch(const std::vector<ByteRange>& ranges) {
    if (ranges.empty()) return SUCCESS;
    _env.reportStage(UpdateStage::DOWNLOADING, _plan.compressedBytes);
    // The descriptor is copied into the callback, which writes each chunk at its own package
    // offset, so the work file matches the package wherever it was fetched.
    const int fd = _fd;
    return RangeFetch::fetchRanges(
        _env, *_source.urls, _source.path.c_str(), _index.packageSize, ranges,
        [fd](uint64_t offset, const char* bytes, size_t size) {
          const int error = _Util::writeAllAt(fd, bytes, size, offset);
          if (error == 0) return SUCCESS;
          // Full-disk and quota errors map to NOT_ENOUGH_DISK_FREE_SPACE; any other write error
          // maps to FAIL_TO_WRITE_FILE.
          return error == ENOSPC || error == EDQUOT ? NOT_ENOUGH_DISK_FREE_SPACE
                                                    : FAIL_TO_WRITE_FILE;
        },
        _source.options);
  }

  // Fetches and stages every file of the plan; an entry found wrong is
  // fetched and staged once more.
  RESULT_CODE _stageFiles() {
    if (_plan.fetch.empty()) return SUCCESS;
    // The work file is as large as the package, so entry offsets in the index are work-file
    // offsets.
    _fd = _createSparseFile(_workFile, _index.packageSize);
    if (_fd < 0) return FAIL_TO_OPEN_FILE;
    std::vector<const IndexedFile*> todo;
    for (const auto& file : _plan.fetch) todo.push_back(&file);
    RESULT_CODE fault = SUCCESS;
    // At most two rounds. An entry found wrong twice fails the stage with the last data fault;
    // e.g. if one of three entries has a wrong CRC, only that one is fetched again, and a second
    // failure returns FAIL_TO_READ_ZIP_ITEM.
    for (int round = 0; round < 2 && !todo.empty(); ++round) {
      std::vector<ByteRange> ranges;
      for (const IndexedFile* file : todo) ranges.push_back(_firstRange(*file, _index.packageSize));
      RESULT_CODE r = _fetch(ranges);
      if (r != SUCCESS) return r;
      std::vector<const IndexedFile*> failed;
      // entries whose local header is longer than the first round guessed
      std::vector<const IndexedFile*> longer;
      std::vector<ByteRange> more;
      for (const IndexedFile* file : todo) {
        ByteRange missing;
        // The first pass passes `missing`, so an entry whose bytes reach past its guessed range
        // asks for the rest instead of failing.
        r = _stageFile(*file, &missing);
        if (r == NOT_COMPLETE) {
          longer.push_back(file);
          more.push_back(missing);
        } else if (_isDataFault(r)) {
          fault = r;
          failed.push_back(file);
        } else if (r != SUCCESS) {
          // Errors other than data faults (disk, cancel, folders) end the stage at once.
          return r;
        }
      }
      // All missing tails are fetched in one call before the longer entries are staged again.
      r = _fetch(more);
      if (r != SUCCESS) return r;
      for (const IndexedFile* file : longer) {
        // The second pass passes null, so it cannot ask for more bytes; NOT_COMPLETE then counts
        // as a read fault.
        r = _stageFile(*file, nullptr);
        if (_isDataFault(r) || r == NOT_COMPLETE) {
          fault = r == NOT_COMPLETE ? FAIL_TO_READ_ZIP_ITEM : r;
          failed.push_back(file);
        } else if (r != SUCCESS) {
          return r;
        }
      }
      if (!failed.empty()) {
        Logger::debug("%zu entries of %s not as indexed (%s)", failed.size(),
                      _index.packageFile.c_str(), toString(fault));
      }
      // Only entries found wrong are fetched again in the next round.
      todo = std::move(failed);
    }
    return todo.empty() ? SUCCESS : fault;
  }

  static bool _isDataFault(RESULT_CODE r) {
    return r == MISMATCH_FILE_SIZE || r == FAIL_TO_READ_ZIP_ITEM || r == FAIL_TO_OPEN_ZIP_ITEM;
  }

  // Decodes `file` from the work file into the staging folder and checks it
  // against the index. NOT_COMPLETE, with `missing` set, when its bytes reach
  // beyond the first round's range (`missing` null: no further round).
  RESULT_CODE _stageFile(const IndexedFile& file, ByteRange* missing) {
    // The work file is reopened for each entry, so it reads what the latest fetch wrote.
    const CPackageFile package(_workFile);
    if (!package.isOpen()) return FAIL_TO_OPEN_FILE;
    const uint64_t packageSize = _index.packageSize;
    ZipLocalHeader header;
    // The local header must carry the index's name and method and must not be encrypted. Any
    // difference counts as a data fault, so the entry is fetched again.
    if (readLocalHeader(package, file.localHeaderOffset, packageSize, header) !=
            ELocalHeader::FOUND ||
        header.entry.name != file.path || header.entry.method != file.method ||
        (header.entry.flag & ZipRecords::kFlagEncrypted) != 0) {
      return FAIL_TO_OPEN_ZIP_ITEM;
    }
    ZipEntry entry = header.entry;
    const bool descriptor = (entry.flag & ZipRecords::kFlagDataDescriptor) != 0;
    const uint64_t dataEnd = header.dataOffset + file.compressedSize;
    // With a descriptor the entry also needs its descriptor bytes after the data, within the
    // package.
    const uint64_t needed = std::min(packageSize, dataEnd + (descriptor ? kDescriptorBytes : 0));
    if (dataEnd > packageSize) return FAIL_TO_READ_ZIP_ITEM;
    const ByteRange first = _firstRange(file, packageSize);
    // e.g. a first range ending at 5000 for data and descriptor ending at 5300 gives missing
    // {5000, 300}.
    if (missing != nullptr && needed > first.offset + first.length) {
      *missing = ByteRange{first.offset + first.length, needed - first.offset - first.length};
      return NOT_COMPLETE;
    }
    // With a descriptor, the CRC comes from the 8 bytes after the data: the word after the
    // signature when the signature is there, otherwise the first word.
    if (descriptor) {
      unsigned char bytes[8];
      if (dataEnd + 8 > packageSize || !package.readAt(dataEnd, bytes, sizeof(bytes)))
        return FAIL_TO_READ_ZIP_ITEM;
      const uint32_t word = static_cast<uint32_t>(_Util::loadLittleEndian(bytes, 4));
      entry.crc = word == kDescriptorSignature
                      ? static_cast<uint32_t>(_Util::loadLittleEndian(bytes + 4, 4))
                      : word;
    } else if (entry.compressedSize != file.compressedSize || entry.uncompressedSize != file.size) {
      return MISMATCH_FILE_SIZE;
    }
    // Decoding then checks the output against the indexed sizes.
    entry.compressedSize = file.compressedSize;
    entry.uncompressedSize = file.size;

    std::vector<std::string> folders;
    std::string leaf;
    if (!_split(file.path, folders, leaf)) return FAIL_TO_UNZIP;
    // Folders in the staging tree are created as needed (true).
    OpenFolder folder = _stagingRoot.openBeneath(folders, true);
    if (!folder.isOpen()) return FAIL_TO_CREATE_DIRECTORY;
    EntryFileWriter writer;
    RESULT_CODE r = writer.open(folder.fd(), leaf);
    if (r != SUCCESS) return r;
    _Util::CSha256 hash;
    // Every decoded chunk is hashed as it is written, and cancel is polled while decoding.
    r = decodeZipEntry(
        package, entry, header.dataOffset, _buffers.in, _buffers.out,
        [&](const char* data, size_t size) {
          hash.update(data, size);
          return writer.write(data, size);
        },
        [this] { return _env.isCanceled(); });
    // Content whose SHA-256 differs from the index is reported as a size mismatch, a data fault,
    // so the entry is fetched again.
    if (r == SUCCESS && _Util::toHex(hash.finish()) != file.sha256) {
      Logger::debug("%s: SHA-256 differs from the index", file.path.c_str());
      r = MISMATCH_FILE_SIZE;
    }
    // A failed entry's partial file is discarded, so nothing stays under its name.
    if (r != SUCCESS) {
      writer.discard();
      return r;
    }
    // The file gets the index's mode and the entry's MS-DOS time as local time.
    return writer.commit(file.mode, PatchApply::_dosTimeToLocal(entry.dosTime));
  }

  RESULT_CODE _makeLinksAndFolders() {
    for (const auto& file : _plan.make) {
      std::vector<std::string> folders;
      std::string leaf;
      if (!_split(file.path, folders, leaf)) return FAIL_TO_UNZIP;
      // A folder entry creates its whole path, leaf included.
      if (file.kind == IndexedFile::Kind::Directory) {
        folders.push_back(leaf);
        if (!_stagingRoot.openBeneath(folders, true).isOpen()) return FAIL_TO_CREATE_DIRECTORY;
        continue;
      }
      OpenFolder folder = _stagingRoot.openBeneath(folders, true);
      if (!folder.isOpen()) return FAIL_TO_CREATE_DIRECTORY;
      // Links are made inside the staging tree with the index's target; a failure is reported as a
      // symlinkat file error.
      if (_Util::fileSystem().symlinkAt(file.linkTarget.c_str(), folder.fd(), leaf.c_str()) != 0) {
        PatchApply::_reportFileError(_env, "symlinkat", errno);
        return FAIL_TO_WRITE_FILE;
      }
    }
    return SUCCESS;
  }

  // Runs once the journal is written: what the new version lacks goes.
  // Reached without following links; a file that cannot be removed stays (a
  // later verify reports it as unexpected).
  void _removeGone() {
    const OpenFolder root = OpenFolder::openRoot(_installDir);
    // Without an install folder there is nothing to remove.
    if (!root.isOpen()) return;
    for (const std::string& path : _plan.remove) {
      std::vector<std::string> folders;
      std::string leaf;
      // Paths that cannot be split are skipped silently.
      if (!_split(path, folders, leaf)) continue;
      // Nothing is created on the way (false); a folder that cannot be opened means nothing
      // beneath it is removed.
      OpenFolder folder = root.openBeneath(folders, false);
      if (folder.isOpen()) (void)folder.removeFile(leaf);
    }
  }

  const CUpdateEnvironment& _env;
  const Source& _source;
  const FileIndex& _index;
  const Plan& _plan;
  const std::string _installDir;
  const std::string _staging;
  const std::string _workFile;
  OpenFolder _stagingRoot;
  int _fd = -1;
  PatchApply::UnzipBuffers _buffers;
};

// The end of a package as far as it was fetched: bytes at or above `start`.
// Remembers the lowest offset asked for below them.
class _TailSource : public CZipSource {
 public:
  // `_start` begins at `_size`, so nothing is held yet.
  explicit _TailSource(uint64_t size) : _size(size), _start(size) {}

  // Puts `bytes` at `offset`, the new start of what is held.
  void prepend(uint64_t offset, const std::string& bytes) {
    // Bytes stay one block covering [_start, _size), as long as each prepend ends where the held
    // bytes began, which _fetchTail keeps.
    _bytes = bytes + _bytes;
    _start = offset;
    // `_missed` is reset so a failed read after this records a new lowest offset.
    _missed = _size;
  }
  uint64_t start() const { return _start; }
  uint64_t missed() const { return _missed; }

  uint64_t readable() const override { return _size; }
  bool readAt(uint64_t offset, void* into, size_t size) const override {
    // Any read below the held bytes or past the end fails and lowers `_missed`, so a failed
    // directory read tells where the directory starts.
    if (offset < _start || offset > _size || size > _size - offset) {
      _missed = std::min(_missed, offset);
      return false;
    }
    std::memcpy(into, _bytes.data() + (offset - _start), size);
    return true;
  }

 private:
  const uint64_t _size;
  uint64_t _start;
  std::string _bytes;
  mutable uint64_t _missed = UINT64_MAX;
};

// Fetches [from, tail.start()) of the package at `urls` + `path` into `tail`.
bool _fetchTail(const CUpdateEnvironment& env, URLConfig::URLs& urls, const std::string& path,
                uint64_t from, _TailSource& tail) {
  // The buffer is sized up front, and each delivered piece is placed at its offset minus `from`.
  std::string bytes(tail.start() - from, '\0');
  std::mutex mutex;
  const RESULT_CODE r = RangeFetch::fetchRanges(
      env, urls, path.c_str(), tail.readable(), {{from, tail.start() - from}},
      [&](uint64_t offset, const char* data, size_t size) {
        // The lock serialises callbacks that change `bytes`.
        std::lock_guard<std::mutex> lock(mutex);
        bytes.replace(offset - from, size, data, size);
        return SUCCESS;
      });
  if (r != SUCCESS) {
    Logger::debug("end of %s not fetched (%s)", path.c_str(), toString(r));
    return false;
  }
  tail.prepend(from, bytes);
  return true;
}

}  // namespace

bool unpackedSizeFromPackageEnd(const CUpdateEnvironment& env, URLConfig::URLs& urls,
                                const std::string& path, uint64_t packageSize, uint64_t& bytes) {
  // `bytes` stays 0 on every failure.
  bytes = 0;
  if (packageSize == 0) return false;
  _TailSource tail(packageSize);
  // The first fetch takes the last kTailBytes of the package, or the whole of it when it is
  // smaller.
  if (!_fetchTail(env, urls, path, packageSize - std::min(packageSize, kTailBytes), tail))
    return false;
  ZipDirectory directory;
  if (!readCentralDirectory(tail, directory)) {
    // the directory begins before the bytes fetched: once more from there
    const uint64_t missed = tail.missed();
    // One more fetch is made only when the missed offset lies below the held bytes and at most
    // kMaxDirectoryBytes before them; a second failure gives up.
    if (missed >= tail.start() || tail.start() - missed > kMaxDirectoryBytes ||
        !_fetchTail(env, urls, path, missed, tail) || !readCentralDirectory(tail, directory)) {
      return false;
    }
  }
  // The result is the sum of every entry's uncompressed size.
  for (const ZipEntry& entry : directory.entries) bytes += entry.uncompressedSize;
  return true;
}

// Each damaged path found in the index is taken once; unknown and repeated paths are skipped.
// Files are fetched and other kinds are made, and nothing is removed.
Plan planRepair(const FileIndex& index, const std::vector<std::string>& damaged) {
  std::unordered_map<std::string, const IndexedFile*> byPath;
  for (const auto& file : index.files) byPath.emplace(file.path, &file);
  Plan plan;
  std::set<std::string> seen;
  for (const std::string& path : damaged) {
    const auto found = byPath.find(path);
    if (found == byPath.end() || !seen.insert(path).second) continue;
    const IndexedFile& file = *found->second;
    if (file.kind == IndexedFile::Kind::File) {
      plan.fetch.push_back(file);
      plan.compressedBytes += file.compressedSize;
      plan.unpackedBytes += file.size;
    } else {
      plan.make.push_back(file);
    }
  }
  return plan;
}

Plan planUpdate(const FileIndex& from, const FileIndex& to) {
  std::unordered_map<std::string, const IndexedFile*> before;
  for (const auto& file : from.files) before.emplace(file.path, &file);
  Plan plan;
  std::set<std::string> kept;
  for (const auto& file : to.files) {
    kept.insert(file.path);
    const auto found = before.find(file.path);
    const IndexedFile* old = found == before.end() ? nullptr : found->second;
    // An entry is unchanged only when its kind matches and, for files, its hash, size and mode
    // match, or, for links, its target. A folder needs only the same kind. e.g. a file whose mode
    // alone changes from 0644 to 0755 is fetched again.
    const bool same =
        old != nullptr && old->kind == file.kind &&
        (file.kind != IndexedFile::Kind::File ||
         (old->sha256 == file.sha256 && old->size == file.size && old->mode == file.mode)) &&
        (file.kind != IndexedFile::Kind::Link || old->linkTarget == file.linkTarget);
    if (same) continue;
    if (file.kind == IndexedFile::Kind::File) {
      plan.fetch.push_back(file);
      plan.compressedBytes += file.compressedSize;
      plan.unpackedBytes += file.size;
    } else {
      plan.make.push_back(file);
    }
  }
  for (const auto& file : from.files) {
    // Old files and links missing from the new index are removed; folders never are.
    if (file.kind != IndexedFile::Kind::Directory && kept.count(file.path) == 0) {
      plan.remove.push_back(file.path);
    }
  }
  return plan;
}

// Ranges pay only for packages of at least kMinRangePackageBytes whose changed compressed bytes
// are at most kMaxRangeShare of the package.
bool worthRanges(const Plan& plan, const FileIndex& to) {
  return to.packageSize >= kMinRangePackageBytes &&
         static_cast<double>(plan.compressedBytes) <=
             kMaxRangeShare * static_cast<double>(to.packageSize);
}

std::vector<ByteRange> entryRanges(const std::vector<IndexedFile>& files, uint64_t packageSize) {
  std::vector<ByteRange> ranges;
  for (const auto& file : files) {
    // Entries whose local header offset is at or past the package end give no range.
    if (file.localHeaderOffset < packageSize) ranges.push_back(_firstRange(file, packageSize));
  }
  return ranges;
}

RESULT_CODE applyPlan(const CUpdateEnvironment& env, const Source& source, const FileIndex& index,
                      const Plan& plan, const std::string& installDir,
                      const std::string& workFile) {
  // An empty plan succeeds without touching anything.
  if (plan.empty()) return SUCCESS;
  // A missing URL list, source path, install folder or work file gives INVALID_PARAM before
  // anything is done.
  if (source.urls == nullptr || source.path.empty() || installDir.empty() || workFile.empty())
    return INVALID_PARAM;
  _Apply apply(env, source, index, plan, installDir, workFile);
  return apply.run();
}

}  // namespace RangeUpdate
}  // namespace Launcher
