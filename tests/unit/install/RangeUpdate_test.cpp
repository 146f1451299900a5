// Range installs against real packages made by Info-ZIP zip, served by an
// in-process server that answers ranges honestly, wrongly or not at all.

#include "RangeUpdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "HttpTestServer.h"
#include "TestDirs.h"
#include "ZipHeaders.h"
#include "ZipSource.h"
#include "ZipStaging.h"
#include "util/Util_Sha256.h"

namespace {

using namespace Launcher;
using ZibTest::HttpTestServer;
using ZibTest::runShell;
using ZibTest::ScopedTempDir;
using Mode = HttpTestServer::RangeMode;
namespace fs = std::filesystem;

std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file and link beneath `root`: relative path -> content or "->target".
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[relative] = "->" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      tree[relative] = readAll(it->path().string());
    } else if (it->is_directory()) {
      tree[relative + "/"] = "";
    }
  }
  return tree;
}

class RangeUpdateTest : public ::testing::Test {
 protected:
  // Writes version `version` of the game into `folder`: big incompressible
  // files, compressible ones, a folder, a link, and files only one version has.
  static void writeVersion(const std::string& folder, int version) {
    writeAll(folder + "bin/game", noise(300000, 1));
    writeAll(folder + "data/level1.pak", noise(200000, version == 1 ? 2 : 20));
    writeAll(folder + "data/level2.pak", noise(250000, 3));
    writeAll(folder + "data/text.txt", std::string(100000, version == 1 ? 'a' : 'b'));
    writeAll(folder + "readme.txt", "version " + std::to_string(version) + "\n");
    writeAll(folder + (version == 1 ? "old.txt" : "new/fresh.txt"), noise(1000, 5));
    fs::create_directories(folder + "empty");
    ::chmod((folder + "bin/game").c_str(), 0755);
    fs::create_symlink("bin/game", folder + "start");
  }

  // Zips `folder` into `package` and indexes it as zib-release does: every
  // entry's place in the package from its central header, its size and
  // SHA-256 from the tree.
  static FileIndex package(const std::string& folder, const std::string& package) {
    EXPECT_EQ(0, runShell("cd '" + folder + "' && zip -qry '" + package + "' ."));
    FileIndex index;
    index.component = "app_game";
    index.version = "x";
    index.packageFile = fs::path(package).filename().string();
    index.packageSize = fs::file_size(package);
    const CPackageFile source(package);
    ZipDirectory directory;
    EXPECT_TRUE(readCentralDirectory(source, directory));
    for (const ZipEntry& entry : directory.entries) {
      IndexedFile file;
      file.path = entry.name;
      file.localHeaderOffset = entry.localHeaderOffset;
      file.compressedSize = entry.compressedSize;
      file.method = entry.method;
      const uint32_t mode = entry.externalAttributes >> 16;
      file.mode = mode & 07777;
      const std::string onDisk = folder + entry.name;
      if (!entry.name.empty() && entry.name.back() == '/') {
        file.kind = IndexedFile::Kind::Directory;
      } else if (S_ISLNK(mode)) {
        file.kind = IndexedFile::Kind::Link;
        file.linkTarget = fs::read_symlink(onDisk).string();
      } else {
        file.size = entry.uncompressedSize;
        const std::string bytes = readAll(onDisk);
        file.sha256 = _Util::toHex(_Util::sha256(bytes.data(), bytes.size()));
      }
      index.files.push_back(file);
    }
    return index;
  }

  void SetUp() override {
    v1 = dirs.sub("v1/");
    v2 = dirs.sub("v2/");
    install = dirs.sub("install/");
    writeVersion(v1, 1);
    writeVersion(v2, 2);
    index1 = package(v1, dirs.sub("game-1.zip"));
    index2 = package(v2, dirs.sub("game-2.zip"));
    fs::copy(v2, install, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    urls.add(server.baseURL(), false);
  }

  void serve(const FileIndex& index, Mode mode = Mode::Honest, size_t faults = SIZE_MAX) {
    server.serveRanges("/" + index.packageFile, readAll(dirs.sub(index.packageFile)), mode, faults);
    ASSERT_TRUE(server.start());
    urls = URLConfig::URLs();
    urls.add(server.baseURL(), false);
  }

  RESULT_CODE apply(const FileIndex& index, const RangeUpdate::Plan& plan,
                    const CUpdateEnvironment& env = CUpdateEnvironment()) {
    RangeUpdate::Source source;
    source.urls = &urls;
    source.path = "/" + index.packageFile;
    return RangeUpdate::applyPlan(env, source, index, plan, install, dirs.sub("work.part"));
  }

  // Damages the installed game: one file deleted, one changed, one cut short,
  // and the link gone.
  void damage() {
    fs::remove(install + "data/level1.pak");
    writeAll(install + "bin/game", noise(300000, 99));
    fs::resize_file(install + "data/text.txt", 10);
    fs::remove(install + "start");
  }

  const std::vector<std::string> kDamaged = {"data/level1.pak", "bin/game", "data/text.txt",
                                             "start"};

  // Bytes the server was asked for by range.
  uint64_t bytesAsked() {
    uint64_t total = 0;
    for (const auto& request : server.requests()) {
      const std::string range = request.header("Range");
      const size_t dash = range.find('-');
      if (range.rfind("bytes=", 0) != 0 || dash == std::string::npos) continue;
      total += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6)) + 1;
    }
    return total;
  }

  ScopedTempDir dirs;
  std::string v1, v2, install;
  FileIndex index1, index2;
  HttpTestServer server;
  URLConfig::URLs urls;
};

// --- Refusals: the install folder stays as it was ----------------------------

TEST_F(RangeUpdateTest, ServerWithoutRangesLeavesTheFolderForTheFullPackage) {
  server.serveIgnoringRange("/game-2.zip", readAll(dirs.sub("game-2.zip")));
  ASSERT_TRUE(server.start());
  urls = URLConfig::URLs();
  urls.add(server.baseURL(), false);
  damage();
  const auto before = treeOf(install);
  EXPECT_EQ(FAIL_TO_RESUME_DOWNLOAD, apply(index2, RangeUpdate::planRepair(index2, kDamaged)));
  EXPECT_EQ(before, treeOf(install));
  EXPECT_FALSE(fs::exists(stagingFolderOf(install)));
  EXPECT_FALSE(fs::exists(dirs.sub("work.part")));
}

// Wrong bytes, every time: the entries fail their checks twice and nothing
// moves in.
TEST_F(RangeUpdateTest, WrongBytesTwiceRefuseThePlan) {
  serve(index2, Mode::WrongBytes);
  damage();
  const auto before = treeOf(install);
  const RESULT_CODE r = apply(index2, RangeUpdate::planRepair(index2, kDamaged));
  EXPECT_TRUE(r == MISMATCH_FILE_SIZE || r == FAIL_TO_OPEN_ZIP_ITEM || r == FAIL_TO_READ_ZIP_ITEM)
      << toString(r);
  EXPECT_EQ(before, treeOf(install));
  EXPECT_FALSE(fs::exists(stagingFolderOf(install)));
}

// An index whose SHA-256 does not match the package's bytes is caught after
// decoding, however the bytes arrived.
TEST_F(RangeUpdateTest, EntryNotMatchingTheIndexIsRefused) {
  serve(index2);
  damage();
  FileIndex lying = index2;
  for (auto& file : lying.files) {
    if (file.path == "data/level1.pak") file.sha256 = std::string(64, '0');
  }
  const auto before = treeOf(install);
  EXPECT_EQ(MISMATCH_FILE_SIZE, apply(lying, RangeUpdate::planRepair(lying, kDamaged)));
  EXPECT_EQ(before, treeOf(install));
}

TEST_F(RangeUpdateTest, FolderLinkOnTheWayIsRefused) {
  serve(index2);
  fs::remove_all(install + "data");
  fs::create_directories(dirs.sub("elsewhere"));
  fs::create_directory_symlink(dirs.sub("elsewhere"), install + "data");
  EXPECT_EQ(FAIL_TO_UNZIP, apply(index2, RangeUpdate::planRepair(index2, kDamaged)));
  EXPECT_TRUE(fs::is_empty(dirs.sub("elsewhere")));
  EXPECT_EQ(0u, server.requests().size());
}

TEST_F(RangeUpdateTest, TooLittleRoomIsFoundBeforeAnyRequest) {
  serve(index2);
  damage();
  CUpdateEnvironment full;
  full.withFreeBytes([](const std::string&) { return uint64_t(1000); },
                     [](int) { return uint64_t(1000); });
  EXPECT_EQ(NOT_ENOUGH_DISK_FREE_SPACE,
            apply(index2, RangeUpdate::planRepair(index2, kDamaged), full));
  EXPECT_EQ(0u, server.requests().size());
}

// --- Repairs and updates -------------------------------------------------------

// Three damaged files and a lost link come back byte for byte; only their
// entries are fetched; the other files are not touched.
TEST_F(RangeUpdateTest, RepairRestoresDamagedFilesFromTheirEntriesOnly) {
  serve(index2);
  writeAll(install + "saves/slot1", "player data");
  damage();
  const RangeUpdate::Plan plan = RangeUpdate::planRepair(index2, kDamaged);
  ASSERT_EQ(3u, plan.fetch.size());
  ASSERT_EQ(1u, plan.make.size());
  const auto inodeBefore = fs::hard_link_count(install + "data/level2.pak");
  struct stat untouched {};
  ASSERT_EQ(0, ::stat((install + "data/level2.pak").c_str(), &untouched));

  ASSERT_EQ(SUCCESS, apply(index2, plan));
  auto expected = treeOf(v2);
  expected["saves/"] = "";
  expected["saves/slot1"] = "player data";
  EXPECT_EQ(expected, treeOf(install));
  EXPECT_EQ(fs::perms(0755), fs::status(install + "bin/game").permissions() & fs::perms::mask);
  struct stat after {};
  ASSERT_EQ(0, ::stat((install + "data/level2.pak").c_str(), &after));
  EXPECT_EQ(untouched.st_ino, after.st_ino);
  EXPECT_EQ(inodeBefore, fs::hard_link_count(install + "data/level2.pak"));
  EXPECT_LE(bytesAsked(), plan.compressedBytes * 12 / 10 + 256 * 1024);
  EXPECT_FALSE(fs::exists(stagingFolderOf(install)));
  EXPECT_FALSE(fs::exists(dirs.sub("work.part")));
}

// One wrong answer per fault kind is cured by asking once more.
TEST_F(RangeUpdateTest, OneWrongAnswerIsFetchedAgain) {
  for (Mode mode : {Mode::WrongBytes, Mode::WrongLength, Mode::Truncated}) {
    SCOPED_TRACE(static_cast<int>(mode));
    HttpTestServer once;
    once.serveRanges("/game-2.zip", readAll(dirs.sub("game-2.zip")), mode, 1);
    ASSERT_TRUE(once.start());
    urls = URLConfig::URLs();
    urls.add(once.baseURL(), false);
    damage();
    ASSERT_EQ(SUCCESS, apply(index2, RangeUpdate::planRepair(index2, kDamaged)));
    EXPECT_EQ(treeOf(v2), treeOf(install));
  }
}

// An install of 1 becomes one of 2 from the changed entries: the changed and
// new files fetched, the file 2 lacks removed, the same files untouched.
TEST_F(RangeUpdateTest, UpdateFetchesOnlyChangedEntries) {
  serve(index2);
  fs::remove_all(install);
  fs::copy(v1, install, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const RangeUpdate::Plan plan = RangeUpdate::planUpdate(index1, index2);
  std::set<std::string> fetched;
  for (const auto& file : plan.fetch) fetched.insert(file.path);
  EXPECT_EQ(
      (std::set<std::string>{"data/level1.pak", "data/text.txt", "readme.txt", "new/fresh.txt"}),
      fetched);
  EXPECT_EQ(std::vector<std::string>{"old.txt"}, plan.remove);

  ASSERT_EQ(SUCCESS, apply(index2, plan));
  EXPECT_EQ(treeOf(v2), treeOf(install));
  EXPECT_LE(bytesAsked(), plan.compressedBytes * 12 / 10 + 256 * 1024);
}

// --- The unpacked size before a download ---------------------------------------

// The sum of a package's unpacked sizes, from its end alone; a directory
// larger than the first fetch takes a second request; a server without
// ranges gives no answer (the check after the download stays).
TEST_F(RangeUpdateTest, UnpackedSizeComesFromThePackageEnd) {
  // a directory of about 400 KiB: more than the first fetch holds
  const std::string many = dirs.sub("many/");
  const std::string name(150, 'n');
  for (int i = 0; i < 2500; ++i) writeAll(many + name + std::to_string(i), std::to_string(i));
  const FileIndex manyIndex = package(many, dirs.sub("many.zip"));
  struct Case {
    const FileIndex* index;
    size_t requests;
  };
  for (const Case& c : {Case{&index2, 1}, Case{&manyIndex, 2}}) {
    HttpTestServer honest;
    honest.serveRanges("/" + c.index->packageFile, readAll(dirs.sub(c.index->packageFile)));
    ASSERT_TRUE(honest.start());
    URLConfig::URLs list;
    list.add(honest.baseURL(), false);
    uint64_t bytes = 0;
    ASSERT_TRUE(RangeUpdate::unpackedSizeFromPackageEnd(
        CUpdateEnvironment(), list, "/" + c.index->packageFile, c.index->packageSize, bytes));
    uint64_t expected = 0;
    // a link's entry holds its target
    for (const auto& file : c.index->files) expected += file.size + file.linkTarget.size();
    EXPECT_EQ(expected, bytes);
    EXPECT_EQ(c.requests, honest.requests().size());
  }

  server.serveIgnoringRange("/game-2.zip", readAll(dirs.sub("game-2.zip")));
  ASSERT_TRUE(server.start());
  urls = URLConfig::URLs();
  urls.add(server.baseURL(), false);
  uint64_t bytes = 0;
  EXPECT_FALSE(RangeUpdate::unpackedSizeFromPackageEnd(CUpdateEnvironment(), urls, "/game-2.zip",
                                                       index2.packageSize, bytes));
  // the end of something that is no package
  HttpTestServer junk;
  junk.serveRanges("/junk", noise(400000, 7));
  ASSERT_TRUE(junk.start());
  URLConfig::URLs junkList;
  junkList.add(junk.baseURL(), false);
  EXPECT_FALSE(RangeUpdate::unpackedSizeFromPackageEnd(CUpdateEnvironment(), junkList, "/junk",
                                                       400000, bytes));
}

TEST(RangeUpdatePlan, ShareOfThePackage) {
  struct Case {
    uint64_t packageSize, compressed;
    bool worth;
  };
  const uint64_t mib = 1024 * 1024;
  for (const Case& c :
       {Case{10 * mib, 0, true}, Case{10 * mib, 6 * mib, true}, Case{10 * mib, 6 * mib + 1, false},
        Case{mib - 1, 0, false}, Case{mib, 0, true}}) {
    FileIndex to;
    to.packageSize = c.packageSize;
    RangeUpdate::Plan plan;
    plan.compressedBytes = c.compressed;
    EXPECT_EQ(c.worth, RangeUpdate::worthRanges(plan, to)) << c.packageSize << " " << c.compressed;
  }
}

TEST(RangeUpdatePlan, RepairIgnoresNamesTheIndexLacksAndRepeats) {
  FileIndex index;
  IndexedFile file;
  file.path = "a";
  file.size = 5;
  file.compressedSize = 3;
  index.files.push_back(file);
  const auto plan = RangeUpdate::planRepair(index, {"a", "a", "missing"});
  ASSERT_EQ(1u, plan.fetch.size());
  EXPECT_EQ(3u, plan.compressedBytes);
  EXPECT_EQ(5u, plan.unpackedBytes);
}

}  // namespace
