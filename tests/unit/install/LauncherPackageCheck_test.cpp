// The launcher's check of an unpacked launcher package: every file the bundle
// ships must be a regular file of its own, the required ones must be there;
// a refusal names the path (log record, failure facts) and changes nothing.

#include "LauncherPackageCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "FailureDetail.h"
#include "NotAFile.h"
#include "RecordCapture.h"
#include "TestBundle.h"
#include "util/LauncherBundleFiles.h"
#include "util/Util_Ed25519.h"

using namespace Launcher;
using namespace ZibTest;
namespace fs = std::filesystem;

namespace {

// A minimal Info.plist whose CFBundleExecutable is ZIB.launcher, the same name kExecutable ends
// in.
const char* const kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key>\n  <string>ZIB.launcher</string>\n</dict>\n</plist>\n";
// The executable is not taken from kLauncherShippedFiles. The first test appends it to that list,
// and removing it gives NOT_EXISTS_RUN_FILE rather than INVALID_FILE.
const char* const kExecutable = "Contents/MacOS/ZIB.launcher";

class LauncherPackageCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test lowers the self-check time limit to 10000 ms, and TearDown sets it to 20000. The
    // captured records and failure facts are cleared here, so an earlier test's record cannot
    // satisfy expectRefusal's count of one.
    _setSelfCheckTimeLimitMs(10000);
    RecordCapture::instance().clear();
    clearFailureFacts();
  }
  void TearDown() override { _setSelfCheckTimeLimitMs(20000); }

  // An unpacked package that passes: every shipped file, the executable a
  // program that passes the self-check.
  std::string makePackage(const std::string& name) {
    // Each name gets its own folder under work, so every round checks a fresh package and never
    // one left damaged by an earlier round.
    const std::string root = work.sub(name + "/");
    writeText(root + "Contents/Info.plist", kPlist);
    // The executable is a script that exits 0, and the chmod below marks it runnable, so starting
    // it succeeds.
    writeText(root + kExecutable, "#!/bin/sh\nexit 0\n");
    ::chmod((root + kExecutable).c_str(), 0755);
    // Only shipped files not yet written get placeholder text, which keeps the plist and the
    // executable written above as they are.
    for (const _Util::LauncherShippedFile& file : _Util::kLauncherShippedFiles)
      if (!pathExists(root + file.path)) writeText(root + file.path, "shipped");
    // This file is outside the shipped list and is the target of replaceWith's links. A link in a
    // shipped place therefore points at a real regular file, so being a link is the only thing
    // wrong with it.
    writeText(root + "Contents/Resources/elsewhere.txt", "a file beside");
    return root;
  }

  // Puts `kind` where `root` + `path` was; nullopt: a link to a file of the bundle.
  static void replaceWith(const std::string& root, const std::string& path,
                          std::optional<NotAFile> kind) {
    const std::string full = root + path;
    // The old entry and anything under it are removed first, so the path is free for the intruder.
    fs::remove_all(full);
    if (kind)
      plantNotAFile(*kind, full);
    else
      fs::create_symlink(root + "Contents/Resources/elsewhere.txt", full);
  }

  // Every entry below `root`: path, kind, permissions, link target, content.
  static std::string snapshot(const std::string& root) {
    std::ostringstream out;
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // symlink_status describes a link itself rather than what it points at, and the iterator
      // does not descend through folder links by default. A link is therefore recorded as a link
      // with its target.
      const fs::file_status st = entry.symlink_status();
      std::ostringstream line;
      // The entry's type and permission bits go in as integers and a regular file's content is
      // appended, so any change of kind, mode, target or content changes the snapshot.
      line << entry.path().string() << ' ' << static_cast<int>(st.type()) << ' '
           << static_cast<int>(st.permissions());
      if (fs::is_symlink(st))
        line << " -> " << fs::read_symlink(entry.path()).string();
      else if (fs::is_regular_file(st))
        line << ' ' << readText(entry.path().string());
      lines.push_back(line.str());
    }
    // The lines are sorted because the iteration order is unspecified, so two snapshots of an
    // unchanged tree compare equal.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out << line << '\n';
    return out.str();
  }

  // The one "launcherPackage.check" record of the last check.
  void expectRefusal(RESULT_CODE code, const std::string& path, const std::string& reason) {
    const auto records = RecordCapture::instance().named("launcherPackage.check");
    // ASSERT leaves this helper when the count is not one, so records[0] is never read from an
    // empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text("result"), toString(code));
    EXPECT_EQ(records[0].text("fn"), path);
    EXPECT_EQ(records[0].text("reason"), reason);
    // The refused path must appear twice: in the record's fn field and in the failure facts' file.
    EXPECT_EQ(lastFailureFacts().file, path);
  }

  TestBundle bundle;
  ScopedTempDir work;
};

TEST_F(LauncherPackageCheckTest, AnythingButARegularFileInAShippedPlaceIsRefused) {
  std::vector<std::string> shipped;
  for (const _Util::LauncherShippedFile& file : _Util::kLauncherShippedFiles)
    shipped.push_back(file.path);
  shipped.push_back(kExecutable);
  int round = 0;
  std::vector<std::optional<NotAFile>> kinds = {std::nullopt};
  for (NotAFile kind : allNotAFiles()) kinds.push_back(kind);
  // The watchdog guards every combination of path and intruder tried below.
  Watchdog watchdog(60);  // a check that waits on a FIFO fails instead of hanging
  for (const std::string& path : shipped) {
    for (const std::optional<NotAFile>& intruder : kinds) {
      SCOPED_TRACE(path + " is a " + (intruder ? toString(*intruder) : "link to a file"));
      RecordCapture::instance().clear();
      clearFailureFacts();
      // ++round names packages pkg1, pkg2 and so on, one for each combination, so a FIFO or device
      // planted in one round never meets the next.
      const std::string root = makePackage("pkg" + std::to_string(++round));
      replaceWith(root, path, intruder);
      // Comparing this snapshot after the check shows the refusal changed nothing, the intruder
      // included.
      const std::string before = snapshot(root);

      EXPECT_EQ(checkLauncherPackage(root), INVALID_FILE);
      // Every kind of intruder, the link included, is refused with the same reason "not a regular
      // file".
      expectRefusal(INVALID_FILE, root + path, "not a regular file");
      EXPECT_EQ(snapshot(root), before);
    }
  }
}

TEST_F(LauncherPackageCheckTest, AShippedFolderThatIsALinkIsRefused) {
  int round = 0;
  for (const char* folder : _Util::kLauncherShippedFolders) {
    SCOPED_TRACE(folder);
    RecordCapture::instance().clear();
    // Each shipped folder is moved aside and replaced by a link to its new place. The content is
    // identical, so only the folder being a link can cause the refusal.
    const std::string root = makePackage("linked" + std::to_string(++round));
    // the same content, reached through a link
    fs::rename(root + folder, root + "moved");
    fs::create_symlink(root + "moved", root + folder);

    EXPECT_EQ(checkLauncherPackage(root), INVALID_FILE);
    expectRefusal(INVALID_FILE, root + folder, "not a folder");
  }
}

TEST_F(LauncherPackageCheckTest, ARequiredFileMissingIsRefusedAnOptionalOneIsNot) {
  for (const _Util::LauncherShippedFile& file : _Util::kLauncherShippedFiles) {
    SCOPED_TRACE(file.path);
    RecordCapture::instance().clear();
    clearFailureFacts();
    // Each shipped file is removed in turn. An optional file's absence passes with no record, a
    // missing Info.plist gives the reason "Info.plist", and any other required file gives
    // "missing".
    const std::string root = makePackage("without-" + fs::path(file.path).filename().string());
    ::unlink((root + file.path).c_str());
    if (!file.required) {
      EXPECT_EQ(checkLauncherPackage(root), SUCCESS);
      EXPECT_TRUE(RecordCapture::instance().named("launcherPackage.check").empty());
    } else if (std::string(file.path) == _Util::kLauncherInfoPlist) {
      EXPECT_EQ(checkLauncherPackage(root), INVALID_FILE);
      expectRefusal(INVALID_FILE, root + file.path, "Info.plist");
    } else {
      EXPECT_EQ(checkLauncherPackage(root), INVALID_FILE);
      expectRefusal(INVALID_FILE, root + file.path, "missing");
    }
  }
  // The executable is removed last in a package of its own. Its absence has its own code,
  // NOT_EXISTS_RUN_FILE, and the reason "executable".
  const std::string root = makePackage("without-executable");
  RecordCapture::instance().clear();
  ::unlink((root + kExecutable).c_str());
  EXPECT_EQ(checkLauncherPackage(root), NOT_EXISTS_RUN_FILE);
  expectRefusal(NOT_EXISTS_RUN_FILE, root + kExecutable, "executable");
}

TEST_F(LauncherPackageCheckTest, ACompletePackagePassesAndIsLeftAsItWas) {
  const std::string root = makePackage("good");
  const std::string before = snapshot(root);
  // The check starts this package's program, which only exits, so the tree stays as it was.
  EXPECT_EQ(checkLauncherPackage(root), SUCCESS);
  EXPECT_TRUE(RecordCapture::instance().named("launcherPackage.check").empty());
  EXPECT_TRUE(lastFailureFacts().file.empty());
  EXPECT_EQ(snapshot(root), before);
}

// A launcher that trusts release keys keeps that trust: a package whose key
// file is missing or shares no trusted key, unsigned by one, is refused
// before its program is started; a rotation signed by a trusted key passes.
TEST_F(LauncherPackageCheckTest, APackageThatWouldDropTheTrustedKeysIsRefusedBeforeItRuns) {
  // Two fresh key pairs. Only oldKey's public key goes into trusted.json, the trust the check is
  // given, and newKey plays the rotated key.
  const _Util::CEd25519PrivateKey oldKey = _Util::CEd25519PrivateKey::generate();
  const _Util::CEd25519PrivateKey newKey = _Util::CEd25519PrivateKey::generate();
  const _Util::SReleaseKey oldPub{_Util::releaseKeyId(oldKey.publicKey()), oldKey.publicKey()};
  const _Util::SReleaseKey newPub{_Util::releaseKeyId(newKey.publicKey()), newKey.publicKey()};
  writeText(work.sub("trusted.json"), _Util::releaseKeysJson({oldPub}));
  const CReleaseKeys trusted = CReleaseKeys::load(work.sub("trusted.json"));
  // The rotated key file lists only the new key. Its signature document sits beside it under the
  // same name plus ".sig".
  const std::string rotated = _Util::releaseKeysJson({newPub});
  const std::string keys = std::string("Contents/Resources/") + CReleaseKeys::kFileName;
  const std::string signature = keys + ".sig";

  // the package's program leaves a mark when the self-check starts it
  const auto package = [&](const std::string& name) {
    const std::string root = makePackage(name);
    // The program touches "<itself>.ran" when started, so the existence of that file shows whether
    // the self-check ran it.
    writeText(root + kExecutable, "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n");
    return root;
  };
  {
    const std::string root = package("keys-dropped");
    ::unlink((root + keys).c_str());
    const std::string before = snapshot(root);
    EXPECT_EQ(checkLauncherPackage(root, trusted), INVALID_FILE);
    expectRefusal(INVALID_FILE, root + keys, "release keys: no release keys");
    // With the key file gone, the refusal comes before the program starts, so no .ran file appears
    // and the snapshot is unchanged.
    EXPECT_EQ(snapshot(root), before);  // never started
  }
  {
    RecordCapture::instance().clear();
    const std::string root = package("keys-foreign");
    // The key file lists only the new key and has no signature, so it shares no key with the
    // trust.
    writeText(root + keys, rotated);
    EXPECT_EQ(checkLauncherPackage(root, trusted), INVALID_FILE);
    expectRefusal(INVALID_FILE, root + keys, "release keys: release keys share no trusted key");
    EXPECT_FALSE(pathExists(root + kExecutable + ".ran"));
  }
  {
    RecordCapture::instance().clear();
    const std::string root = package("keys-self-signed");
    writeText(root + keys, rotated);
    // This signature is by the new key over the rotated bytes, and that key is not trusted. The
    // refusal names the .sig file and the reason ends with "(unknown key)".
    writeText(root + signature, _Util::signatureDocumentJson(
                                    {{newPub.id, newKey.sign(rotated.data(), rotated.size())}}));
    EXPECT_EQ(checkLauncherPackage(root, trusted), INVALID_FILE);
    expectRefusal(INVALID_FILE, root + signature,
                  "release keys: release keys not signed by a trusted key (unknown key)");
  }
  {
    RecordCapture::instance().clear();
    const std::string root = package("keys-rotated");
    writeText(root + keys, rotated);
    // The trusted old key signs exactly the rotated bytes, so the rotation passes, no record is
    // written, and the program runs.
    writeText(root + signature, _Util::signatureDocumentJson(
                                    {{oldPub.id, oldKey.sign(rotated.data(), rotated.size())}}));
    EXPECT_EQ(checkLauncherPackage(root, trusted), SUCCESS);
    EXPECT_TRUE(RecordCapture::instance().named("launcherPackage.check").empty());
    EXPECT_TRUE(pathExists(root + kExecutable + ".ran"));
  }
  // a launcher without keys takes the package without a key file, as before
  const std::string root = package("keys-never-had");
  ::unlink((root + keys).c_str());
  // none.json is never written under work. With the trust loaded from it, a package with no key
  // file still passes.
  EXPECT_EQ(checkLauncherPackage(root, CReleaseKeys::load(work.sub("none.json"))), SUCCESS);
}

}  // namespace
