#pragma once
// A full ZIP package unpacked while it downloads. A helper thread follows the
// partial file behind the writer (reading it back from the page cache, never
// holding more than two 1 MiB buffers) and walks its local headers in order:
// each regular file or folder whose header has arrived is created in the
// staging folder of the install folder (stagingFolderOf, ZipStaging.h) and
// its data copied (stored) or inflated (deflated) as the bytes arrive.
//
// The walk simply stops, leaving the rest for the end of the download, at the
// first entry it cannot follow: a data descriptor (sizes unknown in the local
// header), ZIP64 sizes, encryption, another method, a name unzip refuses or
// one naming a kept entry, a write that fails, too little free space, or the
// central directory.
//
// The package is read through the one ZIP reader (zip/): the walk follows the
// partial file as a CGrowingPackageFile grown to what the download handed
// over; finish() reads the complete file as a CPackageFile. Once the download
// is complete, finish() reads the central directory, makes the checks unzip
// makes before its first write (names, kept entries, a local header for every
// entry, no two entries sharing bytes), checks every streamed entry against
// its central header (the same local header offset, and the local header
// agreeing with the central one), gives streamed files the central mode and
// time, then unpacks the remaining entries from the complete file into the
// staging folder and gives every entry the mode and time stamp unzip would.
// A damaged package ends finish() with the code unzip gives it; a package
// this install does not handle (its directory lists the entries in another
// order than the file holds them, a name is a file in one entry and a folder
// in another, a write in the staging folder failed) ends it "declined": the
// caller then unpacks the package into a new staging folder instead
// (applyFullZipStaged), never into the install folder. Either way the staging
// folder is dropped. commit() then moves the staging folder into
// the install folder under the staging journal, so that a process killed at
// any point leaves the install folder as it was or has the move completed by
// recoverStagedPackage at the next start.
//
// The download thread calls begin/written/handOver (CDownloadFollower); the
// update worker calls finish/commit afterwards, once the download returned.
// Everything runs in the environment the install was made with: the helper
// thread measures free space through it, finish() reports progress to it and
// stops when it says the update must stop, commit() reports a refused sync.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DownloadUtil.h"
#include "KeptEntries.h"
#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {

class CStreamingUnpack : public DownloadUtil::CDownloadFollower {
 public:
  // `partial` is the file the download writes; `installDir` the folder the
  // package is for (a folder text ending with a slash), whose player entries
  // are `kept`; `expectedSize` the package's size (0: unknown), used to keep
  // room on the volume for the rest of the download (with `env`'s download
  // reserve and unpack spare). A copy of `env` is kept.
  CStreamingUnpack(const CUpdateEnvironment& env, std::string partial, std::string installDir,
                   const KeptEntries& kept, uint64_t expectedSize);
  // Stops the helper; a staging folder that was not committed is removed.
  ~CStreamingUnpack() override;
  CStreamingUnpack(const CStreamingUnpack&) = delete;
  CStreamingUnpack& operator=(const CStreamingUnpack&) = delete;

  // CDownloadFollower. An attempt that continues exactly after the bytes
  // written so far keeps the walk; any other start (a file emptied, or the
  // partial file of an earlier attempt) drops what was staged and walks the
  // partial file again from its first byte.
  void begin(uint64_t heldBytes) override;
  [[nodiscard]] bool written(uint64_t bytes) override;
  void handOver() override;
  static constexpr uint64_t kHandOverBytes = 2 << 20;

  // Waits until the helper has followed the complete `package` (the renamed
  // partial file) as far as it can, and stops it. The bytes the staging
  // folder holds: the space check of the package may count them as free.
  uint64_t settle(const std::string& package);

  // Completes the staging folder from the complete `package` (the renamed
  // partial file) as described above. SUCCESS; USERCANCELED;
  // NOT_ENOUGH_DISK_FREE_SPACE when the rest does not fit beside the
  // installed files; for a damaged package the code unzip gives it
  // (FAIL_TO_OPEN_ZIP_FILE, FAIL_TO_UNZIP, FAIL_TO_OPEN_ZIP_ITEM,
  // FAIL_TO_READ_ZIP_ITEM); or, with `declined` set, a failure after which the
  // whole-package unpack may still install the package (FAIL_TO_UNZIP for a
  // package this install does not handle, a write's code). On any failure the
  // staging folder is dropped here and the install folder is untouched.
  [[nodiscard]] RESULT_CODE finish(const std::string& package, bool& declined);

  // Moves the finished staging folder into the install folder: it is synced,
  // the journal written, `beforeMove` run (the full update empties the install
  // folder there) and every entry moved (ZipStaging.h); then the folders the
  // package lists get their mode and time (a process killed before leaves
  // them with the defaults). FAIL_TO_WRITE_FILE
  // when the staging folder cannot be synced or the journal written (the
  // install folder untouched, `beforeMove` not run, the staging dropped);
  // FAIL_TO_RENAME_FILE when a move failed.
  [[nodiscard]] RESULT_CODE commit(const std::function<void()>& beforeMove);

  // Entries unpacked while the download ran (for tests and the debug log).
  size_t streamedEntries() const;

 private:
  struct SWalk;
  void _startHelper(uint64_t available);
  void _stopHelper();
  void _helperLoop();
  void _dropStaging();

  const CUpdateEnvironment _env;
  const std::string _partial;
  const std::string _installDir;
  const std::string _staging;
  const KeptEntries _kept;
  const uint64_t _expectedSize;

  std::unique_ptr<SWalk> _walk;
  std::thread _helper;
  mutable std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _idle;
  uint64_t _available = 0;  // bytes of the file the helper may read
  uint64_t _seen = 0;       // what the helper last started on
  bool _busy = false;
  bool _ended = false;  // the walk stopped for good
  std::atomic<bool> _stop{false};

  // writer side
  bool _begun = false;
  uint64_t _handed = 0;
  uint64_t _pending = 0;
  bool _committed = false;
};

// Platform half: starts writing the file at `path` to disk without waiting (so that the sync
// before the move into place finds little left to write); nothing when it
// cannot be opened.
void _startWriteBack(const std::string& path);

}  // namespace Launcher
