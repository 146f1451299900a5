// One rule for symbolic links, whichever installer carries them: the ZIP
// unpacker, the patch builder (zib-patch create) and the patch library must
// each accept and refuse the same links. Each case is one tree on disk, zipped
// by `zip --symlinks`, diffed by zib-patch, and written as a patch by hand so
// that the library sees links the builder would never emit.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PatchApply.h"
#include "PatchFormat.h"
#include "PatchTestSupport.h"
#include "TestHost.h"

using namespace ZibTest;
using Launcher::PatchApply::applyRTP;
using Launcher::PatchApply::unzip;

namespace {

using Link = std::pair<std::string, std::string>;  // path in the tree, target

struct LinkCase {
  const char* name;
  std::vector<Link> links;
  bool accepted;
};

const std::vector<LinkCase>& linkCases() {
  static const std::vector<LinkCase> cases = {
      {"beside", {{"a", "b"}}, true},
      {"up from its folder", {{"d/a", "../b"}}, true},
      {"dot, then up to the root", {{"d/e/a", "./../../b"}}, true},
      {"a folder link to the root", {{"sub/up", ".."}}, true},
      {"above the root", {{"a", "../b"}}, false},
      {"above the root from deeper", {{"d/a", "../../b"}}, false},
      {"absolute", {{"a", "/etc/passwd"}}, false},
      {"up after a name", {{"d/a", "x/../y"}}, false},
      {"up after a dot and a name", {{"d/a", "./x/../../b"}}, false},
      {"out through another link", {{"sub/up", ".."}, {"out", "sub/up/../outside"}}, false},
  };
  return cases;
}

// The folders the links of `c` lie in, parents first.
std::vector<std::string> foldersOf(const LinkCase& c) {
  std::set<std::string> folders;
  for (const Link& link : c.links)
    for (size_t slash = link.first.find('/'); slash != std::string::npos;
         slash = link.first.find('/', slash + 1))
      folders.insert(link.first.substr(0, slash));
  return std::vector<std::string>(folders.begin(), folders.end());
}

// A patch from nothing to the folders and links of `c`, as the format allows
// but the builder would not make.
void writeHandMadePatch(const LinkCase& c, const std::string& path) {
  using namespace ExpApply;
  std::vector<SEntry> entries;
  for (const std::string& folder : foldersOf(c)) {
    SEntry e;
    e.path = folder;
    e.newKind = EKind::Dir;
    e.mode = 0755;
    entries.push_back(e);
  }
  for (const Link& link : c.links) {
    SEntry e;
    e.path = link.first;
    e.newKind = EKind::Symlink;
    e.newLink = link.second;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(),
            [](const SEntry& a, const SEntry& b) { return a.path < b.path; });
  const std::vector<uint8_t> raw = encodeManifest(entries);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
  SHeader h;
  h.dataOffset = kHeaderSize;
  h.manifestOffset = kHeaderSize;
  h.manifestSize = packed.size();
  h.manifestRawSize = raw.size();
  h.manifestHash = sha256(packed.data(), packed.size());
  uint8_t head[kHeaderSize];
  encodeHeader(h, head);
  writeText(path, std::string(reinterpret_cast<const char*>(head), kHeaderSize) + packed);
}

class InstallLinkRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    _savedCwd = cwd;
  }
  void TearDown() override { EXPECT_EQ(0, ::chdir(_savedCwd.c_str())); }

  // The case's links on disk, beneath `root`.
  static void makeTree(const LinkCase& c, const std::string& root) {
    mustRun("mkdir -p " + shellQuote(root));
    for (const std::string& folder : foldersOf(c)) mustRun("mkdir -p " + shellQuote(root + folder));
    for (const Link& link : c.links)
      mustRun("ln -s " + shellQuote(link.second) + " " + shellQuote(root + link.first));
  }

  // Whether every link of `c` stands beneath `root` with its target.
  static bool holdsTheLinks(const LinkCase& c, const std::string& root) {
    for (const Link& link : c.links)
      if (readLink(root + link.first) != link.second) return false;
    return true;
  }

  ScopedTempDir dir;
  ProgressHost host;

 private:
  std::string _savedCwd;
};

TEST_F(InstallLinkRuleTest, UnpackerBuilderAndPatchLibraryAgreeOnEveryLink) {
  int index = 0;
  for (const LinkCase& c : linkCases()) {
    SCOPED_TRACE(c.name);
    const std::string work = dir.sub("case" + std::to_string(index++) + "/");
    const std::string tree = work + "tree/";
    makeTree(c, tree);
    mustRun("mkdir -p " + shellQuote(work + "empty"));

    // the ZIP unpacker
    const std::string package = work + "pkg.zip";
    mustRun("cd " + shellQuote(tree) + " && zip -q -r --symlinks " + shellQuote(package) + " .");
    const std::string unzipped = work + "unzipped/";
    mustRun("mkdir -p " + shellQuote(unzipped));
    const Launcher::RESULT_CODE unpacked = unzip(ZibTest::updateEnv(), package, unzipped);
    EXPECT_EQ(unpacked, c.accepted ? Launcher::SUCCESS : Launcher::FAIL_TO_UNZIP)
        << Launcher::toString(unpacked);
    if (c.accepted) {
      EXPECT_TRUE(holdsTheLinks(c, unzipped));
    }

    // the patch builder
    const std::string built = work + "built.rtp";
    const int builder =
        runShell(std::string(ZIB_PATCH_TOOL) + " create " + shellQuote(work + "empty") + " " +
                 shellQuote(tree) + " " + shellQuote(built) + " >/dev/null 2>&1");
    EXPECT_EQ(builder == 0, c.accepted) << "zib-patch create exited with " << builder;

    // the patch library, with a patch the builder would not have made
    const std::string handMade = work + "hand-made.rtp";
    writeHandMadePatch(c, handMade);
    const std::string patched = work + "patched/";
    mustRun("mkdir -p " + shellQuote(patched));
    RecordCapture::instance().clear();
    const Launcher::RESULT_CODE applied =
        applyRTP(Launcher::CUpdateEnvironment().withPatchLibraryPath(ZIB_EXPAPPLY_LIBRARY),
                 handMade, patched);
    if (c.accepted) {
      EXPECT_EQ(applied, Launcher::SUCCESS) << Launcher::toString(applied);
      EXPECT_TRUE(holdsTheLinks(c, patched));
    } else {
      EXPECT_EQ(applied, Launcher::FAIL_TO_APPLY_RTP) << Launcher::toString(applied);
      EXPECT_TRUE(listDir(patched).empty()) << "a refused patch changes nothing";
      const auto records = RecordCapture::instance().named("RTPatch.Error");
      EXPECT_EQ(records.size(), 1u);
      if (records.size() == 1u) {
        EXPECT_EQ(records[0].text("result"), "EXAPATCH_INVALID_PATCH_FILE");
      }
    }

    // and what the builder made installs the same links
    if (c.accepted && builder == 0) {
      const std::string fromBuilt = work + "from-built/";
      mustRun("mkdir -p " + shellQuote(fromBuilt));
      EXPECT_EQ(applyRTP(Launcher::CUpdateEnvironment().withPatchLibraryPath(ZIB_EXPAPPLY_LIBRARY),
                         built, fromBuilt),
                Launcher::SUCCESS);
      EXPECT_TRUE(holdsTheLinks(c, fromBuilt));
    }
  }
}

}  // namespace
