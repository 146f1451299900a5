// The file functions unzip hands minizip (PackageFileFunctions): minizip's
// walk and reads through them must give what its own stdio functions give, on
// packages made by Info-ZIP zip, whole, damaged and unreadable.

#include "PackageFileFunctions.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <cerrno>
#include <string>
#include <vector>

#include "PatchApply.h"
#include "PatchTestSupport.h"

using namespace ZibTest;
using Launcher::PatchApply::PackageFileFunctions;
using Strings = std::vector<std::string>;

namespace {

// What minizip reads of a package: every entry's name, sizes, CRC, central
// offset and data, then the code the walk ended with ("open failed" when the
// package did not open).
Strings walk(const std::string& package, zlib_filefunc64_def* functions) {
  // A null functions pointer walks with minizip's own stdio functions, which gives the reference
  // output that PackageFileFunctions must reproduce.
  unzFile zip =
      functions != nullptr ? unzOpen2_64(package.c_str(), functions) : unzOpen64(package.c_str());
  if (zip == nullptr) return {"open failed"};
  Strings seen;
  int code = unzGoToFirstFile(zip);
  // The walk stops at the first code other than UNZ_OK. A whole package ends on
  // UNZ_END_OF_LIST_OF_FILE and a damaged one on whatever error minizip met.
  for (; code == UNZ_OK; code = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info{};
    code = unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
    if (code != UNZ_OK) break;
    std::string data;
    // An entry that cannot be opened keeps empty data, and the walk still goes on to the next
    // entry.
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      std::vector<char> buffer(100000);  // larger than the small windows below
      int got;
      // The loop ends on 0 at the entry's end or on a negative error. That last code is kept in
      // the line, together with the close's code, which is where minizip reports a CRC mismatch.
      while ((got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) >
             0)
        data.append(buffer.data(), static_cast<size_t>(got));
      data += "|read " + std::to_string(got) + "|close " + std::to_string(unzCloseCurrentFile(zip));
    }
    seen.push_back(std::string(name) + " " + std::to_string(info.uncompressed_size) + " " +
                   std::to_string(info.compressed_size) + " " + std::to_string(info.crc) + " @" +
                   std::to_string(unzGetOffset64(zip)) + " " + data);
  }
  seen.push_back("end " + std::to_string(code));
  unzClose(zip);
  return seen;
}

class PackageFileFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = dir.sub("src/");
    std::string text;
    // Numbered lines until the text passes 300000 bytes, larger than every window tried and than
    // the 100000-byte read buffer.
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
    writeText(src + "a/big.txt", text);
    writeText(src + "a/small.txt", "small");
    writeText(src + "b/empty.txt", "");
    // 70000 random bytes, which deflate cannot shrink, give a large compressed stream next to
    // big.txt's text.
    mustRun("head -c 70000 /dev/urandom > " + shellQuote(src + "b/random.bin"));
    // a comment makes minizip search backwards for the end record
    mustRun("cd " + shellQuote(src) + " && zip -q -r -6 " + shellQuote(package) +
            " a b && echo 'package comment' | zip -q -z " + shellQuote(package));
  }

  ScopedTempDir dir;
  // Initialised after dir because dir is declared first, so dir.sub has a folder to name.
  const std::string package = dir.sub("pkg.zip");
};

TEST_F(PackageFileFunctionsTest, DamagedAndUnreadablePackagesEndAsWithMinizipsOwnFunctions) {
  struct Broken {
    const char* label;
    std::string command;  // turns `pkg.zip` into the damaged package `case.zip`
  };
  // The first cut drops the last 60 bytes, taking the end record, its comment and part of the
  // central directory. The second keeps only the first 40000 bytes. For missing the command is
  // true, so case.zip never exists.
  const std::vector<Broken> broken = {
      {"cut in the central directory", "head -c -60 pkg.zip > case.zip"},
      {"cut in the data", "head -c 40000 pkg.zip > case.zip"},
      {"empty", ": > case.zip"},
      {"a folder", "mkdir case.zip"},
      {"missing", "true"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.label);
    ScopedTempDir caseDir;
    mustRun("cp " + shellQuote(package) + " " + shellQuote(caseDir.sub("pkg.zip")) + " && cd " +
            shellQuote(caseDir.path()) + " && " + b.command);
    const std::string path = caseDir.sub("case.zip");
    // A fresh set for each case, so no stream or window state carries over between cases.
    PackageFileFunctions functions(4096);

    // Both walks must agree line by line, including the code they end on or "open failed".
    EXPECT_EQ(walk(path, functions.functions()), walk(path, nullptr));

    // and unzip refuses it as it did
    EXPECT_EQ(Launcher::FAIL_TO_OPEN_ZIP_FILE,
              Launcher::PatchApply::unzip(path, caseDir.sub("dest/")));
  }
}

TEST_F(PackageFileFunctionsTest, ReadsWhatMinizipsOwnFunctionsReadWithAnyWindow) {
  const Strings expected = walk(package, nullptr);
  ASSERT_EQ(expected.size(), 7u) << "4 files, 2 folders and the end";
  EXPECT_EQ(expected.back(), "end " + std::to_string(UNZ_END_OF_LIST_OF_FILE));
  // Windows of 1 and 7 bytes push reads and seeks across a window edge on nearly every call; 4096
  // and the default cover the usual sizes.
  for (size_t window :
       {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, PackageFileFunctions::kDefaultWindowSize}) {
    SCOPED_TRACE(window);
    PackageFileFunctions functions(window);
    EXPECT_EQ(walk(package, functions.functions()), expected);
  }
}

TEST_F(PackageFileFunctionsTest, StreamSeeksReadsAndRefusals) {
  // A 16-byte window, shorter than the 36-character file read below, so reads cross its end.
  PackageFileFunctions set(16);
  zlib_filefunc64_def& f = *set.functions();
  // A write or create mode is refused: the functions open packages for reading only.
  EXPECT_EQ(f.zopen64_file(f.opaque, package.c_str(),
                           ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE),
            nullptr)
      << "read-only";
  EXPECT_EQ(f.zopen64_file(f.opaque, dir.sub("missing.zip").c_str(),
                           ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING),
            nullptr);

  writeText(dir.sub("digits"), "0123456789abcdefghijklmnopqrstuvwxyz");
  voidpf stream = f.zopen64_file(f.opaque, dir.sub("digits").c_str(),
                                 ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
  ASSERT_NE(stream, nullptr);
  char got[64] = {};
  auto readText = [&](uLong size) {
    const uLong n = f.zread_file(f.opaque, stream, got, size);
    return std::string(got, n);
  };
  EXPECT_EQ(readText(4), "0123");
  EXPECT_EQ(f.ztell64_file(f.opaque, stream), 4u);
  // From position 4, 20 bytes end at 24, past the 16-byte window, and must still come back whole.
  EXPECT_EQ(readText(20), "456789abcdefghijklmn") << "across the window's end";
  // ZPOS64_T is unsigned, so -3 arrives wrapped and must be taken as a negative offset: 36 - 3 =
  // 33, which leaves xyz.
  EXPECT_EQ(f.zseek64_file(f.opaque, stream, static_cast<ZPOS64_T>(-3), ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(readText(10), "xyz") << "short at the end of the file";
  EXPECT_EQ(readText(1), "");
  EXPECT_EQ(f.zerror_file(f.opaque, stream), 0) << "the end is no error";
  // From the end at 36, back 30 gives 6, so the next three bytes are 678 and the position becomes
  // 9.
  EXPECT_EQ(f.zseek64_file(f.opaque, stream, static_cast<ZPOS64_T>(-30), ZLIB_FILEFUNC_SEEK_CUR),
            0);
  EXPECT_EQ(readText(3), "678");
  // From 9, back 100 would land at -91, so the seek fails.
  EXPECT_EQ(f.zseek64_file(f.opaque, stream, static_cast<ZPOS64_T>(-100), ZLIB_FILEFUNC_SEEK_CUR),
            -1)
      << "before the start";
  EXPECT_EQ(f.ztell64_file(f.opaque, stream), 9u) << "a refused seek moves nothing";
  // A seek past the end succeeds, as with fseek, and reads there return nothing.
  EXPECT_EQ(f.zseek64_file(f.opaque, stream, 1000, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(readText(1), "");
  // A write on this read-only stream writes nothing.
  EXPECT_EQ(f.zwrite_file(f.opaque, stream, "x", 1), 0u);
  EXPECT_EQ(f.zclose_file(f.opaque, stream), 0);

  // a read error reaches minizip as a short read and the stream's error
  mustRun("mkdir " + shellQuote(dir.sub("folder")));
  // Opening a folder for reading succeeds; the failure shows only at the first read.
  stream = f.zopen64_file(f.opaque, dir.sub("folder").c_str(),
                          ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(f.zread_file(f.opaque, stream, got, 4), 0u);
  // zerror gives the errno of the failed read, EISDIR here, where the plain end of file above gave
  // 0.
  EXPECT_EQ(f.zerror_file(f.opaque, stream), EISDIR);
  EXPECT_EQ(f.zclose_file(f.opaque, stream), 0);
}

}  // namespace
