// What unzip and verifyPackage refuse before the first byte is written:
// entries that reach the player's kept entries, entries sharing stored bytes
// (zip bombs), and packages too large for the volume. Packages are made by
// Info-ZIP zip, bsdtar and python3's zipfile.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeptEntries.h"
#include "LauncherUtil.h"
#include "PatchApply.h"
#include "PatchTestSupport.h"

using namespace ZibTest;
using Launcher::keptEntriesOf;
using Launcher::UPDATE;
using Launcher::PatchApply::unzip;
using Launcher::PatchApply::verifyPackage;
using Strings = std::vector<std::string>;

namespace {

// Fixture for every test below: installGame and expectGameUntouched bracket a refused call to show
// it left the player's install exactly as it was.
class PackageCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RecordCapture is one process-wide instance, so records left by earlier tests are dropped
    // here or unzipErrors would count them.
    RecordCapture::instance().clear();
    // dest and src end in a slash, so file names are appended to them directly.
    dest = dir.sub("dest/");
    src = dir.sub("src/");
    package = dir.sub("pkg.zip");
  }

  // The game's install folder as a player has it.
  void installGame() {
    writeText(dest + "game.bin", "old game");
    writeText(dest + "KD.Storage/save.dat", "progress");
    writeText(dest + "windows/settings.ini", "volume=3");
    writeText(dest + ".rum/state", "rum");
  }
  void expectGameUntouched() {
    // The whole listing is compared, so after a refused call any extra entry in dest (such as the
    // package's a.txt) fails here even when the four files still read back unchanged.
    EXPECT_EQ(listTree(dest), Strings({".rum/", ".rum/state", "KD.Storage/", "KD.Storage/save.dat",
                                       "game.bin", "windows/", "windows/settings.ini"}));
    EXPECT_EQ(readText(dest + "game.bin"), "old game");
    EXPECT_EQ(readText(dest + "KD.Storage/save.dat"), "progress");
    EXPECT_EQ(readText(dest + "windows/settings.ini"), "volume=3");
    EXPECT_EQ(readText(dest + ".rum/state"), "rum");
  }
  Strings unzipErrors() {
    Strings found;
    // Each unzipError record becomes one result|api|fn string, so the fields and the number of
    // records are checked with a single comparison.
    for (const CapturedRecord& r : RecordCapture::instance().named("unzipError"))
      found.push_back(r.text("result") + "|" + r.text("api") + "|" + r.text("fn"));
    return found;
  }

  ScopedTempDir dir;
  ProgressHost host;
  std::string dest, src, package;
};

}  // namespace

// ---- kept entries

TEST_F(PackageCheckTest, EntriesReachingAKeptEntryRefuseTheWholePackage) {
  struct Case {
    const char* label;
    std::string make;  // shell line run in `src`, producing `package`
    UPDATE component;
    const char* refused;  // entry name in the record; empty: the package is fine
  };
  // -y (--symlinks) stores a link such as .rum -> /tmp as a link entry; the cases built with plain
  // zip -qr store only files.
  const std::string zip = "zip -qry --symlinks '" + package + "' ";
  // For APP_GAME the refused names are the ones installGame puts beside game.bin. For LAUNCHER an
  // entry at Contents/Resources/configs or at Contents/Resources itself is refused, but
  // Contents/Resources/other.txt passes, so a parent of a kept entry counts and a sibling does
  // not. APP_LOADER keeps nothing, so even a KD.Storage folder passes.
  const std::vector<Case> cases = {
      {"file named like a kept folder",
       "echo new > a.txt && echo evil > KD.Storage && " + zip + "a.txt KD.Storage",
       UPDATE::APP_GAME, "KD.Storage"},
      {"folder of its own",
       "echo new > a.txt && mkdir windows && echo x > windows/w.txt && " + zip + "a.txt windows",
       UPDATE::APP_GAME, "windows/"},
      {"link in place of a kept folder",
       "echo new > a.txt && ln -s /tmp .rum && " + zip + "a.txt .rum", UPDATE::APP_GAME, ".rum"},
      {"file beneath a kept folder",
       "echo new > a.txt && mkdir KD.Storage && echo lost > KD.Storage/save.dat && zip -qr '" +
           package + "' a.txt KD.Storage/save.dat",
       UPDATE::APP_GAME, "KD.Storage/save.dat"},
      {"bsdtar entry with a ./ prefix",
       "mkdir KD.Storage && echo lost > KD.Storage/save.dat && bsdtar --format zip -cf '" +
           package + "' ./KD.Storage/save.dat",
       UPDATE::APP_GAME, "./KD.Storage/save.dat"},
      {"file in place of the folder holding the launcher's configs",
       "mkdir Contents && echo x > Contents/Resources && " + zip + "Contents/Resources",
       UPDATE::LAUNCHER, "Contents/Resources"},
      {"launcher configs",
       "mkdir -p Contents/Resources/configs && echo x > "
       "Contents/Resources/configs/user.cfg && zip -qr '" +
           package + "' Contents/Resources/configs/user.cfg",
       UPDATE::LAUNCHER, "Contents/Resources/configs/user.cfg"},
      {"the launcher's other resources are fine",
       "mkdir -p Contents/Resources && echo x > Contents/Resources/other.txt && zip -qr '" +
           package + "' Contents",
       UPDATE::LAUNCHER, ""},
      {"the app loader keeps nothing",
       "mkdir KD.Storage && echo x > KD.Storage/a && " + zip + "KD.Storage", UPDATE::APP_LOADER,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordCapture::instance().clear();
    // Each case starts with an empty src, no dest and no package, so nothing from the previous
    // case reaches this package or install.
    ASSERT_EQ(
        runShell("rm -rf '" + src + "' '" + dest + "' '" + package + "' && mkdir -p '" + src + "'"),
        0);
    installGame();
    // The shell line runs inside src, so entry names in the package are relative to it.
    mustRun("cd '" + src + "' && " + c.make);
    const Launcher::KeptEntries& kept = keptEntriesOf(c.component);
    // An empty refused marks a package that must pass both calls and leave no unzipError record.
    if (c.refused[0] == '\0') {
      EXPECT_EQ(Launcher::SUCCESS, verifyPackage(ZibTest::updateEnv(), package, dest, kept));
      EXPECT_EQ(Launcher::SUCCESS, unzip(ZibTest::updateEnv(), package, dest, kept));
      EXPECT_TRUE(unzipErrors().empty());
      continue;
    }
    // The record names the entry as it is stored in the package, ./ prefix included.
    const Strings record = {std::string("FAIL_TO_UNZIP|_checkKeptEntry|") + c.refused};
    EXPECT_EQ(Launcher::FAIL_TO_UNZIP, verifyPackage(ZibTest::updateEnv(), package, dest, kept));
    EXPECT_EQ(unzipErrors(), record);
    // Cleared between the two calls, so each call must write exactly one record of its own.
    RecordCapture::instance().clear();
    EXPECT_EQ(Launcher::FAIL_TO_UNZIP, unzip(ZibTest::updateEnv(), package, dest, kept));
    EXPECT_EQ(unzipErrors(), record);
    // unzip refused before writing: even a.txt, which no kept entry covers, is absent and the
    // player's files keep their contents.
    expectGameUntouched();
  }
}

// ---- overlapping entries

TEST_F(PackageCheckTest, EntriesSharingStoredBytesAreRefused) {
  // post edits the package bytes d through rewrite. In a ZIP central directory header, bytes 42 to
  // 45 hold the offset of the entry's local header and bytes 20 to 23 its compressed size, and
  // these are the fields the snippets overwrite.
  struct Case {
    const char* label;
    const char* post;
    const char* refused;
  };
  // both entries have names of one length, so each local header fits either
  const std::vector<Case> cases = {
      {"second entry points at the first one's header",
       "def same(d):\n"
       "    c = central_offsets(d)\n"
       "    d[c[1] + 42:c[1] + 46] = d[c[0] + 42:c[0] + 46]\n"
       "rewrite(same)",
       "b.bin"},
      {"first entry's data swallows the second (nested)",
       "def nest(d):\n"
       "    c = central_offsets(d)\n"
       "    size, = struct.unpack('<I', d[c[1] + 20:c[1] + 24])\n"
       "    first, = struct.unpack('<I', d[c[0] + 20:c[0] + 24])\n"
       "    d[c[0] + 20:c[0] + 24] = struct.pack('<I', first + 30 + 5 + size)\n"
       "rewrite(nest)",
       "b.bin"},
  };
  // In same, both central entries point at a.bin's local header and data. In nest, a.bin's 4000
  // stored bytes are widened to 4000 + 30 + 5 + 4000 = 8035, which covers b.bin's 30-byte fixed
  // local header, its 5-byte name and its data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordCapture::instance().clear();
    ScopedTempDir caseDir;
    const std::string target = caseDir.sub("dest/");
    // Both entries are stored uncompressed, so each compressed size is exactly 4000 and the
    // rewritten spans land on real headers.
    makeZipWithPython(caseDir, caseDir.sub("pkg.zip"),
                      "    add(zf, 'a.bin', b'A' * 4000, method=zipfile.ZIP_STORED)\n"
                      "    add(zf, 'b.bin', b'B' * 4000, method=zipfile.ZIP_STORED)\n",
                      c.post);
    // No kept entries are passed, so the refusal can come only from the span check.
    EXPECT_EQ(Launcher::FAIL_TO_UNZIP,
              verifyPackage(ZibTest::updateEnv(), caseDir.sub("pkg.zip"), target, {}));
    EXPECT_EQ(Launcher::FAIL_TO_UNZIP, unzip(ZibTest::updateEnv(), caseDir.sub("pkg.zip"), target));
    // Nothing is unpacked at all, not even a.bin.
    EXPECT_TRUE(listTree(target).empty());
    // Two identical records, one from verifyPackage and one from unzip, because nothing clears the
    // capture between them. The second of the overlapping entries is the one named.
    EXPECT_EQ(unzipErrors(), Strings(2, std::string("FAIL_TO_UNZIP|_checkEntrySpan|") + c.refused));
  }
}

// ---- free space

TEST_F(PackageCheckTest, PackageLargerThanTheFreeSpaceIsRefusedUnlessTheCleanerFreesEnough) {
  installGame();
  // A single entry of 4 MiB once unpacked.
  makeZipWithPython(dir, package, "    add(zf, 'big.bin', b'\\0' * (4 * 1024 * 1024))\n");
  const uint64_t mib = 1024 * 1024;
  // room for 50 MiB: less than 4 MiB plus the 100 MiB reserve
  Launcher::CUpdateEnvironment env = ZibTest::updateEnv();
  // Free space comes from the environment, not from the real disk, so the outcome does not depend
  // on the machine.
  env.withFreeBytes([&](const std::string&) { return 50 * mib; });
  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE, verifyPackage(env, package, dest, {}));
  // The fifth argument is room a cleaner would free. 50 + 54 = 104 MiB is still refused, while 50
  // + 55 = 105 MiB passes.
  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE, verifyPackage(env, package, dest, {}, 54 * mib));
  EXPECT_EQ(Launcher::SUCCESS, verifyPackage(env, package, dest, {}, 55 * mib));
  // unzip makes the same check itself and refuses before writing.
  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE, unzip(env, package, dest));
  expectGameUntouched();
  // A space refusal writes no record at all, unlike the entry checks above.
  EXPECT_TRUE(RecordCapture::instance().records().empty());
}

// The spare room an unpack leaves is the environment's, measured where the
// environment says: a volume reported full refuses, one with room for the
// package and the spare passes, whatever the real disk holds.
TEST_F(PackageCheckTest, RoomIsMeasuredAndSparedAsTheEnvironmentSays) {
  installGame();
  makeZipWithPython(dir, package, "    add(zf, 'big.bin', b'\\0' * (4 * 1024 * 1024))\n");
  const uint64_t mib = 1024 * 1024;
  std::vector<std::string> measured;
  // A default environment with the spare set explicitly below, so the outcome rests only on these
  // two settings.
  Launcher::CUpdateEnvironment env;
  // Records every path it is asked about, so the test can see where room is measured.
  env.withFreeBytes([&](const std::string& path) {
       measured.push_back(path);
       return 5 * mib;
     })
      .withUnpackSpare(2 * mib);
  // 5 MiB free against the 4 MiB entry plus the 2 MiB spare, 6 MiB needed: refused.
  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE, verifyPackage(env, package, dest, {}));
  ASSERT_FALSE(measured.empty());
  // The last measurement is taken at dest itself.
  EXPECT_EQ(measured.back(), dest);
  env.withUnpackSpare(0);
  // With no spare, 4 MiB fits in 5 MiB and the same package passes.
  EXPECT_EQ(Launcher::SUCCESS, verifyPackage(env, package, dest, {}));
  env.withFreeBytes([](const std::string&) { return uint64_t(0); });
  // A volume reported full makes unzip refuse as well.
  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE, unzip(env, package, dest));
  expectGameUntouched();
}

TEST_F(PackageCheckTest, VerifyWritesNothing) {
  installGame();
  // The package replaces game.bin, so a verify that wrote anything would show in game.bin's
  // contents.
  mustRun("mkdir -p '" + src + "' && cd '" + src + "' && echo new > game.bin && zip -qr '" +
          package + "' game.bin");
  EXPECT_EQ(Launcher::SUCCESS,
            verifyPackage(ZibTest::updateEnv(), package, dest, keptEntriesOf(UPDATE::APP_GAME)));
  expectGameUntouched();
  // A package that cannot be opened gets its own code, not a refused-entry code.
  EXPECT_EQ(Launcher::FAIL_TO_OPEN_ZIP_FILE,
            verifyPackage(ZibTest::updateEnv(), dir.sub("missing.zip"), dest, {}));
}
