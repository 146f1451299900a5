// What the patch builder tells while it works: where it stands in the new
// tree's content and how much patch data it has written, in order, one call
// at a time, ending at the whole input and the patch's data.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "ExpApplyTestTree.h"
#include "PatchBuilder.h"

using namespace ExpApplyTest;

namespace {

uint64_t fileBytesOf(const std::string& root) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  return total;
}

class PatchProgressTest : public ::testing::Test {
 protected:
  // Builds the patch from `_old` to `_new`, recording every report.
  void build(uint32_t maxFormat, unsigned threads) {
    ZibPatch::SBuildOptions opt;
    opt.level = 3;
    opt.maxFormat = maxFormat;
    opt.threads = threads;
    opt.onProgress = [this](const ZibPatch::SBuildProgress& p) {
      if (_inside.exchange(true)) _overlapped = true;
      _reports.push_back(p);
      _inside = false;
    };
    ZibPatch::SBuildSummary sum;
    std::string error;
    ASSERT_TRUE(
        ZibPatch::buildPatch(_old.path(), _new.path(), _out / "p.zpatch", opt, &sum, &error))
        << error;
  }

  CTempDir _old, _new, _out;
  std::vector<ZibPatch::SBuildProgress> _reports;
  std::atomic<bool> _inside{false};
  bool _overlapped = false;
};

TEST_F(PatchProgressTest, ReportsGrowToTheWholeInputAndThePatchData) {
  buildTwoVersions(_old.path(), _new.path(), 6 << 20);
  // more files, so that several threads report at once
  for (int i = 0; i < 40; ++i)
    writeFile(_new / ("extra/f" + std::to_string(i)), randomBytes(20000 + i, 100 + i));
  const uint64_t input = fileBytesOf(_new.path());
  struct SCase {
    uint32_t format;
    unsigned threads;
  } cases[] = {{1, 1}, {3, 4}, {4, 4}};
  for (const SCase& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + ", " + std::to_string(c.threads) +
                 " threads");
    _reports.clear();
    build(c.format, c.threads);
    EXPECT_FALSE(_overlapped);
    ASSERT_GE(_reports.size(), 3u);
    EXPECT_EQ(_reports.front().inputDone, 0u);
    EXPECT_EQ(_reports.front().outputBytes, 0u);
    for (size_t i = 0; i < _reports.size(); ++i) {
      EXPECT_EQ(_reports[i].inputTotal, input) << "report " << i;
      if (i == 0) continue;
      EXPECT_GE(_reports[i].inputDone, _reports[i - 1].inputDone) << "report " << i;
      EXPECT_GE(_reports[i].outputBytes, _reports[i - 1].outputBytes) << "report " << i;
    }
    // some report stands between the start and the end
    size_t between = 0;
    for (const auto& r : _reports) between += r.inputDone > 0 && r.inputDone < input;
    EXPECT_GT(between, 0u);
    EXPECT_EQ(_reports.back().inputDone, input);
    EXPECT_EQ(_reports.back().outputBytes, indexOf(_out / "p.zpatch").header.dataSize);
  }
}

TEST_F(PatchProgressTest, TheHookLeavesThePatchAsItWouldBe) {
  buildTwoVersions(_old.path(), _new.path());
  build(3, 1);
  ZibPatch::SBuildOptions opt;
  opt.level = 3;
  opt.threads = 1;
  ZibPatch::SBuildSummary sum;
  std::string error;
  ASSERT_TRUE(
      ZibPatch::buildPatch(_old.path(), _new.path(), _out / "quiet.zpatch", opt, &sum, &error))
      << error;
  EXPECT_EQ(readFile(_out / "quiet.zpatch"), readFile(_out / "p.zpatch"));
}

}  // namespace
