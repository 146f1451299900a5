// The exported calls: handles and arguments they refuse.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ExpApplyTestTree.h"
#include "expapply.h"

using namespace ExpApplyTest;

namespace {

// Fixture: each test gets a temporary folder holding a one-file tree whose a.txt goes from "one"
// to "two", the patch made from it at tmp/p, and that patch path again as a wide string.
class ExpApplyApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(tmp / "old/a.txt", "one\n");
    writeFile(tmp / "new/a.txt", "two\n");
    makePatch(tmp / "old", tmp / "new", tmp / "p");
    std::string p = patch();
    // Each char becomes one wchar_t, so the wide path equals the narrow one only while the
    // temporary path is plain ASCII.
    wpatch.assign(p.begin(), p.end());
  }
  std::string patch() const { return tmp / "p"; }

  CTempDir tmp;
  std::wstring wpatch;
};

TEST_F(ExpApplyApiTest, OpenStreamRefusesBadArguments) {
  const wchar_t* files[] = {wpatch.c_str()};
  ExaPatchStream* s = nullptr;
  // Null out-pointer, null file array, zero third or fourth argument and 7 as the last argument
  // are each refused before anything is opened.
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(nullptr, files, 1, 1, 0),
            EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, nullptr, 1, 1, 0), EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 0, 1, 0), EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 1, 0, 0), EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 1, 1, 7), EXAPATCH_INVALID_PARAMETER);
  // No refused call may leave a stream in s, so callers can rely on it staying null on failure.
  EXPECT_EQ(s, nullptr);

  const wchar_t missing[] = L"/nonexistent/patch.zib";
  const wchar_t* gone[] = {missing};
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, gone, 1, 1, 0), EXAPATCH_FILE_NOT_FOUND);
  // A lone high surrogate followed by the terminator cannot be converted to a narrow path, so the
  // name is refused as a charset error instead of being looked up as missing.
  const wchar_t surrogate[] = {L'/', static_cast<wchar_t>(0xD800), 0};
  const wchar_t* bad[] = {surrogate};
  EXPECT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, bad, 1, 1, 0), EXAPATCH_CHARSET_ERROR);
  EXPECT_EQ(s, nullptr);
}

TEST_F(ExpApplyApiTest, UnknownHandlesAreRefused) {
  EXPECT_EQ(ExaPatchApplyClose(0), EXAPATCH_INVALID_HANDLE);
  // A made-up nonzero value is refused like zero, so handles must match ones the library handed
  // out, not merely be nonzero.
  EXPECT_EQ(ExaPatchApplyClose(0xdeadbeef), EXAPATCH_INVALID_HANDLE);
  EXPECT_EQ(ExaPatchApplySetBuffering(0xdeadbeef, 0x4000, 0), EXAPATCH_INVALID_HANDLE);
  int dummy = 0;
  // The address of a plain int was never returned as a stream, so closing it and applying it under
  // a real apply handle must both be refused.
  EXPECT_EQ(ExaPatchApplyCloseStream(reinterpret_cast<ExaPatchStream*>(&dummy)),
            EXAPATCH_INVALID_HANDLE);

  uint64_t ch = ExaPatchApplyOpen();
  ASSERT_NE(ch, 0u);
  EXPECT_EQ(ExaPatchApplyDoEntireFile(ch, reinterpret_cast<ExaPatchStream*>(&dummy), L".", nullptr,
                                      nullptr, nullptr, 0, 512, nullptr, nullptr),
            EXAPATCH_INVALID_HANDLE);
  EXPECT_EQ(ExaPatchApplyClose(ch), EXAPATCH_SUCCESS);
  EXPECT_EQ(ExaPatchApplyClose(ch), EXAPATCH_INVALID_HANDLE);  // closed once only
}

TEST_F(ExpApplyApiTest, ApplyRefusesUnsupportedArguments) {
  const wchar_t* files[] = {wpatch.c_str()};
  ExaPatchStream* s = nullptr;
  ASSERT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 1, 1, 0), EXAPATCH_SUCCESS);
  uint64_t ch = ExaPatchApplyOpen();
  // A nonzero third argument is refused, while the same buffer size with 0 is accepted.
  EXPECT_EQ(ExaPatchApplySetBuffering(ch, 0x4000, 1), EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(ExaPatchApplySetBuffering(ch, 0x4000, 0), EXAPATCH_SUCCESS);
  int x = 0;
  // Null target, a non-null sixth argument and 4 as the seventh are each invalid parameters, while
  // a source folder (/src) is understood but not supported.
  EXPECT_EQ(ExaPatchApplyDoEntireFile(ch, s, nullptr, nullptr, nullptr, nullptr, 0, 512, nullptr,
                                      nullptr),
            EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(ExaPatchApplyDoEntireFile(ch, s, L".", nullptr, nullptr, &x, 0, 512, nullptr, nullptr),
            EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(
      ExaPatchApplyDoEntireFile(ch, s, L".", nullptr, nullptr, nullptr, 4, 512, nullptr, nullptr),
      EXAPATCH_INVALID_PARAMETER);
  EXPECT_EQ(
      ExaPatchApplyDoEntireFile(ch, s, L".", L"/src", nullptr, nullptr, 0, 512, nullptr, nullptr),
      EXAPATCH_NOT_SUPPORTED);
  std::wstring missing = std::wstring(L"/nonexistent-target-dir");
  // A target folder that does not exist is reported as not found before anything is applied.
  EXPECT_EQ(ExaPatchApplyDoEntireFile(ch, s, missing.c_str(), nullptr, nullptr, nullptr, 0, 512,
                                      nullptr, nullptr),
            EXAPATCH_FILE_NOT_FOUND);
  EXPECT_EQ(ExaPatchApplyClose(ch), EXAPATCH_SUCCESS);
  EXPECT_EQ(ExaPatchApplyCloseStream(s), EXAPATCH_SUCCESS);
}

// The launcher passes "." as the target, so the run resolves against the working directory; the
// test moves into a copy of the old tree and moves back before checking results.
TEST_F(ExpApplyApiTest, CallsOfTheLauncherApplyToTheCurrentDirectory) {
  copyTree(tmp / "old", tmp / "target");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((tmp / "target").c_str()), 0);
  const wchar_t* files[] = {wpatch.c_str()};
  ExaPatchStream* s = nullptr;
  ASSERT_EQ(ExaPatchApplyOpenFileArrayAsStreamW(&s, files, 1, 1, 0), EXAPATCH_SUCCESS);
  uint64_t ch = ExaPatchApplyOpen();
  ASSERT_NE(ch, 0u);
  ExaPatchApplySetBuffering(ch, 0x4000, 0);
  int32_t rc =
      ExaPatchApplyDoEntireFile(ch, s, L".", nullptr, nullptr, nullptr, 0, 512, nullptr, nullptr);
  ExaPatchApplyClose(ch);
  ExaPatchApplyCloseStream(s);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(rc, EXAPATCH_SUCCESS);
  EXPECT_EQ(readFile(tmp / "target/a.txt"), "two\n");
}

// Codes outside the table (-1, 46, INT32_MIN) must give null, and the loop below requires a name
// for every code from 0 through 45.
TEST(ExpApplyResultName, NamesEveryCodeOfTheTableAndNothingElse) {
  struct SCase {
    int code;
    const char* name;
  } cases[] = {
      {EXAPATCH_SUCCESS, "EXAPATCH_SUCCESS"},
      {EXAPATCH_DISK_FULL, "EXAPATCH_DISK_FULL"},
      {EXAPATCH_USER_CANCEL, "EXAPATCH_USER_CANCEL"},
      {EXAPATCH_ALREADY_PATCHED, "EXAPATCH_ALREADY_PATCHED"},
      {EXAPATCH_INSUFFICIENT_DISK_SPACE, "EXAPATCH_INSUFFICIENT_DISK_SPACE"},
      {EXAPATCH_REGSCRIPT_ERROR, "EXAPATCH_REGSCRIPT_ERROR"},
      {-1, nullptr},
      {46, nullptr},
      {INT32_MIN, nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(ExaPatchResultName(c.code), nullptr);
    } else {
      EXPECT_STREQ(ExaPatchResultName(c.code), c.name);
    }
  }
  for (int code = 0; code <= 45; ++code) EXPECT_NE(ExaPatchResultName(code), nullptr) << code;
}

TEST(ExpApplyResultName, IsNotAFunctionOfTheLibrary) {
  void* lib = dlopen(EXPAPPLY_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Finding DoEntireFile shows the library loaded with its exports visible, so the null lookup
  // below means ResultName is truly absent from it rather than the load having failed.
  EXPECT_NE(dlsym(lib, "ExaPatchApplyDoEntireFile"), nullptr);
  EXPECT_EQ(dlsym(lib, "ExaPatchResultName"), nullptr);
  dlclose(lib);
}

}  // namespace
