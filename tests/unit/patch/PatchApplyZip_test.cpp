// PatchApply::unzip against packages made by real tools (Info-ZIP zip,
// python3's zipfile, bsdtar), including hostile and damaged ones.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "PatchApply.h"
#include "PatchTestSupport.h"

using namespace ZibTest;
using Launcher::PatchApply::unzip;
using Strings = std::vector<std::string>;

namespace {

// Fixture for most unzip tests. Each test gets a fresh temporary folder holding the destination,
// an "outside" folder with a sentinel file, and the package path. The tests then check both what
// landed in the destination and that nothing else changed.
class UnzipTest : public ::testing::Test {
 protected:
  // Runs before every test, so the checks below see only this test's records and files.
  void SetUp() override {
    // The capture is a process-wide singleton, so records left by an earlier test would otherwise
    // show up in unzipErrors() and in the record-count checks.
    RecordCapture::instance().clear();
    // dest is only a path at this point; tests that need it to exist beforehand create it
    // themselves, and some later tests check that unzip created nothing there.
    dest = dir.sub("dest/");
    outside = dir.sub("outside/");
    package = dir.sub("pkg.zip");
    // The sentinel gives hostile and link tests something concrete to compare against: its name,
    // its content "keep", and in one test its mode and time must survive unchanged.
    writeText(outside + "sentinel.txt", "keep");
  }

  // Nothing was written, removed or changed outside the destination.
  void expectOutsideUntouched() {
    // The outside folder must still hold exactly the sentinel, with its text unchanged.
    EXPECT_EQ(listTree(outside), Strings({"sentinel.txt"}));
    EXPECT_EQ(readText(outside + "sentinel.txt"), "keep");
    // Top-level names allowed to appear: the two test folders, the packages, make_zip.py (written
    // by makeZipWithPython) and src (used by tool-built packages). Any other name means unzip
    // wrote beside the destination.
    for (const std::string& name : listDir(dir.path()))
      EXPECT_TRUE(name == "dest" || name == "outside" || name == "pkg.zip" ||
                  name == "make_zip.py" || name == "src" || name == "pkg2.zip")
          << "unexpected " << name;
  }

  // Payload texts of the "unzipError" records, as "result|api|fn".
  Strings unzipErrors() {
    // Joins three payload fields of each record so a whole error can be compared as one string. A
    // record without an entry name carries "(absent)" in fn, as the expectations below show.
    Strings found;
    for (const CapturedRecord& r : RecordCapture::instance().named("unzipError"))
      found.push_back(r.text("result") + "|" + r.text("api") + "|" + r.text("fn"));
    return found;
  }

  // Removed with its contents when the test ends, so no test sees another's files.
  ScopedTempDir dir;
  // Tests that pass ZibTest::updateEnv() expect this host to receive the progress values and to
  // trigger a cancel at cancelAt; the environment test expects it to stay silent.
  ProgressHost host;
  std::string dest, outside, package;
};

// ---- packages from the common tools

TEST_F(UnzipTest, InfoZipTreeKeepsDirectoriesFilesLinksModesAndDates) {
  // A fixed zone keeps the checks deterministic, because ZIP stores local calendar times. Both
  // stamps use even seconds because DOS times count in two-second steps.
  ScopedTimeZone zone("Asia/Tokyo");
  const std::string src = dir.sub("src/");
  writeText(src + "bin/tool", "#!/bin/sh\necho tool\n");
  writeText(src + "data/readme.txt", "hello");
  // The times are set after the chmods, and the folders are touched last with -d only. touch -h
  // stamps the links themselves rather than their targets, and --symlinks stores links as links
  // instead of their content.
  mustRun("cd " + shellQuote(src) +
          " && mkdir empty && chmod 0755 bin/tool && chmod 0640 data/readme.txt"
          " && chmod 0750 bin && ln -s tool bin/current && ln -s data docs"
          " && touch -h -d '2023-05-06 07:08:10' bin/tool data/readme.txt bin/current docs"
          " && touch -d '2022-01-02 03:04:06' bin data empty"
          " && zip -q -r --symlinks ../pkg.zip bin data empty docs");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  // Folders carry a trailing slash from listTree, so "docs" being listed without one shows it was
  // kept as a link and not followed into a folder.
  EXPECT_EQ(listTree(dest), Strings({"bin/", "bin/current", "bin/tool", "data/", "data/readme.txt",
                                     "docs", "empty/"}));
  EXPECT_EQ(readText(dest + "bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(readText(dest + "data/readme.txt"), "hello");
  EXPECT_EQ(statNoFollow(dest + "bin/tool").mode, 0755u);
  EXPECT_EQ(statNoFollow(dest + "data/readme.txt").mode, 0640u);
  EXPECT_EQ(statNoFollow(dest + "bin").mode, 0750u);
  EXPECT_TRUE(statNoFollow(dest + "bin/current").isLink);
  EXPECT_EQ(readLink(dest + "bin/current"), "tool");
  EXPECT_EQ(readLink(dest + "docs"), "data");
  // localStamp converts in the zone set above, the same way unzip must interpret the DOS time, so
  // both sides agree on, for example, 2023-05-06 07:08:10 local.
  const int64_t fileStamp = localStamp(2023, 5, 6, 7, 8, 10);
  const int64_t folderStamp = localStamp(2022, 1, 2, 3, 4, 6);
  EXPECT_EQ(statNoFollow(dest + "bin/tool").mtime, fileStamp);
  EXPECT_EQ(statNoFollow(dest + "data/readme.txt").mtime, fileStamp);
  EXPECT_EQ(statNoFollow(dest + "docs").mtime, fileStamp);
  // folder times are set after their content was written
  EXPECT_EQ(statNoFollow(dest + "bin").mtime, folderStamp);
  EXPECT_EQ(statNoFollow(dest + "data").mtime, folderStamp);
  EXPECT_TRUE(RecordCapture::instance().records().empty());
  expectOutsideUntouched();
}

// Entries created on system 0 carry no Unix mode, so modes come from the attribute byte. Plain
// files get 0666 and folders 0777, while read-only ones lose their write bits (0444, 0555). A
// 0o120777 mode is ignored, so notalink is a regular file.
TEST_F(UnzipTest, MsDosHostGivesFixedModesAndNeverLinks) {
  ScopedTimeZone zone("Asia/Tokyo");
  makeZipWithPython(dir, package, R"(
    add(zf, 'rw.txt', b'rw', system=0, attr=0x20)
    add(zf, 'ro.txt', b'ro', system=0, attr=0x01)
    add(zf, 'dir/', system=0, attr=0x10)
    add(zf, 'rodir/', system=0, attr=0x11)
    add(zf, 'rodir/inside.txt', b'in', system=0, attr=0x20)
    add(zf, 'notalink', b'rw.txt', system=0, mode=0o120777, attr=0x20)
)");

  // rodir/ is read-only (0555) yet rodir/inside.txt still has to be written into it, so its final
  // mode can only be set once its content is in place.
  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  EXPECT_EQ(listTree(dest),
            Strings({"dir/", "notalink", "ro.txt", "rodir/", "rodir/inside.txt", "rw.txt"}));
  EXPECT_EQ(statNoFollow(dest + "rw.txt").mode, 0666u);
  EXPECT_EQ(statNoFollow(dest + "ro.txt").mode, 0444u);
  EXPECT_EQ(statNoFollow(dest + "dir").mode, 0777u);
  EXPECT_EQ(statNoFollow(dest + "rodir").mode, 0555u);
  EXPECT_EQ(readText(dest + "rodir/inside.txt"), "in");
  EXPECT_TRUE(statNoFollow(dest + "notalink").isFile);
  EXPECT_EQ(readText(dest + "notalink"), "rw.txt");
  // No zone is set here. The stamp is taken in whatever zone the process has, so the check
  // compares round-trip consistency, not a specific instant.
  EXPECT_EQ(statNoFollow(dest + "ro.txt").mtime, localStamp(2023, 5, 6, 7, 8, 10));
}

// Entries from the default system 3 carry Unix modes in the upper attribute bits. Setuid, setgid
// and sticky bits are dropped, and a mode of zero falls back to the mode the file was created
// with.
TEST_F(UnzipTest, UnixHostModesDropSpecialBitsAndKeepCreatedModeWhenNone) {
  // umask can only be read by setting it, so it is set to 0 and immediately restored. For a mask
  // of 022, nobits.txt is expected at 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  makeZipWithPython(dir, package, R"(
    add(zf, 'exec.sh', b'#!/bin/sh\n', mode=0o100755)
    add(zf, 'plain.txt', b'plain', mode=0o100644)
    add(zf, 'nobits.txt', b'none', mode=0o100000)
    add(zf, 'suid', b'x', mode=0o106755)
    add(zf, 'sgid-dir/', mode=0o42775)
    add(zf, 'sticky-dir/', mode=0o41777)
    add(zf, 'link', b'plain.txt', mode=0o120777)
    add(zf, 'sub/uplink', b'./../plain.txt', mode=0o120777)
    add(zf, 'from-mac.txt', b'mac', system=19, mode=0o100600)
)");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  EXPECT_EQ(statNoFollow(dest + "exec.sh").mode, 0755u);
  EXPECT_EQ(statNoFollow(dest + "plain.txt").mode, 0644u);
  EXPECT_EQ(statNoFollow(dest + "nobits.txt").mode, 0666u & ~mask);
  // 0o106755 has both setuid and setgid set, and only the 0755 permission bits survive.
  EXPECT_EQ(statNoFollow(dest + "suid").mode, 0755u);
  EXPECT_EQ(statNoFollow(dest + "sgid-dir").mode, 0775u);
  EXPECT_EQ(statNoFollow(dest + "sticky-dir").mode, 0777u);
  EXPECT_EQ(readLink(dest + "link"), "plain.txt");
  // The target is kept byte for byte, including the redundant "./", because relative to sub/ it
  // still resolves to plain.txt inside the destination.
  EXPECT_EQ(readLink(dest + "sub/uplink"), "./../plain.txt");
  EXPECT_EQ(readText(dest + "sub/uplink"), "plain");
  // A creator system other than 0 or 3 still has its Unix mode honored here.
  EXPECT_EQ(statNoFollow(dest + "from-mac.txt").mode, 0600u);
}

TEST_F(UnzipTest, BsdtarPackageWithDotPrefixedNames) {
  const std::string src = dir.sub("src/");
  writeText(src + "game/data.bin", std::string(100000, 'd'));
  writeText(src + "game/run.sh", "run");
  // Archiving "." gives every name a "./" prefix. The listing below expects those prefixes to
  // vanish and no "./" entry of its own to appear.
  mustRun("cd " + shellQuote(src) + " && chmod 0700 game/run.sh && ln -s data.bin game/alias" +
          " && bsdtar --format zip -cf ../pkg.zip -C " + shellQuote(src) + " .");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  // The 100000-byte file checks that a multi-buffer entry is copied whole.
  EXPECT_EQ(listTree(dest), Strings({"game/", "game/alias", "game/data.bin", "game/run.sh"}));
  EXPECT_EQ(readText(dest + "game/data.bin"), std::string(100000, 'd'));
  EXPECT_EQ(statNoFollow(dest + "game/run.sh").mode, 0700u);
  EXPECT_EQ(readLink(dest + "game/alias"), "data.bin");
}

TEST_F(UnzipTest, Zip64ArchiveUnpacks) {
  const std::string src = dir.sub("src/");
  writeText(src + "a.txt", "alpha");
  writeText(src + "d/b.txt", std::string(300000, 'b'));
  // -fz forces ZIP64 records even for these small files; the zipinfo check below makes sure the
  // installed zip actually did so, or the test would prove nothing.
  mustRun("cd " + shellQuote(src) + " && zip -q -r -fz ../pkg.zip a.txt d");
  ASSERT_EQ(0, runShell("zipinfo -v " + shellQuote(package) + " | grep -q '64-bit sizes'"))
      << "expected a ZIP64 archive";

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));
  EXPECT_EQ(readText(dest + "a.txt"), "alpha");
  EXPECT_EQ(readText(dest + "d/b.txt"), std::string(300000, 'b'));
}

// zip64_offsets rewrites each central header so its local-header offset reads 0xFFFFFFFF and the
// real value sits in an appended ZIP64 extra block. Unzip must take the offset from that block for
// every kind of entry: folder, deflated, stored and link.
TEST_F(UnzipTest, Zip64OffsetsAreFollowed) {
  makeZipWithPython(dir, package, R"(
    add(zf, 'd/', mode=0o40755)
    add(zf, 'd/text.txt', b'hello ' * 5000, mode=0o100640)
    add(zf, 'd/stored.bin', bytes(range(256)) * 300, method=zipfile.ZIP_STORED)
    add(zf, 'd/link', b'text.txt', mode=0o120777)
)",
                    "rewrite(zip64_offsets)");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  // The expected text is built in a lambda so it is spelled out independently of the python
  // expression; it is 5000 × 6 = 30000 bytes.
  EXPECT_EQ(readText(dest + "d/text.txt"), [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "hello ";
    return s;
  }());
  EXPECT_EQ(statNoFollow(dest + "d/text.txt").mode, 0640u);
  EXPECT_EQ(readText(dest + "d/stored.bin").size(), 256u * 300u);
  EXPECT_EQ(readLink(dest + "d/link"), "text.txt");
}

TEST_F(UnzipTest, Zip64EntriesThatCannotBeReadFailTheirEntry) {
  // Each case starts from one 20000-byte stored entry and breaks its ZIP64 data in one way. Case
  // one shrinks the offset block to 4 bytes, shorter than its 8-byte field. Case two corrupts a
  // payload byte so its checksum fails. Case three sets the offset to 1 << 40, far past the end of
  // the file. The first is refused while reading the directory, the others at their entry.
  struct Bad {
    const char* label;
    const char* post;
    Launcher::RESULT_CODE expected;
    const char* record;  // the "unzipError" record, as "result|api|fn"
  };
  // a directory or header that cannot be read is refused before anything is written
  const std::vector<Bad> bad = {
      {"ZIP64 block shorter than its fields", "rewrite(lambda d: zip64_offsets(d, 4))",
       Launcher::FAIL_TO_OPEN_ZIP_FILE, "FAIL_TO_OPEN_ZIP_FILE|readCentralDirectory|(absent)"},
      {"damaged data behind a ZIP64 offset",
       "def flip(d):\n"
       "    i = d.find(b'AAAAAAAAAAAAAAAA')\n"
       "    d[i + 100] ^= 0x55\n"
       "rewrite(flip)\n"
       "rewrite(zip64_offsets)",
       Launcher::FAIL_TO_READ_ZIP_ITEM, "FAIL_TO_READ_ZIP_ITEM|_unZipCurrentFile|payload.bin"},
      {"ZIP64 offset past the end",
       "def far(d):\n"
       "    zip64_offsets(d)\n"
       "    c = central_offsets(d)[0]\n"
       "    n, = struct.unpack('<H', d[c + 28:c + 30])\n"
       "    d[c + 46 + n + 4:c + 46 + n + 12] = struct.pack('<Q', 1 << 40)\n"
       "rewrite(far)",
       Launcher::FAIL_TO_OPEN_ZIP_ITEM, "FAIL_TO_OPEN_ZIP_ITEM|_checkEntrySpan|payload.bin"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.label);
    // Each case gets a fresh record capture and its own folder, so records and files cannot carry
    // over between cases.
    RecordCapture::instance().clear();
    ScopedTempDir caseDir;
    makeZipWithPython(caseDir, caseDir.sub("pkg.zip"),
                      "    add(zf, 'payload.bin', b'A' * 20000, method=zipfile.ZIP_STORED)\n",
                      b.post);

    EXPECT_EQ(b.expected,
              unzip(ZibTest::updateEnv(), caseDir.sub("pkg.zip"), caseDir.sub("dest/")));

    // Even the cases that fail at the entry leave the destination without files, since payload.bin
    // is the only entry.
    EXPECT_TRUE(listTree(caseDir.sub("dest/")).empty());
    EXPECT_EQ(unzipErrors(), Strings({b.record}));
  }
}

// A link entry's date must be applied to the link itself. If it followed the link, f.txt would end
// with the link's 2023 time instead of its own 2020 time.
TEST_F(UnzipTest, LinkTimesAndModesStayOnTheLinkItself) {
  makeZipWithPython(dir, package, R"(
    add(zf, 'f.txt', b'file', mode=0o100644, date=(2020, 1, 2, 3, 4, 6))
    add(zf, 'l', b'f.txt', mode=0o120777, date=(2023, 5, 6, 7, 8, 10))
)");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  // f.txt keeps 0644 although the link entry carries 0777, so no mode was applied through the
  // link.
  EXPECT_EQ(statNoFollow(dest + "f.txt").mode, 0644u);
  EXPECT_EQ(statNoFollow(dest + "f.txt").mtime, localStamp(2020, 1, 2, 3, 4, 6));
  EXPECT_EQ(statNoFollow(dest + "l").mtime, localStamp(2023, 5, 6, 7, 8, 10));
}

// Prepares every kind of old target: a file, a folder with nested content, a link pointing at the
// outside sentinel, and a file that the package turns into a link. Each must be replaced by the
// entry's own kind.
TEST_F(UnzipTest, ReplacesFilesFoldersAndLinksAtTheTargets) {
  writeText(dest + "file.txt", "old");
  writeText(dest + "was-folder/inner/deep.txt", "old");
  // If writing was.link followed this link, the sentinel would end up reading "new", which
  // expectOutsideUntouched() would catch.
  ASSERT_EQ(0, ::symlink((outside + "sentinel.txt").c_str(), (dest + "was-link").c_str()));
  writeText(dest + "becomes-link", "old");
  makeZipWithPython(dir, package, R"(
    add(zf, 'file.txt', b'new', mode=0o100644)
    add(zf, 'was-folder', b'new', mode=0o100644)
    add(zf, 'was-link', b'new', mode=0o100600)
    add(zf, 'becomes-link', b'file.txt', mode=0o120777)
)");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  EXPECT_EQ(readText(dest + "file.txt"), "new");
  EXPECT_TRUE(statNoFollow(dest + "was-folder").isFile);
  EXPECT_EQ(readText(dest + "was-folder"), "new");
  EXPECT_TRUE(statNoFollow(dest + "was-link").isFile);
  EXPECT_EQ(readText(dest + "was-link"), "new");
  EXPECT_EQ(readLink(dest + "becomes-link"), "file.txt");
  // The old was-folder/inner/deep.txt must be gone, which proves the folder was removed as a
  // whole.
  EXPECT_EQ(listTree(dest), Strings({"becomes-link", "file.txt", "was-folder", "was-link"}));
  expectOutsideUntouched();
}

// Two multi-megabyte entries give several progress values each. Every value lies in (0, 1], each
// entry ends with exactly 1.0, and the second entry starts again below 1.
TEST_F(UnzipTest, ProgressRunsFromNearZeroToOnePerEntry) {
  makeZipWithPython(dir, package, R"(
    add(zf, 'three.bin', b'3' * (3 * 1024 * 1024))
    add(zf, 'two.bin', b'2' * (2 * 1024 * 1024))
)");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  ASSERT_FALSE(host.progress.empty());
  std::vector<size_t> ends;
  for (size_t i = 0; i < host.progress.size(); ++i) {
    EXPECT_GT(host.progress[i], 0.0f);
    EXPECT_LE(host.progress[i], 1.0f);
    // Indexes of the values equal to 1, one per finished entry.
    if (host.progress[i] == 1.0f) ends.push_back(i);
  }
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends.back(), host.progress.size() - 1);
  // ends[0] + 1 exists because ends.back() is the last index and there are two ends, so the first
  // end cannot be the last value.
  EXPECT_LT(host.progress[ends[0] + 1], 1.0f);  // the second entry starts over
}

// ---- hostile packages

struct HostileCase {
  // Shown in the trace output, so a failure names its case.
  const char* label;
  // The outside folder's absolute path is substituted for @OUT@ per case, because it differs in
  // each temporary folder.
  const char* body;  // python lines; @OUT@ is the outside folder
  // Python run after the archive is closed, to patch bytes the zipfile module will not write;
  // empty when not needed.
  const char* post;
  Launcher::RESULT_CODE expected;
  // Extra checks on the destination after unzip; left empty when the common checks are enough.
  std::function<void(const std::string& dest)> check = nullptr;
};

// Returns text with every occurrence of from replaced by to. The search resumes after the inserted
// text, so a replacement that itself contains from is not scanned again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every case uses its own folder, host and package. On failure it must return the expected code
// with exactly one FAIL_TO_UNZIP record; on success it must leave no record. In both cases the
// outside folder and the surrounding names stay unchanged.
TEST(UnzipHostile, EachFailsOrIsMadeSafeAndNothingOutsideChanges) {
  // The NUL case writes a placeholder byte and rewrites it to 0 in both headers, because python's
  // zipfile will not store a NUL itself. The 2000-character name exceeds the 1024 limit shown in
  // the entry-name test. "climbing out" works because out's target, sub/up/.., looks like it stays
  // inside but resolves through sub/up (the destination itself) to its parent, whose outside
  // folder it reaches.
  const std::vector<HostileCase> cases = {
      {"absolute name", "    add(zf, '@OUT@evil.txt', b'x')\n", "", Launcher::FAIL_TO_UNZIP},
      {"dot-dot name", "    add(zf, '../outside/evil.txt', b'x')\n", "", Launcher::FAIL_TO_UNZIP},
      {"inner dot-dot", "    add(zf, 'a/../../outside/evil.txt', b'x')\n", "",
       Launcher::FAIL_TO_UNZIP},
      {"backslash", "    add(zf, '..\\\\outside\\\\evil.txt', b'x')\n", "",
       Launcher::FAIL_TO_UNZIP},
      {"empty component", "    add(zf, 'a//evil.txt', b'x')\n", "", Launcher::FAIL_TO_UNZIP},
      {"empty name", "    add(zf, '', b'x')\n", "", Launcher::FAIL_TO_UNZIP},
      {"NUL in name", "    add(zf, 'ok.txt\\x01/../../outside/evil.txt', b'x')\n",
       "rewrite(lambda d: d.__setitem__(slice(None), d.replace(b'ok.txt\\x01', b'ok.txt\\x00')))",
       Launcher::FAIL_TO_UNZIP},
      {"name longer than the buffer", "    add(zf, 'x' * 2000, b'x')\n", "",
       Launcher::FAIL_TO_UNZIP},
      {"link to /",
       "    add(zf, 'root', b'/', mode=0o120777)\n"
       "    add(zf, 'root@OUT@evil.txt', b'x')\n",
       "", Launcher::FAIL_TO_UNZIP},
      {"link leaving the destination",
       "    add(zf, 'esc', b'../outside', mode=0o120777)\n"
       "    add(zf, 'esc/evil.txt', b'x')\n",
       "", Launcher::FAIL_TO_UNZIP},
      {"link with a deep escape",
       "    add(zf, 'a/b/esc', b'../../x/../../outside', mode=0o120777)\n", "",
       Launcher::FAIL_TO_UNZIP},
      {"link climbing out through another link",
       "    add(zf, 'sub/up', b'..', mode=0o120777)\n"
       "    add(zf, 'out', b'sub/up/../outside', mode=0o120777)\n"
       "    add(zf, 'out/evil.txt', b'x')\n",
       "", Launcher::FAIL_TO_UNZIP,
       [](const std::string& dest) {
         EXPECT_EQ(readLink(dest + "sub/up"), "..");
         EXPECT_FALSE(pathExists(dest + "out"));
       }},
      {"link target with NUL", "    add(zf, 'l', b'ok\\x00/../../outside', mode=0o120777)\n", "",
       Launcher::FAIL_TO_UNZIP},
      {"write through a link of the same package",
       "    add(zf, 'sub/', mode=0o40755)\n"
       "    add(zf, 'sub/up', b'..', mode=0o120777)\n"
       "    add(zf, 'sub/up/evil.txt', b'x')\n",
       "", Launcher::FAIL_TO_UNZIP,
       [](const std::string& dest) {
         EXPECT_EQ(readLink(dest + "sub/up"), "..");
         EXPECT_FALSE(pathExists(dest + "evil.txt"));
       }},
      {"folder through a link",
       "    add(zf, 'self', b'.', mode=0o120777)\n"
       "    add(zf, 'self/newdir/', mode=0o40755)\n",
       "", Launcher::FAIL_TO_UNZIP,
       [](const std::string& dest) { EXPECT_FALSE(pathExists(dest + "newdir")); }},
      {"setuid, setgid and sticky modes",
       "    add(zf, 'suid', b'x', mode=0o104755)\n"
       "    add(zf, 'sgid', b'x', mode=0o102755)\n"
       "    add(zf, 'all', b'x', mode=0o107777)\n"
       "    add(zf, 'stickydir/', mode=0o41777)\n",
       "", Launcher::SUCCESS,
       [](const std::string& dest) {
         EXPECT_EQ(statNoFollow(dest + "suid").mode, 0755u);
         EXPECT_EQ(statNoFollow(dest + "sgid").mode, 0755u);
         EXPECT_EQ(statNoFollow(dest + "all").mode, 0777u);
         EXPECT_EQ(statNoFollow(dest + "stickydir").mode, 0777u);
       }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    RecordCapture::instance().clear();
    ScopedTempDir dir;
    ProgressHost host;
    const std::string dest = dir.sub("dest/");
    const std::string outside = dir.sub("outside/");
    writeText(outside + "sentinel.txt", "keep");
    // The body is a C++ literal, so "\\\\" reaches python as "\\", giving the archive a name with
    // real backslashes.
    makeZipWithPython(dir, dir.sub("pkg.zip"), replaceAll(c.body, "@OUT@", outside), c.post);

    EXPECT_EQ(c.expected, unzip(ZibTest::updateEnv(), dir.sub("pkg.zip"), dest));

    EXPECT_EQ(listTree(outside), Strings({"sentinel.txt"}));
    EXPECT_EQ(readText(outside + "sentinel.txt"), "keep");
    // dest is removed from the listing because hostile cases may or may not create it; every other
    // name must be exactly the three the case made.
    Strings names = listDir(dir.path());
    names.erase(std::remove(names.begin(), names.end(), "dest"), names.end());
    EXPECT_EQ(names, Strings({"make_zip.py", "outside", "pkg.zip"}));
    // Catches the absolute-name and link-to-/ cases landing at the file-system root.
    EXPECT_FALSE(pathExists("/evil.txt"));
    const auto records = RecordCapture::instance().named("unzipError");
    if (c.expected == Launcher::SUCCESS) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text("result"), "FAIL_TO_UNZIP");
    }
    // Runs after the common checks, so a case's own expectations are added to them, not used
    // instead of them.
    if (c.check) c.check(dest);
  }
}

// A link planted in the destination before unpacking points outside. An entry below it must be
// refused, not written through it, and the link must stay as it was.
TEST_F(UnzipTest, LinkPlantedBeforeIsNeverWrittenThrough) {
  ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
  ASSERT_EQ(0, ::symlink(outside.c_str(), (dest + "planted").c_str()));
  makeZipWithPython(dir, package, "    add(zf, 'planted/evil.txt', b'x')\n");

  EXPECT_EQ(Launcher::FAIL_TO_UNZIP, unzip(ZibTest::updateEnv(), package, dest));

  // The record names the failing entry, so the refusal happens while that entry is unpacked, not
  // while the directory is read.
  EXPECT_EQ(unzipErrors(), Strings({"FAIL_TO_UNZIP|_unZipCurrentFile|planted/evil.txt"}));
  EXPECT_EQ(readLink(dest + "planted"), outside);
  expectOutsideUntouched();
}

TEST_F(UnzipTest, FileEntryReplacesAPlantedLinkInsteadOfFollowingIt) {
  ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
  ASSERT_EQ(0, ::symlink((outside + "sentinel.txt").c_str(), (dest + "planted").c_str()));
  // Giving the sentinel 0640 makes a chmod that followed the link to 0777 visible in the mode
  // check below.
  ASSERT_EQ(0, ::chmod((outside + "sentinel.txt").c_str(), 0640));
  const unsigned sentinelMode = statNoFollow(outside + "sentinel.txt").mode;
  const int64_t sentinelTime = statNoFollow(outside + "sentinel.txt").mtime;
  makeZipWithPython(dir, package, "    add(zf, 'planted', b'mine', mode=0o100777)\n");

  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));

  EXPECT_TRUE(statNoFollow(dest + "planted").isFile);
  EXPECT_EQ(readText(dest + "planted"), "mine");
  // Both the sentinel's mode and its time are compared, because setting either through the link
  // would show up here even though the content stays "keep".
  EXPECT_EQ(statNoFollow(outside + "sentinel.txt").mode, sentinelMode);
  EXPECT_EQ(statNoFollow(outside + "sentinel.txt").mtime, sentinelTime);
  expectOutsideUntouched();
}

// A link that the first package made legitimately, pointing inside, must not serve as a path for a
// later package. alias/evil.txt is refused even though it would land in real/.
TEST_F(UnzipTest, SecondPackageCannotWriteThroughALinkTheFirstPlanted) {
  makeZipWithPython(dir, package, R"(
    add(zf, 'real/', mode=0o40755)
    add(zf, 'real/kept.txt', b'kept', mode=0o100644)
    add(zf, 'alias', b'real', mode=0o120777)
)");
  // Both packages unpack into the same destination, so the second one finds alias already in
  // place.
  ASSERT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest));
  const std::string second = dir.sub("pkg2.zip");
  makeZipWithPython(dir, second, "    add(zf, 'alias/evil.txt', b'x')\n");

  EXPECT_EQ(Launcher::FAIL_TO_UNZIP, unzip(ZibTest::updateEnv(), second, dest));

  // real/ still holds only kept.txt, which proves evil.txt was not written there through the link.
  EXPECT_EQ(listTree(dest), Strings({"alias", "real/", "real/kept.txt"}));
  EXPECT_EQ(readLink(dest + "alias"), "real");
  expectOutsideUntouched();
}

// ---- damaged packages

TEST_F(UnzipTest, DamagedEntriesFailWithReadErrorAndLeaveNoTrace) {
  // Each case damages payload.bin, the second entry, after first.txt was written correctly. Unzip
  // must report a read error for payload.bin only, keep first.txt and leave no partial payload or
  // temporary file behind.
  struct Damage {
    const char* label;
    const char* post;
  };
  // payload.bin is the second entry; first.txt stays written.
  const std::vector<Damage> damages = {
      {"stored data flipped (CRC)",
       "def flip(d):\n"
       "    i = d.find(b'AAAAAAAAAAAAAAAA')\n"
       "    d[i + 100] ^= 0x55\n"
       "rewrite(flip)"},
      {"deflated data flipped",
       "def flip(d):\n"
       "    hdr = d.find(b'PK\\x03\\x04', 4)\n"
       "    n, e = struct.unpack('<HH', d[hdr + 26:hdr + 30])\n"
       "    d[hdr + 30 + n + e + 20] ^= 0xFF\n"
       "rewrite(flip)"},
      {"deflate stream cut short (both headers say half its size)",
       "def cut(d):\n"
       "    c, hdr = central_offsets(d)[1], d.find(b'PK\\x03\\x04', 4)\n"
       "    size, = struct.unpack('<I', d[c + 20:c + 24])\n"
       "    d[c + 20:c + 24] = d[hdr + 18:hdr + 22] = struct.pack('<I', size // 2)\n"
       "rewrite(cut)"},
      {"deflated data replaced by garbage",
       "def garble(d):\n"
       "    c = central_offsets(d)[1]\n"
       "    size, = struct.unpack('<I', d[c + 20:c + 24])\n"
       "    hdr = d.find(b'PK\\x03\\x04', 4)\n"
       "    n, e = struct.unpack('<HH', d[hdr + 26:hdr + 30])\n"
       "    for k in range(size): d[hdr + 30 + n + e + k] = (k * 151 + 4) & 0xFF\n"
       "rewrite(garble)"},
      {"bytes after the end of the deflate stream (both headers count them)",
       "def trail(d):\n"
       "    c, hdr = central_offsets(d)[1], d.find(b'PK\\x03\\x04', 4)\n"
       "    size, = struct.unpack('<I', d[c + 20:c + 24])\n"
       "    n, e = struct.unpack('<HH', d[hdr + 26:hdr + 30])\n"
       "    d[c + 20:c + 24] = d[hdr + 18:hdr + 22] = struct.pack('<I', size + 7)\n"
       "    end = hdr + 30 + n + e + size\n"
       "    d[end:end] = b'trailer'\n"
       "    eocd = d.rfind(b'PK\\x05\\x06')\n"
       "    start, = struct.unpack('<I', d[eocd + 16:eocd + 20])\n"
       "    d[eocd + 16:eocd + 20] = struct.pack('<I', start + 7)\n"
       "rewrite(trail)"},
      {"uncompressed size larger than the data", "rewrite(lambda d: resize(d, 1, +1000))"},
      {"uncompressed size smaller than the data", "rewrite(lambda d: resize(d, 1, -1000))"},
  };
  // The damages work on the second local header (found by searching from byte 4, past the first)
  // and the second central header. The stored case flips a byte inside the run of 'A's; the
  // deflated cases flip, cut, overwrite or extend the compressed stream. The trailer case also
  // moves the directory's start offset by the seven inserted bytes. The resize cases change only
  // the claimed uncompressed size, by ±1000.
  for (size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].label);
    RecordCapture::instance().clear();
    ScopedTempDir caseDir;
    const std::string caseDest = caseDir.sub("dest/");
    // Only the first case is stored: its flipped byte lands in raw data and can be caught only by
    // the checksum.
    const std::string method = i == 0 ? "zipfile.ZIP_STORED" : "zipfile.ZIP_DEFLATED";
    makeZipWithPython(caseDir, caseDir.sub("pkg.zip"),
                      "    add(zf, 'first.txt', b'first')\n"
                      "    add(zf, 'payload.bin', b'A' * 20000 + bytes(range(256)) * 40, method=" +
                          method + ")\n",
                      damages[i].post);

    EXPECT_EQ(Launcher::FAIL_TO_READ_ZIP_ITEM,
              unzip(ZibTest::updateEnv(), caseDir.sub("pkg.zip"), caseDest));

    // Only first.txt may remain; a half-written payload.bin or any leftover temporary file would
    // appear here.
    EXPECT_EQ(listTree(caseDest), Strings({"first.txt"}));
    EXPECT_EQ(unzipErrors(), Strings({"FAIL_TO_READ_ZIP_ITEM|_unZipCurrentFile|payload.bin"}));
  }
}

// Setting byte 3 of the second central header breaks its signature, so the directory cannot be
// read past the first entry. Unzip must then refuse the package before writing even the intact
// first.txt.
TEST_F(UnzipTest, DamagedCentralDirectoryFailsToOpenBeforeAnythingIsWritten) {
  makeZipWithPython(dir, package, R"(
    add(zf, 'first.txt', b'first')
    add(zf, 'second.txt', b'second')
)",
                    "def smash(d):\n"
                    "    c = central_offsets(d)[1]\n"
                    "    d[c + 3] = 0x09\n"
                    "rewrite(smash)");

  EXPECT_EQ(Launcher::FAIL_TO_OPEN_ZIP_FILE, unzip(ZibTest::updateEnv(), package, dest));

  EXPECT_TRUE(listTree(dest).empty()) << "the whole directory is read before the first write";
  EXPECT_EQ(unzipErrors(), Strings({"FAIL_TO_OPEN_ZIP_FILE|readCentralDirectory|(absent)"}));
  // Besides the error, one open-failure record names the package path.
  const auto opened = RecordCapture::instance().named("unzip.openfail");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].text("fn"), package);
}

// Three packages that cannot be opened at all: one stored archive cut off at 60000 of about 100000
// bytes (losing its central directory), 3000 bytes that are not a ZIP, and a path with no file.
// Each must fail before the destination is created and leave one open record with the package's
// size.
TEST_F(UnzipTest, UnopenablePackagesFailWithOpenRecord) {
  struct Broken {
    const char* label;
    std::function<void(const std::string&)> make;
    // The fnSize the open record must report; 0 for the missing file.
    int64_t size;
  };
  const std::string src = dir.sub("src/");
  writeText(src + "a.bin", std::string(50000, 'a'));
  writeText(src + "b.bin", std::string(50000, 'b'));
  const std::vector<Broken> broken = {
      {"truncated",
       [&](const std::string& path) {
         mustRun("cd " + shellQuote(src) + " && zip -q -0 " + shellQuote(path) +
                 " a.bin b.bin && truncate -s 60000 " + shellQuote(path));
       },
       60000},
      {"not a zip", [](const std::string& path) { writeText(path, std::string(3000, 'z')); }, 3000},
      {"missing", [](const std::string&) {}, 0},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.label);
    RecordCapture::instance().clear();
    ScopedTempDir caseDir;
    const std::string path = caseDir.sub("pkg.zip");
    b.make(path);

    EXPECT_EQ(Launcher::FAIL_TO_OPEN_ZIP_FILE,
              unzip(ZibTest::updateEnv(), path, caseDir.sub("dest/")));

    // The destination folder itself must not exist, not just be empty.
    EXPECT_FALSE(pathExists(caseDir.sub("dest")));
    const auto records = RecordCapture::instance().named("unzip.openfail");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text("fn"), path);
    EXPECT_EQ(recordInt(records[0], "fnSize"), b.size);
  }
}

// The claimed sizes add up to 300 × 0xFFFFFFF0, about 1.29e12 bytes. The space check must
// therefore fail up front, before any entry is written, and without an unzipError record.
TEST_F(UnzipTest, NotEnoughSpaceWritesNothing) {
  // 300 entries each claiming almost 4 GiB: more than any test volume holds.
  makeZipWithPython(dir, package, "    for i in range(300): add(zf, 'f%03d' % i, b'x')\n",
                    "def claim(d):\n"
                    "    for c in central_offsets(d):\n"
                    "        d[c + 24:c + 28] = struct.pack('<I', 0xFFFFFFF0)\n"
                    "rewrite(claim)");

  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE, unzip(ZibTest::updateEnv(), package, dest));

  EXPECT_TRUE(listTree(dest).empty());
  EXPECT_TRUE(RecordCapture::instance().records().empty());
}

// ---- cancellation

TEST_F(UnzipTest, CancelDuringALargeEntryRemovesItsTargetAndTemporaryFile) {
  makeZipWithPython(dir, package, R"(
    add(zf, 'small.txt', b'small')
    add(zf, 'big.bin', b'\0' * (48 * 1024 * 1024))
    add(zf, 'after.txt', b'after')
)");
  // small.txt finishes in one step at 1.0, which is outside the [cancelAt, 1) window, so the
  // cancel fires only once big.bin reaches a quarter.
  host.cancelAt = 0.25f;

  EXPECT_EQ(Launcher::USERCANCELED, unzip(ZibTest::updateEnv(), package, dest));

  // big.bin is removed although cancellation hit while it was being written, and after.txt is
  // never reached.
  EXPECT_EQ(listTree(dest), Strings({"small.txt"}));
  EXPECT_TRUE(RecordCapture::instance().named("unzipError").empty());
  // The last value is under 0.5, so unpacking stopped soon after the cancel at 0.25 instead of
  // running on to the end of the entry.
  EXPECT_LT(host.progress.back(), 0.5f);
}

// The unpack answers to the environment it is given, not to the process's
// main process: its progress and its cancel check stop it, and the fixture's
// host hears nothing.
TEST_F(UnzipTest, TheGivenEnvironmentTakesTheProgressAndCancels) {
  // Same package as the cancel test, but progress and cancel come only from env, which is built
  // here.
  makeZipWithPython(dir, package, R"(
    add(zf, 'small.txt', b'small')
    add(zf, 'big.bin', b'\0' * (48 * 1024 * 1024))
    add(zf, 'after.txt', b'after')
)");
  std::vector<float> progress;  // the calling thread only
  // Set by the progress callback and read by the cancel callback.
  std::atomic<bool> canceled{false};
  Launcher::CUpdateEnvironment env;
  // The progress callback cancels at the first value in [0.25, 1), the same window ProgressHost
  // uses, so finishing small.txt at 1.0 does not cancel.
  env.withCancel(nullptr, [&] { return canceled.load(); }).withProgress([&](float value) {
    progress.push_back(value);
    if (value >= 0.25f && value < 1.0f) canceled = true;
  });

  EXPECT_EQ(Launcher::USERCANCELED, unzip(env, package, dest));

  EXPECT_EQ(listTree(dest), Strings({"small.txt"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.back(), 0.5f);
  // The fixture's host received nothing and was never canceled, so env, not the process host,
  // carried both channels.
  EXPECT_TRUE(host.progress.empty());
  EXPECT_FALSE(host.isCanceled());
  EXPECT_TRUE(RecordCapture::instance().named("unzipError").empty());
}

TEST_F(UnzipTest, CancelDuringALargeZip64Entry) {
  const std::string src = dir.sub("src/");
  writeText(src + "first.txt", "first");
  // 50331648 bytes is 48 MiB of zeros, zipped with forced ZIP64 records. big.bin is deleted from
  // src once it is in the package.
  mustRun("cd " + shellQuote(src) + " && head -c 50331648 /dev/zero > big.bin" +
          " && zip -q -fz ../pkg.zip first.txt big.bin && rm big.bin");
  host.cancelAt = 0.25f;

  EXPECT_EQ(Launcher::USERCANCELED, unzip(ZibTest::updateEnv(), package, dest));

  // As in the plain cancel test, only the entry finished before the cancel remains.
  EXPECT_EQ(listTree(dest), Strings({"first.txt"}));
  EXPECT_TRUE(RecordCapture::instance().named("unzipError").empty());
}

// ---- entry names

TEST(UnzipEntryNames, SplitsAcceptedNamesAndRefusesHostileOnes) {
  // Each row gives a raw name, whether _splitEntryName accepts it and, if so, the expected
  // components and folder flag.
  struct Name {
    std::string name;
    bool accepted;
    Strings components;
    bool folder;
  };
  // "." components are dropped, so "./" is an accepted folder with no components, and "..a" and
  // "b.." are ordinary names. Empty names, absolute names, ".." components, backslashes, empty
  // components, NULs and names over 1024 bytes are refused.
  const std::vector<Name> names = {
      {"a/b/c.txt", true, {"a", "b", "c.txt"}, false},
      {"a/b/", true, {"a", "b"}, true},
      {"./a/./b", true, {"a", "b"}, false},
      {"./", true, {}, true},
      {"..a/b..", true, {"..a", "b.."}, false},
      {std::string(1024, 'n'), true, {std::string(1024, 'n')}, false},
      {"", false, {}, false},
      {"/a", false, {}, false},
      {"../a", false, {}, false},
      {"a/..", false, {}, false},
      {"a/../b", false, {}, false},
      {"a\\b", false, {}, false},
      {"a//b", false, {}, false},
      {"a//", false, {}, false},
      {std::string("a\0b", 3), false, {}, false},
      {std::string(1025, 'n'), false, {}, false},
  };
  for (const Name& n : names) {
    // Trace is cut to 40 characters because two names are over a thousand characters long.
    SCOPED_TRACE(n.name.substr(0, 40));
    Strings components;
    bool folder = false;
    // Size is passed separately, so the embedded NUL in "a\0b" reaches the function instead of
    // ending the string.
    ASSERT_EQ(n.accepted, Launcher::PatchApply::_splitEntryName(n.name.data(), n.name.size(),
                                                                components, folder));
    // Components and folder are compared only for accepted names, since a refused name has no
    // defined split.
    if (!n.accepted) continue;
    EXPECT_EQ(components, n.components);
    EXPECT_EQ(folder, n.folder);
  }
}

}  // namespace
