// PatchApply::applyRTP: the exact calls at the library boundary and the
// mapping of the library's answers (against a scripted stand-in library), and
// round trips with the real libexpapply.so and patches made by zib-patch.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "PatchApply.h"
#include "PatchTestSupport.h"
#include "TestHost.h"
#include "util/Util_File.h"

using namespace ZibTest;
using Launcher::PatchApply::applyRTP;
using Strings = std::vector<std::string>;

namespace {

// Resolves links and relative parts so a cwd from getcwd can be compared with dest; if resolving
// fails, the path is returned as given.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Keeps the test program's working directory (applyRTP moves it).
class RtpTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    // applyRTP changes the process's working directory into dest, so SetUp saves it and TearDown
    // returns to it before the next test.
    _savedCwd = cwd;
    // Both captures are process-wide; clearing them keeps each test's records and log lines its
    // own.
    RecordCapture::instance().clear();
    LogCapture::instance().clear();
  }
  void TearDown() override { EXPECT_EQ(0, ::chdir(_savedCwd.c_str())); }

  // The environment of this test's update: its host, the library under test.
  Launcher::CUpdateEnvironment env() {
    // library is read on every call, so a test may change it before calling applyRTP, as
    // LibraryThatCannotBeLoaded does.
    return Launcher::mainProcessEnvironment(host).withPatchLibraryPath(library);
  }

  std::vector<CapturedRecord> rtpRecords() {
    return RecordCapture::instance().named("RTPatch.Error");
  }

  ScopedTempDir dir;
  ProgressHost host;
  std::string library;

 private:
  std::string _savedCwd;
};

// ---- the library boundary, against the scripted stand-in

class ApplyRtpScriptedTest : public RtpTestBase {
 protected:
  void SetUp() override {
    RtpTestBase::SetUp();
    // RTLD_NOW resolves every symbol at load, so a library that lacks one fails here instead of
    // during a test.
    _library = ::dlopen(ZIB_SCRIPTED_EXPAPPLY_LIBRARY, RTLD_NOW);
    ASSERT_NE(_library, nullptr) << ::dlerror();
    // Hooks exported by the scripted library: reset clears its script and log, set fixes its
    // answers, addMessage queues callback messages, and log returns the calls it received.
    reset = reinterpret_cast<void (*)()>(::dlsym(_library, "scriptedExpApplyReset"));
    set = reinterpret_cast<void (*)(int32_t, uint64_t, int32_t)>(
        ::dlsym(_library, "scriptedExpApplySet"));
    addMessage = reinterpret_cast<void (*)(uint32_t, uint32_t)>(
        ::dlsym(_library, "scriptedExpApplyAddMessage"));
    log = reinterpret_cast<const char* (*)()>(::dlsym(_library, "scriptedExpApplyLog"));
    ASSERT_TRUE(reset && set && addMessage && log);
    // Each test starts from the reset state, so no script or log left by an earlier test applies.
    reset();
    library = ZIB_SCRIPTED_EXPAPPLY_LIBRARY;
    patch = dir.sub("update.rtp");
    // 1234 bytes, the fnSize expected in failure records.
    writeText(patch, std::string(1234, 'p'));
    dest = dir.sub("game/");
    // dest must exist, because applyRTP changes into it before calling the library.
    ASSERT_EQ(0, ::mkdir(dest.c_str(), 0755));
  }
  void TearDown() override {
    RtpTestBase::TearDown();
    if (_library != nullptr) ::dlclose(_library);
  }

  std::string expectedRun() const {
    // The log of a full run: the stream is opened on the patch, channel 7 (what the scripted
    // library hands out after reset and in set(…, 7, …)) is opened and buffered, the apply runs
    // with the working directory at dest, then the channel and the stream are closed in reverse
    // order.
    return "openStream(" + patch +
           ",1,1,0);open;setBuffering(7,16384,0);"
           "apply(7,stream,.,(null),(null),null,0,512,callback,set);cwd=" +
           realPath(dest) + ";close(7);closeStream(stream)";
  }

  void (*reset)() = nullptr;
  // set's arguments as the tests use them: the stream open's answer, the channel handle (0 for
  // none) and the apply's return code.
  void (*set)(int32_t, uint64_t, int32_t) = nullptr;
  void (*addMessage)(uint32_t, uint32_t) = nullptr;
  const char* (*log)() = nullptr;
  std::string patch, dest;

 private:
  void* _library = nullptr;
};

TEST_F(ApplyRtpScriptedTest, MakesTheSixCallsInOrderInsideTheDestination) {
  EXPECT_EQ(Launcher::SUCCESS, applyRTP(env(), patch, dest));
  EXPECT_EQ(log(), expectedRun());
  EXPECT_TRUE(rtpRecords().empty());
  // applyRTP leaves the process inside dest; TearDown undoes that.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(std::string(cwd), realPath(dest));
}

TEST_F(ApplyRtpScriptedTest, MapsLibraryCodes) {
  struct Mapping {
    int32_t code;
    Launcher::RESULT_CODE result;
    const char* recorded;  // "result" of the record, or null for none
  };
  // Codes 5 and 36 both mean a full disk and leave a log line instead of a record, and 17 is a
  // cancel. The others fail and are recorded by name, and a code with no name is recorded as its
  // number in brackets.
  const std::vector<Mapping> mappings = {
      {0, Launcher::SUCCESS, nullptr},
      {5, Launcher::NOT_ENOUGH_DISK_FREE_SPACE, nullptr},
      {36, Launcher::NOT_ENOUGH_DISK_FREE_SPACE, nullptr},
      {17, Launcher::USERCANCELED, nullptr},
      {20, Launcher::FAIL_TO_APPLY_RTP, "EXAPATCH_CORRUPT_PATCH_FILE"},
      {30, Launcher::FAIL_TO_APPLY_RTP, "EXAPATCH_ALREADY_PATCHED"},
      {31, Launcher::FAIL_TO_APPLY_RTP, "EXAPATCH_INVALID_FILE_FOUND"},
      {45, Launcher::FAIL_TO_APPLY_RTP, "EXAPATCH_REGSCRIPT_ERROR"},
      {46, Launcher::FAIL_TO_APPLY_RTP, "[46]"},
      {-3, Launcher::FAIL_TO_APPLY_RTP, "[-3]"},
  };
  for (const Mapping& m : mappings) {
    SCOPED_TRACE(m.code);
    // Channel 7 opens and only the apply's code changes from case to case.
    reset();
    set(0, 7, m.code);
    RecordCapture::instance().clear();
    LogCapture::instance().clear();

    EXPECT_EQ(m.result, applyRTP(env(), patch, dest));

    EXPECT_EQ(log(), expectedRun());  // channel and stream released on every path
    const auto records = rtpRecords();
    if (m.recorded == nullptr) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text("api"), "ExaPatchApplyDoEntireFile");
      EXPECT_EQ(records[0].text("fn"), patch);
      EXPECT_EQ(records[0].text("result"), m.recorded);
      EXPECT_EQ(recordInt(records[0], "fnSize"), 1234);
    }
    // The disk-full log line must name dest and must appear only for the two disk codes.
    bool diskLine = false;
    for (const std::string& line : LogCapture::instance().lines())
      diskLine |= line.find("[EXAPATCH_DISK_FULL] freespace : ") == 0 &&
                  line.find(" : " + dest) != std::string::npos;
    EXPECT_EQ(diskLine, m.result == Launcher::NOT_ENOUGH_DISK_FREE_SPACE);
  }
}

TEST_F(ApplyRtpScriptedTest, StreamThatCannotBeOpenedIsNeverClosed) {
  set(25, 7, 0);
  // 25 as the stream open's answer, recorded as EXAPATCH_FILE_NOT_FOUND.
  EXPECT_EQ(Launcher::FAIL_TO_OPEN_RTP_STREAM, applyRTP(env(), patch, dest));
  // The log stops after openStream: a stream that never opened is not closed, and no channel is
  // opened.
  EXPECT_EQ(log(), "openStream(" + patch + ",1,1,0)");
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("result"), "EXAPATCH_FILE_NOT_FOUND");
  EXPECT_EQ(records[0].text("api"), "ExaPatchApplyDoEntireFile");
}

TEST_F(ApplyRtpScriptedTest, NoChannelClosesTheStreamOnly) {
  set(0, 0, 0);
  // Channel 0 means no channel, so only the stream is closed; the record's result is the stream
  // open's code, a success.
  EXPECT_EQ(Launcher::FAIL_TO_OPEN_RTP_CHANNEL, applyRTP(env(), patch, dest));
  EXPECT_EQ(log(), "openStream(" + patch + ",1,1,0);open;closeStream(stream)");
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("result"), "EXAPATCH_SUCCESS");
}

TEST_F(ApplyRtpScriptedTest, CallbackRelaysTruncatedPercentAndAnswers) {
  // Progress values are out of 32768 and relayed as a fraction truncated to hundredths: 16384
  // gives 0.5, 32767 gives 0.99 rather than 1.0, 32768 gives 1.0 and 1 gives 0.0.
  addMessage(3, 16384);
  addMessage(3, 32767);
  addMessage(3, 32768);
  addMessage(3, 1);
  // Messages 16, 17 and 4 are not relayed as progress; the scripted library logs the answer each
  // one gets.
  addMessage(16, 0);
  addMessage(17, 0);
  addMessage(4, 0);

  EXPECT_EQ(Launcher::SUCCESS, applyRTP(env(), patch, dest));

  EXPECT_EQ(host.progress, std::vector<float>({0.5f, 0.99f, 1.0f, 0.0f}));
  const std::string run = log();
  // Progress messages are answered 0, messages 16 and 17 are answered 2 and message 4 is answered
  // 0, in the order they were queued.
  EXPECT_NE(run.find("answer(3)=0;answer(3)=0;answer(3)=0;answer(3)=0;answer(16)=2;answer(17)=2;"
                     "answer(4)=0"),
            std::string::npos)
      << run;
}

TEST_F(ApplyRtpScriptedTest, CancelAnswersOneEvenForProgressAndReportsNothing) {
  addMessage(3, 16384);
  addMessage(3, 32768);
  // Cancel is set before the run, so the first progress message is answered 1 and nothing is
  // relayed.
  host.setCancel();

  EXPECT_EQ(Launcher::USERCANCELED, applyRTP(env(), patch, dest));

  EXPECT_TRUE(host.progress.empty());
  // The second queued message never arrives: the close calls follow the answer 1 directly, and the
  // channel and stream are still released.
  EXPECT_NE(std::string(log()).find("answer(3)=1;close(7);closeStream(stream)"), std::string::npos);
  // A cancel is not a failure, so no record is written.
  EXPECT_TRUE(rtpRecords().empty());
}

TEST_F(ApplyRtpScriptedTest, MissingDestinationNeverReachesTheLibrary) {
  // chdir into the missing folder fails, so the library is not even asked to open the stream.
  EXPECT_EQ(Launcher::FAIL_TO_APPLY_RTP, applyRTP(env(), patch, dir.sub("missing/")));
  EXPECT_STREQ(log(), "");
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("api"), "chdir");
}

TEST_F(ApplyRtpScriptedTest, LibraryThatCannotBeLoaded) {
  // A path with nothing at it makes dlopen fail.
  library = dir.sub("nowhere/libexpapply.so");
  EXPECT_EQ(Launcher::CANT_USE_PATCHLIB, applyRTP(env(), patch, dest));
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("api"), "dlopen");
  EXPECT_EQ(records[0].text("result"), "CANT_USE_PATCHLIB");
}

TEST_F(ApplyRtpScriptedTest, EntryListThatCannotBeReadWithKeptEntriesNeverReachesTheApply) {
  // The patch here is 1234 bytes of p, which cannot be read as a list of entries. With a kept
  // entry given, the run stops after opening the stream and before any channel.
  EXPECT_EQ(Launcher::FAIL_TO_APPLY_RTP, applyRTP(env(), patch, dest, {"KD.Storage"}));
  EXPECT_EQ(log(), "openStream(" + patch + ",1,1,0);closeStream(stream)");
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("api"), "keptEntries");
  EXPECT_EQ(records[0].text("result"), "EXAPATCH_INVALID_PATCH_FILE");
  EXPECT_EQ(records[0].text("fn"), patch);
}

TEST(ApplyRtpLibraryPath, DefaultsToTheExecutableFolder) {
  Launcher::CUpdateEnvironment env;
  // The default is libexpapply.so appended to getModuleName(); withPatchLibraryPath replaces it
  // whole.
  EXPECT_EQ(env.patchLibraryPath(), _Util::getModuleName() + "libexpapply.so");
  env.withPatchLibraryPath("/opt/x/libexpapply.so");
  EXPECT_EQ(env.patchLibraryPath(), "/opt/x/libexpapply.so");
}

// ---- round trips with the real library

class ApplyRtpRealTest : public RtpTestBase {
 protected:
  void SetUp() override {
    RtpTestBase::SetUp();
    // Skipped, not failed, when the patch tool or the real library was not built.
    if (::access(ZIB_PATCH_TOOL, X_OK) != 0 || ::access(ZIB_EXPAPPLY_LIBRARY, R_OK) != 0)
      GTEST_SKIP() << "zib-patch or libexpapply.so not built: " << ZIB_PATCH_TOOL;
    library = ZIB_EXPAPPLY_LIBRARY;
    oldTree = dir.sub("old/");
    newTree = dir.sub("new/");
    dest = dir.sub("install/");
    patch = dir.sub("update-\xC3\xA9t\xC3\xA9.rtp");  // non-ASCII: the wide path must hold
    std::string big;
    // Old and new differ by a line appended to big.txt, a deleted gone.txt and an added added.txt;
    // same.txt is the same in both.
    for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
    writeText(oldTree + "data/big.txt", big);
    writeText(oldTree + "data/gone.txt", "removed in the new version");
    writeText(oldTree + "same.txt", "unchanged");
    writeText(newTree + "data/big.txt", big + "appended\n");
    writeText(newTree + "data/added.txt", "new file");
    writeText(newTree + "same.txt", "unchanged");
    mustRun(std::string(ZIB_PATCH_TOOL) + " create " + shellQuote(oldTree) + " " +
            shellQuote(newTree) + " " + shellQuote(patch) + " --level 3 >/dev/null 2>&1");
    // dest starts as a copy of the old tree, with cp -a keeping modes, links and times.
    mustRun("cp -a " + shellQuote(oldTree) + " " + shellQuote(dest));
  }

  bool sameTree(const std::string& a, const std::string& b) {
    return runShell("diff -r " + shellQuote(a) + " " + shellQuote(b) + " >/dev/null") == 0;
  }

  std::string oldTree, newTree, dest, patch;
};

TEST_F(ApplyRtpRealTest, PatchTurnsTheOldTreeIntoTheNewOne) {
  EXPECT_EQ(Launcher::SUCCESS, applyRTP(env(), patch, dest));
  EXPECT_TRUE(sameTree(dest, newTree));
  EXPECT_TRUE(rtpRecords().empty());
  // The real library must report progress at least once, and every value must lie between 0 and 1.
  ASSERT_FALSE(host.progress.empty());
  for (float p : host.progress) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
}

TEST_F(ApplyRtpRealTest, SourceThatDoesNotMatchFailsAndStaysUntouched) {
  // big.txt no longer holds what the patch expects to find.
  writeText(dest + "data/big.txt", "edited by the user");
  // A copy taken before the run, to show the library left dest as it found it.
  mustRun("cp -a " + shellQuote(dest) + " " + shellQuote(dir.sub("before")));

  EXPECT_EQ(Launcher::FAIL_TO_APPLY_RTP, applyRTP(env(), patch, dest));

  EXPECT_TRUE(sameTree(dest, dir.sub("before")));
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("result"), "EXAPATCH_INVALID_FILE_FOUND");
  EXPECT_EQ(records[0].text("fn"), patch);
}

TEST_F(ApplyRtpRealTest, CorruptPatchFails) {
  std::string bytes = readText(patch);
  ASSERT_GT(bytes.size(), 200u);
  // 64 bytes from the middle of the patch are flipped with 0x5A.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
  writeText(patch, bytes);

  const Launcher::RESULT_CODE rc = applyRTP(env(), patch, dest);

  // The damage may be found when the stream opens or during the apply, so either code is accepted;
  // dest must still equal the old tree.
  EXPECT_TRUE(rc == Launcher::FAIL_TO_APPLY_RTP || rc == Launcher::FAIL_TO_OPEN_RTP_STREAM)
      << Launcher::toString(rc);
  EXPECT_TRUE(sameTree(dest, oldTree));
  EXPECT_EQ(rtpRecords().size(), 1u);
}

TEST_F(ApplyRtpRealTest, MissingPatchFileCannotBeOpened) {
  const std::string missing = dir.sub("missing.rtp");
  EXPECT_EQ(Launcher::FAIL_TO_OPEN_RTP_STREAM, applyRTP(env(), missing, dest));
  const auto records = rtpRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("result"), "EXAPATCH_FILE_NOT_FOUND");
  // fnSize is 0 for a patch file that does not exist.
  EXPECT_EQ(recordInt(records[0], "fnSize"), 0);
}

TEST_F(ApplyRtpRealTest, CancelStopsTheLibraryAndLeavesTheTree) {
  // Cancel set before the run: the first progress callback answers cancel and the tree is left as
  // the old one.
  host.setCancel();
  EXPECT_EQ(Launcher::USERCANCELED, applyRTP(env(), patch, dest));
  EXPECT_TRUE(sameTree(dest, oldTree));
  EXPECT_TRUE(rtpRecords().empty());
}

// ---- kept entries: a patch that would touch one is refused whole, before
// the library changes anything

// Every path beneath `root` with its kind, mode, link target and content hash.
std::string treeFingerprint(const std::string& root) {
  // The listing is written beside root, not inside it, so it does not show up in its own find.
  const std::string listing = root + "/../fingerprint.txt";
  // find prints each path with its type, mode, link target and size, and sha256sum adds each
  // regular file's content hash. LC_ALL=C sort gives a fixed byte order, so two listings compare
  // as plain strings.
  mustRun("cd " + shellQuote(root) +
          " && { find . -printf '%p %y %m %l %s\\n' | LC_ALL=C sort;"
          " find . -type f -exec sha256sum {} + | LC_ALL=C sort; } > " +
          shellQuote(listing));
  return readText(listing);
}

struct KeptCase {
  const char* name;
  Launcher::KeptEntries kept;
  std::vector<std::string> oldTree;  // "path=content", "path/" (folder), "path->target"
  std::vector<std::string> newTree;
  std::vector<std::string> player;  // written into the install only, before the run
  const char* touched;              // the kept entry named in the record; null: the patch runs
};

class ApplyRtpKeptTest : public RtpTestBase {
 protected:
  void SetUp() override {
    RtpTestBase::SetUp();
    library = ZIB_EXPAPPLY_LIBRARY;
  }

  // An item holding -> is a link even if it also holds =; one with = is a file whose content is
  // everything after the first =; anything else is a folder.
  static void makeTree(const std::string& root, const std::vector<std::string>& items) {
    mustRun("mkdir -p " + shellQuote(root));
    for (const std::string& item : items) {
      const size_t eq = item.find('=');
      const size_t arrow = item.find("->");
      if (arrow != std::string::npos) {
        const std::string path = root + item.substr(0, arrow);
        // The link's parent folders are made first, since ln -s does not create them.
        mustRun("mkdir -p \"$(dirname " + shellQuote(path) + ")\" && ln -s " +
                shellQuote(item.substr(arrow + 2)) + " " + shellQuote(path));
      } else if (eq != std::string::npos) {
        writeText(root + item.substr(0, eq), item.substr(eq + 1));
      } else {
        mustRun("mkdir -p " + shellQuote(root + item));
      }
    }
  }

  // Builds the two versions, the patch between them (zib-patch) and the
  // install: the old version plus the player's entries.
  void prepare(const KeptCase& c) {
    // Each case gets its own subfolder named after it, so trees from earlier cases cannot mix in.
    oldTree = dir.sub(std::string(c.name) + "/old/");
    newTree = dir.sub(std::string(c.name) + "/new/");
    dest = dir.sub(std::string(c.name) + "/install/");
    patch = dir.sub(std::string(c.name) + "/update.rtp");
    makeTree(oldTree, c.oldTree);
    makeTree(newTree, c.newTree);
    mustRun(std::string(ZIB_PATCH_TOOL) + " create " + shellQuote(oldTree) + " " +
            shellQuote(newTree) + " " + shellQuote(patch) + " >/dev/null 2>&1");
    mustRun("cp -a " + shellQuote(oldTree) + " " + shellQuote(dest));
    // The player's items are added to the install only, so the patch was built without them.
    makeTree(dest, c.player);
  }

  std::string oldTree, newTree, dest, patch;
};

TEST_F(ApplyRtpKeptTest, PatchTouchingAKeptEntryIsRefusedBeforeAnyChange) {
  // Paths are relative to the install; a kept entry covers itself and everything beneath it.
  const Launcher::KeptEntries game{"KD.Storage", "windows", ".rum"};
  const Launcher::KeptEntries launcher{"Contents/Resources/configs"};
  // A run is refused when the new tree creates, replaces, links or deletes a kept entry or
  // anything beneath it, or deletes a folder holding one or turns that folder into a file or a
  // link. The record names the kept entry, not the path the patch touches. Entries beside a kept
  // entry, and names that only begin like one, go ahead.
  const std::vector<KeptCase> cases = {
      {"file", game, {".rum=player's 1", "a.txt=a"}, {".rum=server's", "a.txt=b"}, {}, ".rum"},
      {"folder", game, {"a.txt=a"}, {"a.txt=a", "windows/"}, {}, "windows"},
      {"link", game, {"data/x=1"}, {"data/x=1", "KD.Storage->data"}, {}, "KD.Storage"},
      {"beneath",
       game,
       {"KD.Storage/save.dat=mine"},
       {"KD.Storage/save.dat=theirs"},
       {},
       "KD.Storage"},
      {"deleted folder", game, {"windows/layout.ini=mine", "a=1"}, {"a=1"}, {}, "windows"},
      {"link beneath",
       launcher,
       {"Contents/Info.plist=1"},
       {"Contents/Info.plist=1", "Contents/Resources/configs/x->../../Info.plist"},
       {},
       "Contents/Resources/configs"},
      {"parent folder deleted",
       launcher,
       {"Contents/Info.plist=1", "Contents/Resources/icon.png=png"},
       {"Contents/Info.plist=2"},
       {"Contents/Resources/configs/settings.json={\"volume\":3}"},
       "Contents/Resources/configs"},
      {"parent folder becomes a file",
       launcher,
       {"Contents/Resources/icon.png=png"},
       {"Contents/Resources=now a file"},
       {"Contents/Resources/configs/settings.json={}"},
       "Contents/Resources/configs"},
      {"parent folder becomes a link",
       launcher,
       {"Contents/Resources/icon.png=png", "Other/"},
       {"Contents/Resources->../Other", "Other/"},
       {"Contents/Resources/configs/settings.json={}"},
       "Contents/Resources/configs"},
      // the runs that may go ahead
      {"beside a kept entry",
       launcher,
       {"Contents/Resources/icon.png=old", "Contents/Resources/gone.txt=x"},
       {"Contents/Resources/icon.png=new", "Contents/Resources/added/"},
       {"Contents/Resources/configs/settings.json={}"},
       nullptr},
      {"name that only begins like one",
       game,
       {"KD.Storage2=a", "windowsX/b=1"},
       {"KD.Storage2=b", "windowsX/b=2"},
       {"KD.Storage/save.dat=mine"},
       nullptr},
  };
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c);
    RecordCapture::instance().clear();
    // Taken before the run, to show a refusal changes nothing, not even modes or link targets.
    const std::string before = treeFingerprint(dest);

    const Launcher::RESULT_CODE rc = applyRTP(env(), patch, dest, c.kept);

    const auto records = rtpRecords();
    if (c.touched != nullptr) {
      EXPECT_EQ(rc, Launcher::FAIL_TO_APPLY_RTP);
      // Modes and hashes are part of the fingerprint, so even a file rewritten with the same bytes
      // but a new mode would fail here.
      EXPECT_EQ(treeFingerprint(dest), before) << "the tree must stay byte-identical";
      EXPECT_EQ(records.size(), 1u);
      // EXPECT rather than ASSERT keeps the loop going to later cases; continue avoids reading
      // records[0] when the count is wrong.
      if (records.size() != 1u) continue;
      EXPECT_EQ(records[0].text("api"), "keptEntries");
      EXPECT_EQ(records[0].text("result"), c.touched);
      EXPECT_EQ(records[0].text("fn"), patch);
    } else {
      EXPECT_EQ(rc, Launcher::SUCCESS);
      EXPECT_TRUE(records.empty());
      // Adding the player's items to newTree gives the expected install: the new version with the
      // player's kept entries left as they were.
      makeTree(newTree, c.player);  // the new version, with the player's entries kept
      EXPECT_EQ(treeFingerprint(dest), treeFingerprint(newTree));
    }
  }
}

TEST_F(ApplyRtpKeptTest, WithoutKeptEntriesTheSamePatchRuns) {
  // the library alone would have replaced the player's file: the refusal
  // above is the launcher's doing
  prepare({"unguarded", {}, {".rum=player's", "a=1"}, {".rum=server's", "a=2"}, {}, nullptr});
  // No kept entries are passed, so nothing stops the run.
  EXPECT_EQ(Launcher::SUCCESS, applyRTP(env(), patch, dest));
  // The player's .rum is overwritten with the server's.
  EXPECT_EQ(readText(dest + ".rum"), "server's");
}

}  // namespace
