#pragma once
// Installs chosen files of a version from its full package on the CDN without
// downloading the package: the repair of damaged or missing files, and the
// update from a version the manifest offers no item for. The file index of
// the version (FileIndex.h) says where each entry lies in the package; only
// those entries' bytes are fetched (RangeFetch.h) into a sparse work file
// that holds them at their package offsets, read back with the one ZIP reader
// (local header, decodeZipEntry), checked against the index (size and
// SHA-256), written into the staging folder of the install folder, and moved
// into place all or nothing under its journal (ZipStaging.h), exactly as an
// incremental ZIP item lands.
//
// Runs on the update worker thread (or the command line's), in the
// environment it is given: its volume, cancel, progress and file errors.

#include <cstdint>
#include <string>
#include <vector>

#include "FileIndex.h"
#include "RangeFetch.h"
#include "URLConfig.h"
#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {
namespace RangeUpdate {

// The changes a range install makes to an install folder.
struct Plan {
  // Regular files whose entries are fetched from the package.
  std::vector<IndexedFile> fetch;
  // Links and folders, made from the index alone.
  std::vector<IndexedFile> make;
  // Paths of the earlier version that the new one lacks (files and links;
  // folders that end up empty are left).
  std::vector<std::string> remove;
  // The fetched entries' compressed and unpacked bytes.
  uint64_t compressedBytes = 0;
  uint64_t unpackedBytes = 0;

  bool empty() const { return fetch.empty() && make.empty() && remove.empty(); }
};

// A plan for the entries of `index` named in `damaged` (index paths; names the
// index lacks are ignored).
Plan planRepair(const FileIndex& index, const std::vector<std::string>& damaged);

// A plan that turns an install of `from` into one of `to`: every file of `to`
// whose SHA-256, size or mode differs from the one of `from` at its path or
// that is new, every link or folder that changed or is new, and the removal
// of the files and links of `from` that `to` lacks.
Plan planUpdate(const FileIndex& from, const FileIndex& to);

// Ranges pay while the entries fetched stay at most this share of the package.
constexpr double kMaxRangeShare = 0.6;
// Below this size a package is fetched whole: ranges save too little to be
// worth the requests, and the full install also empties the folder of what
// no version put there.
constexpr uint64_t kMinRangePackageBytes = 1024 * 1024;
// Whether fetching the plan's entries costs less than the full package of
// `to` (compressed bytes at most kMaxRangeShare of a package of at least
// kMinRangePackageBytes).
bool worthRanges(const Plan& plan, const FileIndex& to);

// Bytes fetched beyond an entry's compressed data in the first round: the
// local header's extra field as most tools write it, and a data descriptor.
// An entry whose extra field is longer has its missing bytes fetched in a
// second round.
constexpr uint64_t kExtraGuessBytes = 1024;
constexpr uint64_t kDescriptorBytes = 24;

// The package ranges of the first round for `files` (unmerged).
std::vector<RangeFetch::ByteRange> entryRanges(const std::vector<IndexedFile>& files,
                                               uint64_t packageSize);

// Where the full package of `index` is fetched from: CDN base URLs `urls`
// followed by `path`, with what a fetch may be given (RangeFetch::Options).
struct Source {
  URLConfig::URLs* urls = nullptr;
  std::string path;
  RangeFetch::Options options;
};

// Applies `plan` (made against `index`) to `installDir` (a folder text ending
// with a slash), through the sparse work file `workFile` (removed on return).
// Entries that fail the index's check are fetched once more; a second
// failure refuses the plan. Nothing in the install folder changes until every
// fetched file is staged, checked and on disk. Results:
// SUCCESS; FAIL_TO_RESUME_DOWNLOAD when the server has no ranges (the caller
// takes the full package); NOT_ENOUGH_DISK_FREE_SPACE before any fetch when
// the volume lacks room for the fetched and unpacked bytes and the unpack
// spare; MISMATCH_FILE_SIZE when an entry is not what the index says twice;
// FAIL_TO_READ_ZIP_ITEM or FAIL_TO_OPEN_ZIP_ITEM for entries the ZIP reader
// refuses twice; FAIL_TO_UNZIP when a folder on an entry's way in the install
// folder is a link; USERCANCELED; the codes of RangeFetch::fetchRanges, of
// the writes (FAIL_TO_WRITE_FILE, FAIL_TO_OPEN_FILE, FAIL_TO_CREATE_DIRECTORY)
// and of commitStagedFolder.
[[nodiscard]] RESULT_CODE applyPlan(const CUpdateEnvironment& env, const Source& source,
                                    const FileIndex& index, const Plan& plan,
                                    const std::string& installDir, const std::string& workFile);

// The first fetch of a package's end: its end records and, for most
// packages, the whole central directory.
constexpr uint64_t kTailBytes = 256 * 1024;
// The sum of the unpacked sizes the central directory of the package at
// `urls` + `path` (`packageSize` bytes) lists, read from its last kTailBytes
// fetched by one Range request, and, when the directory begins before them,
// a second for the rest of it (at most kMaxDirectoryBytes). False when the
// server has no ranges, a fetch fails, or the end is no ZIP end.
bool unpackedSizeFromPackageEnd(const CUpdateEnvironment& env, URLConfig::URLs& urls,
                                const std::string& path, uint64_t packageSize, uint64_t& bytes);

// Platform half: the work file `path` created empty and sized to `size` bytes
// without writing them (sparse); its descriptor, or -1.
int _createSparseFile(const std::string& path, uint64_t size);
void _closeFile(int fd);

}  // namespace RangeUpdate
}  // namespace Launcher
