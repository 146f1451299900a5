// PatchApply::unzip with its pool of unpacking threads: packages made by zip
// and bsdtar with many small and a few large entries, failures in the middle
// (damaged data, a full disk, failing opens, renames, folders and the final
// sync through ZibTest::FaultyFileSystem), cancel, progress; large stored
// entries copied in ranges by several threads; and the file writer it uses
// (EntryFileWriter).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EntryFileWriter.h"
#include "FaultyFileSystem.h"
#include "PatchApply.StoredRanges.h"
#include "PatchApply.h"
#include "PatchTestSupport.h"
#include "UsableCores.h"

using namespace ZibTest;
using Launcher::PatchApply::_ScopedStoredSplit;
using Launcher::PatchApply::_StoredRange;
using Launcher::PatchApply::unzip;
using Strings = std::vector<std::string>;

namespace {

// Progress values and the threads they came from.
class ThreadRecordingHost : public ProgressHost {
 public:
  void onUpdateProgress(float value) override {
    std::lock_guard<std::mutex> lock(_mutex);
    threads.push_back(std::this_thread::get_id());
    ProgressHost::onUpdateProgress(value);
  }
  std::vector<std::thread::id> threads;

 private:
  std::mutex _mutex;
};

// Payload texts of the "unzipError" records, as "result|api|fn".
Strings unzipErrors() {
  Strings found;
  for (const CapturedRecord& r : RecordCapture::instance().named("unzipError"))
    found.push_back(r.text("result") + "|" + r.text("api") + "|" + r.text("fn"));
  return found;
}

// Pins the calling thread to the core it runs on, so unzip finds one usable
// core and writes on the calling thread alone; the old mask comes back after.
class ScopedOneCore {
 public:
  ScopedOneCore() {
    CPU_ZERO(&_saved);
    _pinned = ::sched_getaffinity(0, sizeof(_saved), &_saved) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = ::sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &one);
    _pinned = _pinned && ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~ScopedOneCore() {
    if (_pinned) (void)::sched_setaffinity(0, sizeof(_saved), &_saved);  // (void): test teardown
  }
  bool pinned() const { return _pinned; }

 private:
  cpu_set_t _saved;
  bool _pinned = false;
};

bool hasTemporaryName(const Strings& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const std::string& path) {
    return path.find(".tmp") != std::string::npos;
  });
}

// A source tree of `small` small files in 20 folders (text and binary, some
// executable or private) and three large files (compressible, random, and a
// ".bin" that zip -n stores), with `link` a symbolic link to a folder, every
// time stamp 2023-05-06 07:08:10 UTC.
void writeSourceTree(const std::string& src, int small, bool link = false) {
  mustRun("mkdir -p " + shellQuote(src));
  const std::string script = src + "../make_tree.py";
  writeText(
      script,
      "import os, random, sys\n"
      "root, small = sys.argv[1], int(sys.argv[2])\n"
      "rnd = random.Random(7)\n"
      "for i in range(small):\n"
      "    d = os.path.join(root, 'd%02d' % (i % 20), 'sub%d' % (i % 3))\n"
      "    os.makedirs(d, exist_ok=True)\n"
      "    if i % 2: data = (('line %d of %d\\n' % (i, small)) * rnd.randint(1, 200)).encode()\n"
      "    else: data = rnd.randbytes(rnd.randint(0, 3000))\n"
      "    p = os.path.join(d, 'f%05d.dat' % i)\n"
      "    open(p, 'wb').write(data)\n"
      "    os.chmod(p, [0o644, 0o755, 0o600, 0o640][i % 4])\n"
      "os.makedirs(os.path.join(root, 'big'), exist_ok=True)\n"
      "open(os.path.join(root, 'big', 'text.pak'), 'wb').write(b''.join(\n"
      "    b'record %08d payload %s\\n' % (i, b'x' * (i % 50)) for i in range(250000)))\n"
      "open(os.path.join(root, 'big', 'noise.pak'), 'wb').write(os.urandom(6 << 20))\n"
      "open(os.path.join(root, 'big', 'stored.bin'), 'wb').write(os.urandom(9 << 20))\n"
      "os.makedirs(os.path.join(root, 'empty'), exist_ok=True)\n"
      "if len(sys.argv) > 3: os.symlink('sub0', os.path.join(root, 'd00', 'link'))\n");
  mustRun("python3 " + shellQuote(script) + " " + shellQuote(src) + " " + std::to_string(small) +
          (link ? " link" : ""));
  mustRun("cd " + shellQuote(src) +
          " && find . -exec env TZ=UTC touch -h -d '2023-05-06 07:08:10' {} +");
}

// Every path, mode, time and byte of `expected` is in `actual`, and nothing else.
void expectSameTree(const std::string& expected, const std::string& actual) {
  const Strings paths = listTree(expected);
  EXPECT_EQ(listTree(actual), paths);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const FileStat want = statNoFollow(expected + path);
    const FileStat got = statNoFollow(actual + path);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.mtime, want.mtime);
  }
  EXPECT_EQ(0, runShell("diff -r " + shellQuote(expected) + " " + shellQuote(actual)));
}

// File names of the package in archive order (folders left out).
Strings archiveFiles(const std::string& package) {
  ScopedTempDir dir;
  const std::string list = dir.sub("list.txt");
  mustRun("zipinfo -1 " + shellQuote(package) + " | grep -v '/$' > " + shellQuote(list));
  Strings names;
  std::string text = readText(list);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    names.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return names;
}

// The files in `dest` are exactly the files listed before `failed` (in
// archive order): what a walk in one thread leaves when it ends there.
void expectArchivePrefix(const Strings& files, const std::string& failed, const std::string& dest) {
  const auto at = std::find(files.begin(), files.end(), failed);
  ASSERT_NE(at, files.end()) << failed;
  Strings expected(files.begin(), at);
  std::sort(expected.begin(), expected.end());
  Strings present;
  for (const std::string& path : listTree(dest))
    if (path.back() != '/') present.push_back(path);
  EXPECT_EQ(present, expected);
}

// Every value lies in (0, 1] and rises until its entry ends at 1.0; returns
// how many entries ended.
size_t expectRisingProgress(const std::vector<float>& progress) {
  size_t ends = 0;
  float previous = 0.0f;
  for (float value : progress) {
    EXPECT_GT(value, previous) << "progress must rise until its entry ends";
    EXPECT_LE(value, 1.0f);
    if (value == 1.0f) ++ends;
    previous = value == 1.0f ? 0.0f : value;
  }
  return ends;
}

class UnzipParallelTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordCapture::instance().clear(); }
  void cancelInTheMiddle(bool oneCore);
  ScopedTempDir dir;
  ThreadRecordingHost host;
};

TEST_F(UnzipParallelTest, RealPackagesGiveTheSameTreeModesAndTimes) {
  // (pinned to one core the calling thread writes alone: the same result)
  ScopedTimeZone zone("UTC");
  const std::string src = dir.sub("src/");
  writeSourceTree(src, 1500, true);
  struct Tool {
    const char* label;
    std::string command;  // run in src, writes ../pkg.zip
  };
  const std::vector<Tool> tools = {
      {"Info-ZIP zip", "zip -q -r -y -X -n .bin ../pkg.zip ."},
      {"bsdtar", "bsdtar --format zip -cf ../pkg.zip ."},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.label);
    RecordCapture::instance().clear();
    const std::string package = dir.sub("pkg.zip");
    mustRun("rm -f " + shellQuote(package) + " && cd " + shellQuote(src) + " && " + tool.command);
    ScopedTempDir out;
    const std::string dest = out.sub("dest/");

    ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

    expectSameTree(src, dest);
    EXPECT_FALSE(hasTemporaryName(listTree(dest)));
    EXPECT_TRUE(unzipErrors().empty());
  }
}

TEST_F(UnzipParallelTest, SecondUnpackReplacesEveryFileWithoutUnlinkOrSyncPerFile) {
  ScopedTimeZone zone("UTC");
  const std::string src = dir.sub("src/");
  writeSourceTree(src, 300);
  const std::string package = dir.sub("pkg.zip");
  mustRun("cd " + shellQuote(src) + " && zip -q -r -X -n .bin ../pkg.zip .");
  const std::string dest = dir.sub("dest/");
  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));
  mustRun("find " + shellQuote(dest) + " -name '*.dat' -exec sh -c 'echo old > \"$1\"' _ {} \\;");
  const size_t files = archiveFiles(package).size();

  FaultyFileSystem fs;
  {
    _Util::ScopedFileSystem scope(fs);
    ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));
  }

  expectSameTree(src, dest);
  EXPECT_EQ(fs.calls(FsOp::Rename), files);  // each written beside and renamed over
  EXPECT_EQ(fs.calls(FsOp::Unlink), 0u);
  EXPECT_EQ(fs.calls(FsOp::Sync), 0u);  // the installer flushes once, afterwards
}

// The installer's one flush after its unzip: one syncfs of the destination's
// file system; a refused one, or a destination that cannot be opened, is a
// failed write, and the unpacked files stay as they are.
TEST_F(UnzipParallelTest, FlushToDiskSyncsOnceAndReportsARefusalAsAFailedWrite) {
  const std::string src = dir.sub("src/");
  writeSourceTree(src, 20);
  const std::string package = dir.sub("pkg.zip");
  mustRun("cd " + shellQuote(src) + " && zip -q -r -X ../pkg.zip .");
  const std::string dest = dir.sub("dest/");
  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  struct Row {
    const char* label;
    bool refuseSync;
    std::string folder;
    Launcher::RESULT_CODE expected;
    uint64_t syncs;
  };
  const Row rows[] = {
      {"flushed", false, dest, Launcher::SUCCESS, 1},
      {"syncfs refused", true, dest, Launcher::FAIL_TO_WRITE_FILE, 1},
      {"no such folder", false, dir.sub("missing/"), Launcher::FAIL_TO_WRITE_FILE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FaultyFileSystem fs;
    _Util::ScopedFileSystem scope(fs);
    if (row.refuseSync) fs.failNth(FsOp::Sync, 1, EIO);
    std::vector<std::string> reported;
    Launcher::CUpdateEnvironment env;
    env.withFileErrorReport(
        [&](const char* where, int64_t, const char*) { reported.push_back(where); });
    EXPECT_EQ(Launcher::PatchApply::flushToDisk(env, row.folder), row.expected);
    EXPECT_EQ(fs.calls(FsOp::Sync), row.syncs);
    EXPECT_EQ(reported, row.expected == Launcher::SUCCESS ? std::vector<std::string>()
                                                          : std::vector<std::string>({"syncfs"}));
  }
  expectSameTree(src, dest);
}

struct FailureCase {
  const char* label;
  // Arms the stand-in file system; null: none installed.
  std::function<void(FaultyFileSystem&)> arm;
  const char* damage;  // python for makeZip's rewrite step, or empty
  bool secondRun;      // unpack over the tree of a first, clean run
  Launcher::RESULT_CODE expected;
  bool archivePrefix;  // the destination holds exactly the files before the failing one
};

TEST_F(UnzipParallelTest, FailureInTheMiddleGivesTheCodeOfTheFirstFailingEntryAndNoStrays) {
  // 400 small entries, one of 12 MiB at index 150, a damaged one at 300
  std::string body =
      "    for i in range(400):\n"
      "        name = 'f/%03d/e%04d.txt' % (i % 7, i)\n"
      "        data = (b'entry %d ' % i) * (50 + i)\n"
      "        if i == 150: name, data = 'big.bin', bytes(range(256)) * (48 * 1024)\n"
      "        if i == 300: name, data = 'damaged.bin', b'D' * 20000 + bytes(range(256)) * 40\n"
      "        add(zf, name, data)\n";
  const char* flipDamaged =
      "def flip(d):\n"
      "    i = d.find(b'damaged.bin')\n"
      "    n, e = struct.unpack('<HH', d[i - 4:i])\n"
      "    d[i + n + e + 30] ^= 0xFF\n"
      "rewrite(flip)";
  const std::vector<FailureCase> cases = {
      {"damaged entry late in the archive", nullptr, flipDamaged, false,
       Launcher::FAIL_TO_READ_ZIP_ITEM, true},
      {"disk full", [](FaultyFileSystem& fs) { fs.setDiskBudget(4 << 20); }, "", false,
       Launcher::FAIL_TO_WRITE_FILE, true},
      {"open of the 120th file fails",
       [](FaultyFileSystem& fs) { fs.failNth(FsOp::Open, 120, EACCES); }, "", false,
       Launcher::FAIL_TO_OPEN_FILE, true},
      {"a folder cannot be made", [](FaultyFileSystem& fs) { fs.failNth(FsOp::Mkdir, 4, EACCES); },
       "", false, Launcher::FAIL_TO_OPEN_FILE, true},
      {"rename over an existing file fails",
       [](FaultyFileSystem& fs) { fs.failNth(FsOp::Rename, 90, EIO); }, "", true,
       Launcher::FAIL_TO_RENAME_DST, false},
  };
  for (const bool oneCore : {false, true})
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (oneCore ? ", one core" : ", all cores"));
      RecordCapture::instance().clear();
      ScopedTempDir caseDir;
      const std::string package = caseDir.sub("pkg.zip");
      makeZipWithPython(caseDir, package, body, c.damage);
      const std::string dest = caseDir.sub("dest/");
      if (c.secondRun) {
        ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));
      }
      RecordCapture::instance().clear();

      FaultyFileSystem fs;
      Launcher::RESULT_CODE result;
      {
        std::unique_ptr<ScopedOneCore> pin;
        if (oneCore) pin = std::make_unique<ScopedOneCore>();
        if (pin) {
          ASSERT_TRUE(pin->pinned());
        }
        _Util::ScopedFileSystem scope(fs);
        if (c.arm) c.arm(fs);
        result = unzip(ZibTest::updateEnv(), package, dest);
      }

      EXPECT_EQ(result, c.expected);
      const Strings tree = listTree(dest);
      EXPECT_FALSE(hasTemporaryName(tree));
      const Strings errors = unzipErrors();
      ASSERT_EQ(errors.size(), 1u);
      const std::string failed = errors[0].substr(errors[0].rfind('|') + 1);
      EXPECT_EQ(errors[0],
                std::string(Launcher::toString(c.expected)) + "|_unZipCurrentFile|" + failed);
      if (c.archivePrefix) expectArchivePrefix(archiveFiles(package), failed, dest);
      if (!c.archivePrefix) {
        EXPECT_FALSE(statNoFollow(dest + failed).exists);
      }
    }
}

// Cancel while the large entry in the middle is written: the entries before it
// stay, nothing after it (nor its folders) is left.
void UnzipParallelTest::cancelInTheMiddle(bool oneCore) {
  const std::string package = dir.sub("pkg.zip");
  makeZipWithPython(dir, package,
                    "    for i in range(300): add(zf, 'a/%03d.txt' % i, b'before %d' % i)\n"
                    "    add(zf, 'big.bin', b'\\0' * (32 * 1024 * 1024))\n"
                    "    for i in range(300): add(zf, 'b/%03d.txt' % i, b'after %d' % i)\n");
  const std::string dest = dir.sub("dest/");
  host.cancelAt = 0.25f;
  std::unique_ptr<ScopedOneCore> pin;
  if (oneCore) pin = std::make_unique<ScopedOneCore>();
  if (pin) {
    ASSERT_TRUE(pin->pinned());
  }

  EXPECT_EQ(Launcher::USERCANCELED, unzip(ZibTest::updateEnv(), package, dest));

  expectArchivePrefix(archiveFiles(package), "big.bin", dest);
  EXPECT_FALSE(pathExists(dest + "b"));  // its folder, made for later entries, is gone too
  EXPECT_FALSE(hasTemporaryName(listTree(dest)));
  EXPECT_TRUE(unzipErrors().empty());
  EXPECT_LT(host.progress.back(), 0.5f);
}

TEST_F(UnzipParallelTest, CancelInTheMiddleLeavesTheEntriesBeforeItOnly) {
  cancelInTheMiddle(false);
}

TEST_F(UnzipParallelTest, CancelInTheMiddleOnOneCoreLeavesTheEntriesBeforeItOnly) {
  cancelInTheMiddle(true);
}

TEST_F(UnzipParallelTest, ProgressComesFromTheCallingThreadAndRisesWithinEachEntry) {
  const std::string package = dir.sub("pkg.zip");
  makeZipWithPython(
      dir, package,
      "    for i in range(200):\n"
      "        add(zf, 'd%d/%03d.txt' % (i % 5, i), b'x' * (1 + i * 37))\n"
      "        if i % 50 == 0: add(zf, 'big%d.bin' % i, bytes(range(256)) * 12000)\n");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dir.sub("dest/")));

  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_TRUE(std::all_of(host.threads.begin(), host.threads.end(),
                          [&](std::thread::id id) { return id == caller; }));
  EXPECT_EQ(expectRisingProgress(host.progress), 204u);  // one end per entry, in archive order
}

// ---- large stored entries, copied in ranges

// Cuts small, so that packages of a few MiB have entries copied in ranges.
const Launcher::PatchApply::_StoredSplit kSmallSplit = {1 << 20, 256 << 10};

// Whether unzip runs its pool here (pinned to one core it writes alone).
bool poolRuns() { return Launcher::usableCoreCount() >= 2; }

TEST(StoredRanges, CoverTheEntryAndTheirCrcsCombineToTheWhole) {
  struct Case {
    uint64_t size;
    size_t ranges;
  };
  const std::vector<Case> cases = {
      {0, 0}, {(1 << 20) - 1, 0}, {256 << 10, 0}, {1 << 20, 4}, {(1 << 20) + 1, 5}, {3000777, 12},
  };
  std::vector<unsigned char> data(3000777);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 7919) >> 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<_StoredRange> ranges =
        Launcher::PatchApply::_storedRanges(c.size, kSmallSplit);
    ASSERT_EQ(ranges.size(), c.ranges);
    if (ranges.empty()) continue;
    std::vector<uint32_t> crcs;
    uint64_t next = 0;
    for (const _StoredRange& range : ranges) {
      EXPECT_EQ(range.begin, next);
      EXPECT_GT(range.length, 0u);
      EXPECT_LE(range.length, kSmallSplit.rangeBytes);
      next = range.begin + range.length;
      crcs.push_back(static_cast<uint32_t>(
          crc32_z(crc32(0L, Z_NULL, 0), data.data() + range.begin, range.length)));
    }
    EXPECT_EQ(next, c.size);
    EXPECT_EQ(Launcher::PatchApply::_combinedCrc(crcs, ranges),
              static_cast<uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), data.data(), c.size)));
  }
}

TEST_F(UnzipParallelTest, LargeStoredEntriesInRangesGiveTheSameTree) {
  // zip -0 stores all three large files (6 to 9 MiB: 24 to 36 ranges each)
  // beside 400 small ones; the second run writes every file beside the one
  // already there and renames it over
  ScopedTimeZone zone("UTC");
  _ScopedStoredSplit split(kSmallSplit);
  const std::string src = dir.sub("src/");
  writeSourceTree(src, 400);
  const std::string package = dir.sub("pkg.zip");
  mustRun("cd " + shellQuote(src) + " && zip -q -r -0 -X ../pkg.zip .");
  const std::string count = dir.sub("count.txt");
  mustRun("find " + shellQuote(src) + " -type f ! -empty | wc -l > " + shellQuote(count));
  const size_t filledFiles = std::stoul(readText(count));
  const std::string dest = dir.sub("dest/");
  for (const char* run : {"into an empty folder", "over the first run's files"}) {
    SCOPED_TRACE(run);
    RecordCapture::instance().clear();
    host.progress.clear();
    FaultyFileSystem fs;
    {
      _Util::ScopedFileSystem scope(fs);
      ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));
    }

    expectSameTree(src, dest);
    EXPECT_FALSE(hasTemporaryName(listTree(dest)));
    EXPECT_TRUE(unzipErrors().empty());
    EXPECT_EQ(expectRisingProgress(host.progress), filledFiles);  // an empty file reports nothing
    // each large file opened once, its room reserved once
    if (poolRuns()) {
      EXPECT_EQ(fs.calls(FsOp::Truncate), 3u);
    }
  }
}

struct RangeFailureCase {
  const char* label;
  std::function<void(FaultyFileSystem&)> arm;  // null: nothing armed
  const char* damage;                          // python for makeZip's rewrite step, or empty
  Launcher::RESULT_CODE expected;
  bool fullDisk;
};

TEST_F(UnzipParallelTest, FailureInOneRangeFailsTheEntryAndLeavesNothingOfIt) {
  _ScopedStoredSplit split(kSmallSplit);
  // 4 MiB + 777 bytes: 17 ranges, the last one short
  const uint64_t bigSize = (4 << 20) + 777;
  const std::string body =
      "    rnd = random.Random(5)\n"
      "    for i in range(40): add(zf, 'a/%02d.txt' % i, b'before %d ' % i * 40)\n"
      "    add(zf, 'big.bin', rnd.randbytes(" +
      std::to_string(bigSize) +
      "), method=zipfile.ZIP_STORED)\n"
      "    for i in range(40): add(zf, 'z/%02d.txt' % i, b'after %d ' % i * 40)\n";
  const char* flipMiddle =
      "def flip(d):\n"
      "    i = d.find(b'big.bin')\n"
      "    n, e = struct.unpack('<HH', d[i - 4:i])\n"
      "    d[i + n + e + (2 << 20) + 1000] ^= 0x01\n"
      "rewrite(flip)";
  const std::vector<RangeFailureCase> cases = {
      {"a byte damaged in a middle range", nullptr, flipMiddle, Launcher::FAIL_TO_READ_ZIP_ITEM,
       false},
      {"no room for the file",
       [&](FaultyFileSystem& fs) { fs.setDiskBudget(bigSize / 2 + (1 << 20)); }, "",
       Launcher::FAIL_TO_WRITE_FILE, true},
      {"the disk fills while the ranges are written",
       [&](FaultyFileSystem& fs) { fs.setDiskBudget(bigSize + bigSize / 2); }, "",
       Launcher::FAIL_TO_WRITE_FILE, true},
      {"the room cannot be reserved", [](FaultyFileSystem& fs) { fs.failNth(FsOp::Truncate, 1); },
       "", Launcher::FAIL_TO_WRITE_FILE, false},
  };
  for (const RangeFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir caseDir;
    const std::string package = caseDir.sub("pkg.zip");
    makeZipWithPython(caseDir, package, "    import random\n" + body, c.damage);
    const std::string dest = caseDir.sub("dest/");
    RecordCapture::instance().clear();

    FaultyFileSystem fs;
    Launcher::RESULT_CODE result;
    {
      _Util::ScopedFileSystem scope(fs);
      if (c.arm) c.arm(fs);
      result = unzip(ZibTest::updateEnv(), package, dest);
    }

    if (!c.arm || poolRuns()) {  // the budget and the reservation concern the ranges only
      EXPECT_EQ(result, c.expected);
      const Strings errors = unzipErrors();
      ASSERT_EQ(errors.size(), 1u);
      const std::string failed = errors[0].substr(errors[0].rfind('|') + 1);
      EXPECT_EQ(errors[0],
                std::string(Launcher::toString(c.expected)) + "|_unZipCurrentFile|" + failed);
      // once the disk is full a small file before it may fail first
      const Strings files = archiveFiles(package);
      if (c.fullDisk) {
        EXPECT_LE(std::find(files.begin(), files.end(), failed),
                  std::find(files.begin(), files.end(), "big.bin"));
      } else {
        EXPECT_EQ(failed, "big.bin");
      }
      expectArchivePrefix(files, failed, dest);
      EXPECT_FALSE(pathExists(dest + "z"));
    }
    EXPECT_FALSE(hasTemporaryName(listTree(dest)));
    if (result != Launcher::SUCCESS) {
      EXPECT_FALSE(pathExists(dest + "big.bin"));
    }
  }
}

TEST_F(UnzipParallelTest, CancelWhileALargeStoredEntryIsCopiedLeavesTheEntriesBeforeIt) {
  _ScopedStoredSplit split({1 << 20, 512 << 10});
  const std::string package = dir.sub("pkg.zip");
  makeZipWithPython(
      dir, package,
      "    for i in range(100): add(zf, 'a/%03d.txt' % i, b'before %d' % i)\n"
      "    add(zf, 'big.bin', bytes(range(256)) * (32 << 10), method=zipfile.ZIP_STORED)\n"
      "    for i in range(100): add(zf, 'b/%03d.txt' % i, b'after %d' % i)\n");
  const std::string dest = dir.sub("dest/");
  host.cancelAt = 0.25f;

  EXPECT_EQ(Launcher::USERCANCELED, unzip(ZibTest::updateEnv(), package, dest));

  expectArchivePrefix(archiveFiles(package), "big.bin", dest);
  EXPECT_FALSE(pathExists(dest + "b"));
  EXPECT_FALSE(hasTemporaryName(listTree(dest)));
  EXPECT_TRUE(unzipErrors().empty());
  EXPECT_LT(host.progress.back(), 0.5f);
}

// ---- the file writer

struct WriterCase {
  const char* label;
  std::function<void(const std::string& folder)> before;  // what is at "f" before
  Launcher::RESULT_CODE opened;
  bool createdLeaf;
  uint64_t renames;
};

TEST(EntryFileWriter, WritesBesideOnlyWhenTheNameIsTaken) {
  const std::vector<WriterCase> cases = {
      {"free name", [](const std::string&) {}, Launcher::SUCCESS, true, 0},
      {"a file", [](const std::string& d) { writeText(d + "f", "old"); }, Launcher::SUCCESS, false,
       1},
      {"a link to a file outside",
       [](const std::string& d) {
         writeText(d + "../outside.txt", "keep");
         mustRun("ln -s ../outside.txt " + shellQuote(d + "f"));
       },
       Launcher::SUCCESS, false, 1},
      {"a folder", [](const std::string& d) { mustRun("mkdir " + shellQuote(d + "f")); },
       Launcher::FAIL_TO_REMOVE_DIRECTORY, false, 0},
      {"all temporary names taken",
       [](const std::string& d) {
         writeText(d + "f", "old");
         for (int i = 0; i < 100; ++i)
           writeText(d + "f.tmp" + (i < 10 ? "0" : "") + std::to_string(i), "");
       },
       Launcher::FAIL_TO_PREPARE_TMP_FILE, false, 0},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTempDir dir;
    const std::string folderPath = dir.sub("folder/");
    mustRun("mkdir -p " + shellQuote(folderPath));
    c.before(folderPath);
    const Strings before = listDir(folderPath);
    Launcher::OpenFolder folder = Launcher::OpenFolder::openRoot(folderPath);
    ASSERT_TRUE(folder.isOpen());
    FaultyFileSystem fs;
    _Util::ScopedFileSystem scope(fs);
    Launcher::EntryFileWriter writer;

    ASSERT_EQ(writer.open(folder.fd(), "f"), c.opened);
    if (c.opened != Launcher::SUCCESS) {
      EXPECT_EQ(listDir(folderPath), before);  // nothing made
      continue;
    }
    ASSERT_EQ(writer.write("new ", 4), Launcher::SUCCESS);
    ASSERT_EQ(writer.writeAt(4, "content", 7), Launcher::SUCCESS);
    ASSERT_EQ(writer.commit(0640, 1683324490), Launcher::SUCCESS);

    EXPECT_EQ(writer.createdLeaf(), c.createdLeaf);
    EXPECT_EQ(readText(folderPath + "f"), "new content");
    EXPECT_EQ(statNoFollow(folderPath + "f").mode, 0640u);
    EXPECT_EQ(statNoFollow(folderPath + "f").mtime, 1683324490);
    EXPECT_EQ(listDir(folderPath), Strings({"f"}));
    EXPECT_EQ(fs.calls(FsOp::Rename), c.renames);
    EXPECT_EQ(fs.calls(FsOp::Unlink), 0u);
    EXPECT_EQ(fs.calls(FsOp::Sync), 0u);
    if (pathExists(dir.sub("outside.txt"))) {
      EXPECT_EQ(readText(dir.sub("outside.txt")), "keep");
    }
  }
}

TEST(EntryFileWriter, UncommittedFileIsRemovedAndTheOldOneKept) {
  ScopedTempDir dir;
  const std::string folderPath = dir.sub("folder/");
  mustRun("mkdir -p " + shellQuote(folderPath));
  writeText(folderPath + "f", "old");
  Launcher::OpenFolder folder = Launcher::OpenFolder::openRoot(folderPath);
  {
    Launcher::EntryFileWriter writer;
    ASSERT_EQ(writer.open(folder.fd(), "f"), Launcher::SUCCESS);
    ASSERT_EQ(writer.write("half", 4), Launcher::SUCCESS);
  }  // destroyed without commit
  {
    Launcher::EntryFileWriter writer;
    ASSERT_EQ(writer.open(folder.fd(), "g"), Launcher::SUCCESS);
    ASSERT_EQ(writer.write("half", 4), Launcher::SUCCESS);
    writer.discard();
  }
  EXPECT_EQ(listDir(folderPath), Strings({"f"}));
  EXPECT_EQ(readText(folderPath + "f"), "old");
}

}  // namespace
