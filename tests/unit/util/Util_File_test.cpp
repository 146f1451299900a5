/*
 * Tests the _Util file helpers against a real temporary folder. They cover path-text splitting,
 * stream and small-file readers, plain and durable writes, directory creation, existence queries,
 * guarded removal, and rename, copy and replace within one file system or across two. Faults come
 * through the file-system seam: a FaultyFileSystem installed by a ScopedFileSystem fails chosen
 * operations, refuses unlinks by name, or makes a folder act as a second volume. Each fixture test
 * clears the captured log and records every file-error report, so it can check both what is on
 * disk and what was reported.
 */
#include "Util_File.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FaultyFileSystem.h"
#include "FileSystem.h"
#include "LogCapture.h"
#include "NotAFile.h"
#include "TestDirs.h"

using namespace _Util;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::ScopedTempDir;
using ZibTest::writeText;

namespace {

// One report of the file-error handler: the operation name, its error number and the text given
// with it.
struct FileError {
  std::string operation;
  int64_t code;
  std::string text;
};

// Records every report of the file-error handler for one test.
class FileErrors {
 public:
  // The handler captures this. The destructor therefore sets it back to nullptr so that no later
  // report reaches a destroyed object.
  FileErrors() {
    setHandlerOnFileError(
        [this](const std::string& operation, int64_t code, const std::string& text) {
          reports.push_back({operation, code, text});
        });
  }
  ~FileErrors() { setHandlerOnFileError(nullptr); }
  std::vector<FileError> reports;
};

// Runs the test with the temporary folder as current directory, so that
// short and relative paths land there; restores the previous one.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buffer[4096];
    // Falls back to "/" when the current directory cannot be read, for example a path too long for
    // the buffer, so the destructor has somewhere to return to.
    _previous = ::getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "/";
    EXPECT_EQ(0, ::chdir(dir.c_str()));
  }
  ~ScopedCwd() { EXPECT_EQ(0, ::chdir(_previous.c_str())); }

 private:
  std::string _previous;
};

// Returns the sorted names in dir, without "." and "..", or an empty list when the folder cannot
// be opened. The unique_ptr closes the handle on every return.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both helpers use lstat, so a link is judged as itself: isDir is false for a link to a folder,
// and isLink is true for it.
bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Makes one entry that cannot be removed, as an immutable file cannot: `dir`
// gets a file "locked" inside, and every unlink of an entry of that name is
// refused (EPERM) while the object lives.
class UnremovableEntry {
 public:
  explicit UnremovableEntry(const std::string& dir) : _scope(_fs) {
    ::mkdir(dir.c_str(), 0755);
    writeText(dir + "/locked", "pinned");
    _fs.failName(ZibTest::FsOp::Unlink, "locked", EPERM);
  }

 private:
  // Member order matters. _fs is built before _scope installs it, and it is destroyed only after
  // _scope has put the real file system back.
  ZibTest::FaultyFileSystem _fs;
  _Util::ScopedFileSystem _scope;
};

// A folder that behaves as a second file system: a rename between it and the
// rest of the temporary folder fails with EXDEV while the object lives, as
// between two volumes.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const ScopedTempDir& temp) : _scope(_fs) {
    // The trailing slash lets callers append names directly, as in other.path() + "dir".
    _path = temp.sub("otherfs") + "/";
    ::mkdir(_path.c_str(), 0755);
    _fs.setOtherVolume(_path);
  }
  const std::string& path() const { return _path; }

 private:
  // As in UnremovableEntry, _fs must be declared before _scope so that it outlives the
  // installation.
  ZibTest::FaultyFileSystem _fs;
  _Util::ScopedFileSystem _scope;
  std::string _path;
};

class UtilFileTest : public ::testing::Test {
 protected:
  // Clears earlier log lines so logged() sees only this test's output.
  void SetUp() override { ZibTest::LogCapture::instance().clear(); }

  // True when one captured log line equals line exactly.
  bool logged(const std::string& line) {
    const auto lines = ZibTest::LogCapture::instance().lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // A directory tree: old.txt, .hidden, sub/deep.txt.
  void makeTree(const std::string& dir, const std::string& tag) {
    // Three files, each holding tag as its content. With tag "t", treeBytes of the tree is 3, one
    // byte per file.
    writeText(dir + "/" + tag + ".txt", tag);
    writeText(dir + "/.hidden", tag);
    writeText(dir + "/sub/deep-" + tag + ".txt", tag);
  }

  // Both fields are built before each test and destroyed after it, so every test gets a fresh
  // folder and a fresh record of reports.
  ScopedTempDir temp;
  FileErrors errors;
};

}  // namespace

// ---------------------------------------------------------------------------
// Path texts

TEST(UtilFilePathText, ParentFileNameAndTrimFollowTheSeparatorRules) {
  // Each row gives a path and what getParentPath, getFileName without trimming, getFileName with
  // trimming, and trimSlashes must return for it.
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
    const char* nameTrimmed;
    const char* trimmed;
  };
  // A space and a backslash count as separators for getParentPath and getFileName, so "/x/My Game"
  // splits into "/x/My " and "Game". In "/a/b/ /" the trailing '/' is skipped and the split falls
  // at the space, while trimming removes the whole " /" tail.
  const Case cases[] = {
      {"/a/b/c", "/a/b/", "c", "c", "/a/b/c"},
      {"/a/b/", "/a/", "b/", "b", "/a/b"},
      {"/", "/", "", "", ""},
      {"a/", "", "a/", "a", "a"},
      {"name", "", "name", "name", "name"},
      {"", "", "", "", ""},
      {"/x/My Game", "/x/My ", "Game", "Game", "/x/My Game"},
      {"/Applications/My Game.app", "/Applications/My ", "Game.app", "Game.app",
       "/Applications/My Game.app"},
      {"C:\\dir\\file", "C:\\dir\\", "file", "file", "C:\\dir\\file"},
      {"/a/b/ /", "/a/b/ ", "/", "b", "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.parent, getParentPath(c.path));
    EXPECT_EQ(c.name, getFileName(c.path, false));
    EXPECT_EQ(c.nameTrimmed, getFileName(c.path, true));
    EXPECT_EQ(c.trimmed, trimSlashes(c.path));
  }
}

TEST(UtilFilePathText, FindParentPathPosSkipsOnlyATrailingCharacter) {
  // An empty or null separator set finds nothing. The lone "/" is found at 0, and in "/a/b/" the
  // trailing slash is skipped so the search lands at index 2.
  EXPECT_EQ(std::string::npos, findParentPathPos("/a/b", ""));
  EXPECT_EQ(std::string::npos, findParentPathPos("/a/b", nullptr));
  EXPECT_EQ(0u, findParentPathPos("/"));
  EXPECT_EQ(std::string::npos, findParentPathPos("a"));
  EXPECT_EQ(2u, findParentPathPos("/a/b/"));
  // With only "/" as the set, the space in "b c" is no split point, so the last slash at index 2
  // is found.
  EXPECT_EQ(2u, findParentPathPos("/a/b c", "/"));
}

// Unlike getParentPath, getParentDirectory keeps names with spaces whole.
TEST(UtilFilePathText, ParentDirectorySplitsAtSlashesOnly) {
  EXPECT_EQ("/a/b/", getParentDirectory("/a/b/my file.json"));
  EXPECT_EQ("/home/u/", getParentDirectory("/home/u/My Games/"));
  EXPECT_EQ("", getParentDirectory("name with space"));
}

TEST(UtilFilePathText, TrimRWithSetsAndPredicates) {
  // The text ends in '/', '\\', ' ', '/'. A null or empty set trims nothing and "/" removes one
  // slash. PATH_SEPARATORS then removes the rest, which shows it holds the backslash and the
  // space.
  std::string text = "abc/\\ /";
  trimR(text, static_cast<const char*>(nullptr));
  EXPECT_EQ("abc/\\ /", text);
  trimR(text, "");
  EXPECT_EQ("abc/\\ /", text);
  trimR(text, "/");
  EXPECT_EQ("abc/\\ ", text);
  trimR(text, PATH_SEPARATORS);
  EXPECT_EQ("abc", text);

  std::string never = "xyz";
  // The predicate marks where trimming stops. One that is never true trims all of "xyz", and one
  // true for non-digits strips "12" from "ab12".
  trimR(never, [](char) { return false; });
  EXPECT_EQ("", never);
  std::string digits = "ab12";
  trimR(digits, [](char c) { return c < '0' || c > '9'; });
  EXPECT_EQ("ab", digits);
}

TEST(UtilFilePathText, ModuleNameIsTheExecutablesFolder) {
  char buffer[4096];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  ASSERT_GT(length, 0);
  std::string exe(buffer, static_cast<size_t>(length));
  // getModuleName is expected to be the executable's folder with its trailing slash, and
  // getModulePath the folder above that, also ending in a slash.
  const std::string folder = exe.substr(0, exe.rfind('/') + 1);
  EXPECT_EQ(folder, getModuleName());
  const std::string trimmed = folder.substr(0, folder.size() - 1);
  EXPECT_EQ(trimmed.substr(0, trimmed.rfind('/') + 1), getModulePath());
}

TEST(UtilFilePathText, DateFromTimeStampIsEnglishInAnyLocale) {
  // Build a German locale for the test when the locale sources are there.
  ScopedTempDir localeDir;
  // When localedef is unavailable, the check runs under the current locale and must still give
  // English names.
  const bool german = ZibTest::runShell("localedef -i de_DE -f UTF-8 '" + localeDir.path() +
                                        "de_DE.UTF-8' >/dev/null 2>&1") == 0;
  const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
  if (german) {
    ::setenv("LOCPATH", localeDir.path().c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    // An empty name makes setlocale read LC_ALL from the environment, and LOCPATH lets glibc find
    // the locale just built.
    ASSERT_NE(nullptr, std::setlocale(LC_ALL, ""));
    char probe[64];
    const time_t zero = 0;
    struct tm utc;
    ::gmtime_r(&zero, &utc);
    std::strftime(probe, sizeof(probe), "%a %b", &utc);
    EXPECT_STREQ("Do Jan", probe);  // the locale really is German
  } else {
    std::printf("[ note ] no German locale could be built; checked under %s\n",
                savedLocale.c_str());
  }
  // Each result must give an English day name, day, English month name, year, time and GMT. The
  // value -1 checks a time just before zero.
  EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", getDateFromTimeStamp(0));
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", getDateFromTimeStamp(784111777));
  EXPECT_EQ("Tue, 14 Nov 2023 22:13:20 GMT", getDateFromTimeStamp(1700000000));
  EXPECT_EQ("Wed, 31 Dec 1969 23:59:59 GMT", getDateFromTimeStamp(-1));
  // Restores the saved locale and drops both variables so that later tests run as before.
  std::setlocale(LC_ALL, savedLocale.c_str());
  ::unsetenv("LC_ALL");
  ::unsetenv("LOCPATH");
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(UtilFileTest, FopenRefusesModesOutsideTheThreeAndNullPaths) {
  const std::string path = temp.sub("f.txt");
  writeText(path, "x");
  // Mode values outside the three and a null path give nullptr. None of these refused opens may
  // truncate the file.
  EXPECT_EQ(nullptr, fopen(path, static_cast<FMODE>(3)));
  EXPECT_EQ(nullptr, fopen(path, static_cast<FMODE>(-1)));
  EXPECT_EQ(nullptr, fopen(static_cast<const char*>(nullptr), FMODE::READ));
  EXPECT_EQ(nullptr, fopen(temp.sub("missing"), FMODE::READ));
  EXPECT_EQ("x", readText(path));  // nothing was truncated

  FilePtr append(fopen(path, FMODE::APPEND), true);
  ASSERT_TRUE(append);
  std::fputs("y", append.get());
  // Closing twice must be harmless, and afterwards the FilePtr tests false.
  append.close();
  append.close();
  EXPECT_FALSE(append);
  EXPECT_EQ("xy", readText(path));
}

TEST_F(UtilFileTest, ReadAllKeepsTheStreamPosition) {
  const std::string path = temp.sub("data.bin");
  // The embedded NUL checks that reading goes by length, all 11 bytes, and does not stop at a
  // terminator.
  const std::string content("hello\0world", 11);
  writeText(path, content);
  FilePtr file(fopen(path, FMODE::READ), false);
  ASSERT_TRUE(file);
  // The position is moved to 3 first. readAllStr, readAllByte and size each take the whole file
  // from the start and put the position back at 3.
  std::fseek(file.get(), 3, SEEK_SET);
  EXPECT_EQ(content, file.readAllStr());
  EXPECT_EQ(3, std::ftell(file.get()));
  const TDATA_VECTOR<unsigned char> bytes = file.readAllByte();
  EXPECT_EQ(std::vector<unsigned char>(content.begin(), content.end()),
            std::vector<unsigned char>(bytes.begin(), bytes.end()));
  EXPECT_EQ(3, std::ftell(file.get()));
  EXPECT_EQ(11, file.size());
  EXPECT_EQ(3, std::ftell(file.get()));
  EXPECT_EQ(content, readAllFile(path));
  EXPECT_EQ(11u, readAllFile<TDATA_VECTOR<unsigned char>>(path).size());
  EXPECT_EQ(11u, fileSize(path));

  writeText(temp.sub("empty"), "");
  FilePtr empty(fopen(temp.sub("empty"), FMODE::READ), false);
  // An empty file reads as empty and leaves the position at 0.
  EXPECT_EQ("", empty.readAllStr());
  EXPECT_EQ(0, std::ftell(empty.get()));
  EXPECT_EQ(0, empty.size());
}

TEST_F(UtilFileTest, ReadAllOfNothingOrAPipeIsEmpty) {
  EXPECT_EQ("", readAll(nullptr));
  EXPECT_TRUE(readAll<TDATA_VECTOR<unsigned char>>(nullptr).empty());
  EXPECT_EQ("", readAllFile(temp.sub("missing")));
  EXPECT_EQ(0u, fileSize(temp.sub("missing")));
  EXPECT_EQ(0, fileSize(static_cast<FILE*>(nullptr)));

  // A pipe has no seekable size, and readAllStr gives empty text even with three bytes waiting.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ASSERT_EQ(3, ::write(fds[1], "abc", 3));
  ::close(fds[1]);
  FilePtr pipe(::fdopen(fds[0], "r"), false);
  EXPECT_EQ("", pipe.readAllStr());
}

// Whatever stands where a small file is expected, every reader answers at
// once, within the cap, as for a damaged file: no wait for a FIFO's writer, no
// endless read of a device, no size taken from a folder's seek.
TEST_F(UtilFileTest, SmallFileReadersRefuseWhatIsNoRegularFile) {
  struct Case {
    std::string label;
    std::function<void(const std::string&)> plant;
    int error;
    bool streamable;  // fopen may be tried (it waits for a FIFO's writer)
    uint64_t size;    // what fileSize tells
  };
  std::vector<Case> cases;
  // Folders and links to folders must fail with EISDIR, and the other kinds with EINVAL. Only a
  // FIFO is kept away from fopen.
  for (ZibTest::NotAFile kind : ZibTest::allNotAFiles()) {
    const bool folder =
        kind == ZibTest::NotAFile::FOLDER || kind == ZibTest::NotAFile::LINK_TO_FOLDER;
    cases.push_back({ZibTest::toString(kind),
                     [kind](const std::string& path) { ZibTest::plantNotAFile(kind, path); },
                     folder ? EISDIR : EINVAL, kind != ZibTest::NotAFile::FIFO, 0});
  }
  cases.push_back({"a file over the cap",
                   [](const std::string& path) {
                     writeText(path, "x");
                     // One byte past kMaxSmallFileBytes, made by truncate so that no large write
                     // is needed. fileSize reports the true size while the readers refuse the
                     // file.
                     ASSERT_EQ(0, ::truncate(path.c_str(), kMaxSmallFileBytes + 1));
                   },
                   EFBIG, true, kMaxSmallFileBytes + 1});
  cases.push_back({"a dangling link",
                   [&](const std::string& path) {
                     ASSERT_EQ(0, ::symlink(temp.sub("nowhere").c_str(), path.c_str()));
                   },
                   ENOENT, false, 0});

  ZibTest::Watchdog watchdog(60);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case plants at its own path, so no entry from an earlier case is in the way.
    const std::string path = temp.sub("case" + std::to_string(i) + ".json");
    c.plant(path);
    // The output starts non-empty so the test sees that a refusal clears it.
    std::string out = "left over";
    EXPECT_EQ(c.error, readSmallFile(path, out));
    EXPECT_EQ("", out);
    EXPECT_EQ("", readAllFile(path));
    EXPECT_TRUE(readAllFile<TDATA_VECTOR<unsigned char>>(path).empty());
    EXPECT_EQ(c.size, fileSize(path));
    if (c.streamable) {
      FilePtr stream(fopen(path, FMODE::READ), false);
      EXPECT_EQ("", stream.readAllStr());
      EXPECT_TRUE(stream.readAllByte().empty());
    }
  }
}

TEST_F(UtilFileTest, SmallFilesUpToTheCapReadWhole) {
  const std::string path = temp.sub("record.json");
  // Eight bytes with a NUL inside: readSmallFile and readAllFile must keep all of them.
  writeText(path, std::string("{\"a\":\0}", 8));
  std::string out;
  EXPECT_EQ(0, readSmallFile(path, out));
  EXPECT_EQ(std::string("{\"a\":\0}", 8), out);
  EXPECT_EQ(out, readAllFile(path));
  EXPECT_EQ(8u, fileSize(path));

  // a link to a regular file is read through; a limit of its own size holds it
  ASSERT_EQ(0, ::symlink(path.c_str(), temp.sub("link.json").c_str()));
  EXPECT_EQ(0, readSmallFile(temp.sub("link.json"), out, 8));
  // The limit is inclusive: 8 lets the 8-byte target through, while 7 gives EFBIG.
  EXPECT_EQ(EFBIG, readSmallFile(temp.sub("link.json"), out, 7));

  const std::string full = temp.sub("full.bin");
  // A file of exactly kMaxSmallFileBytes still reads whole through both readAllFile and a stream.
  writeText(full, std::string(kMaxSmallFileBytes, 'f'));
  EXPECT_EQ(kMaxSmallFileBytes, readAllFile(full).size());
  FilePtr stream(fopen(full, FMODE::READ), false);
  EXPECT_EQ(kMaxSmallFileBytes, stream.readAllStr().size());

  writeText(temp.sub("empty"), "");
  EXPECT_EQ(0, readSmallFile(temp.sub("empty"), out));
  EXPECT_EQ("", out);
}

TEST_F(UtilFileTest, SetEOFCutsTheFileAndNeedsAStream) {
  const std::string path = temp.sub("cut.bin");
  writeText(path, "0123456789");
  {
    FilePtr file(fopen(path, FMODE::APPEND), true);
    // setEOF(4) keeps bytes 0 to 3 even on a stream opened for appending. The scope ends before
    // the read so the stream is closed first.
    EXPECT_TRUE(file.setEOF(4));
  }
  EXPECT_EQ("0123", readText(path));
  FilePtr none(nullptr, false);
  // Without a stream, setEOF returns false.
  EXPECT_FALSE(none.setEOF(0));
}

TEST_F(UtilFileTest, WriteFileWithNullTextCreatesTheParentAndFails) {
  const std::string path = temp.sub("x/y/f");
  // A null text still creates x/y, then fails without making the file.
  EXPECT_FALSE(writeFile(static_cast<const char*>(nullptr), path));
  EXPECT_TRUE(isDir(temp.sub("x/y")));
  EXPECT_FALSE(pathExists(path));
}

TEST_F(UtilFileTest, WriteFileCreatesTruncatesAndKeepsEveryByte) {
  const std::string path = temp.sub("a/b/c.txt");
  EXPECT_TRUE(writeFile("first, longer text", path));
  EXPECT_TRUE(writeFile("second", path));
  EXPECT_EQ("second", readText(path));
  // The text with a NUL is written by length, all 4 bytes.
  EXPECT_TRUE(writeFile(std::string("n\0ul", 4), path));
  EXPECT_EQ(std::string("n\0ul", 4), readText(path));
  // Opening a directory for writing fails, and none of these calls may produce a report.
  EXPECT_FALSE(writeFile("x", temp.sub("a/b")));  // a directory cannot be opened
  EXPECT_TRUE(errors.reports.empty());
}

// ---------------------------------------------------------------------------
// Durable writes, listings and trees

TEST_F(UtilFileTest, FailedDurableWriteLeavesTheOldContentAndNoTemporary) {
  const std::string path = temp.sub("journal");
  struct Row {
    ZibTest::FsOp op;
    int err;
  };
  // Each row fails the first call of one operation in the durable write with its own error.
  // writeFileDurably must return that error, leave "old" in place, and leave no path + ".new".
  const Row rows[] = {{ZibTest::FsOp::Open, EACCES},
                      {ZibTest::FsOp::Write, ENOSPC},
                      {ZibTest::FsOp::Sync, EIO},
                      {ZibTest::FsOp::Rename, EIO}};
  for (const Row& row : rows) {
    SCOPED_TRACE(ZibTest::fsOpName(row.op));
    writeText(path, "old");
    ZibTest::FaultyFileSystem fs;
    fs.failNth(row.op, 1, row.err);
    _Util::ScopedFileSystem scope(fs);
    EXPECT_EQ(row.err, writeFileDurably(path, "new content"));
    EXPECT_EQ("old", readText(path));
    EXPECT_FALSE(pathExists(path + ".new"));
  }
  // With mode 0600 the result must have no group or other bits, which is exactly what the 0077
  // mask checks.
  EXPECT_EQ(0, writeFileDurably(path, "new content", 0600));
  EXPECT_EQ("new content", readText(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0077);
}

TEST_F(UtilFileTest, WriteFileOnAFullDiskKeepsTheOldFileAndReportsIt) {
  // This local FileErrors replaces the fixture's handler, so only its records see the report
  // below.
  FileErrors errors;
  const std::string path = temp.sub("record.json");
  ASSERT_TRUE(writeFile("{\"version\":\"1.0\"}", path));
  {
    ZibTest::FaultyFileSystem fs;
    // The new text is 17 bytes against a budget of 4, so the write meets ENOSPC and the earlier
    // file stays whole.
    fs.setDiskBudget(4);
    _Util::ScopedFileSystem scope(fs);
    EXPECT_FALSE(writeFile("{\"version\":\"2.0\"}", path));
  }
  EXPECT_EQ("{\"version\":\"1.0\"}", readText(path));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("writeFile", errors.reports[0].operation);
  EXPECT_EQ(ENOSPC, errors.reports[0].code);
}

TEST_F(UtilFileTest, NewPrivateFileIsOwnerOnlyAndNeverReplacesOrHalfExists) {
  const std::string path = temp.sub("key.pem");
  EXPECT_EQ(0, writeNewPrivateFile(path, "secret"));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // Under the 0777 mask, 0600 means read and write for the owner only.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(EEXIST, writeNewPrivateFile(path, "other"));
  EXPECT_EQ("secret", readText(path));
  ::symlink("nowhere", temp.sub("link.pem").c_str());
  // A dangling link at the path counts as existing and is not followed to create its target.
  EXPECT_EQ(EEXIST, writeNewPrivateFile(temp.sub("link.pem"), "x"));

  ZibTest::FaultyFileSystem fs;
  fs.failNth(ZibTest::FsOp::Sync, 1, EIO);
  _Util::ScopedFileSystem scope(fs);
  // A failed sync returns EIO and leaves no file at the path.
  EXPECT_EQ(EIO, writeNewPrivateFile(temp.sub("half.pem"), "secret"));
  EXPECT_FALSE(pathExists(temp.sub("half.pem")));
}

TEST_F(UtilFileTest, TreeHelpersAnswerTheErrorNumber) {
  EXPECT_EQ(0, makeDirectories(temp.sub("m/n/o")));
  EXPECT_TRUE(isDir(temp.sub("m/n/o")));
  // A trailing slash on a chain that already exists is accepted.
  EXPECT_EQ(0, makeDirectories(temp.sub("m/n/o/")));
  writeText(temp.sub("file"), "f");
  // A regular file where a folder is needed gives ENOTDIR.
  EXPECT_EQ(ENOTDIR, makeDirectories(temp.sub("file/x")));

  makeTree(temp.sub("t"), "t");
  ::symlink(temp.sub("file").c_str(), temp.sub("t/link").c_str());
  std::vector<std::string> names;
  EXPECT_EQ(0, listNames(temp.sub("t"), names));
  // Names come sorted and include the hidden entry and the link. A missing folder gives ENOENT.
  EXPECT_EQ((std::vector<std::string>{".hidden", "link", "sub", "t.txt"}), names);
  EXPECT_EQ(ENOENT, listNames(temp.sub("missing"), names));
  EXPECT_EQ(3u, treeBytes(temp.sub("t")));  // the link is not followed

  std::string text;
  // The limit is inclusive: the 1-byte file fits a limit of 1 but not a limit of 0.
  EXPECT_EQ(0, readFileWithLimit(temp.sub("t/t.txt"), 1, text));
  EXPECT_EQ("t", text);
  EXPECT_EQ(EFBIG, readFileWithLimit(temp.sub("t/t.txt"), 0, text));
  EXPECT_EQ(0, syncFolder(temp.sub("t")));

  // renameNoReplace refuses an existing target with EEXIST. exchangePaths swaps the two, so t.txt
  // now holds the "f" that was in file.
  EXPECT_EQ(EEXIST, renameNoReplace(temp.sub("t/t.txt"), temp.sub("t/.hidden")));
  EXPECT_EQ(0, exchangePaths(temp.sub("t/t.txt"), temp.sub("file")));
  EXPECT_EQ("f", readText(temp.sub("t/t.txt")));
  EXPECT_EQ(0, unlinkFile(temp.sub("t/link")));
  EXPECT_EQ(0, unlinkFile(temp.sub("t/link")));  // gone is gone
  EXPECT_TRUE(pathExists(temp.sub("file")));     // the link's target stays
  EXPECT_EQ(0, removeTree(temp.sub("t")));
  EXPECT_FALSE(pathExists(temp.sub("t")));
  // Removing a tree that is already gone returns 0.
  EXPECT_EQ(0, removeTree(temp.sub("t")));

  ZibTest::FaultyFileSystem fs;
  // The second mkdir call fails with EROFS, and makeDirectories must return that error.
  fs.failNth(ZibTest::FsOp::Mkdir, 2, EROFS);
  _Util::ScopedFileSystem scope(fs);
  EXPECT_EQ(EROFS, makeDirectories(temp.sub("p/q/r")));
}

TEST_F(UtilFileTest, ChainsAreNeverSplitAtSpaces) {
  // The file name holds a space: no folder "my " may appear beside it.
  EXPECT_TRUE(writeFile("{}", temp.sub("a/b/my file.json")));
  EXPECT_EQ(std::vector<std::string>{"my file.json"}, listDir(temp.sub("a/b")));

  // An installation folder with a space: no "My " beside "My Games".
  ASSERT_TRUE(forceDirectory(temp.sub("home/u")));
  EXPECT_TRUE(forceDirectory(temp.sub("home/u/My Games/x")));
  EXPECT_TRUE(isDir(temp.sub("home/u/My Games/x")));
  EXPECT_EQ(std::vector<std::string>{"My Games"}, listDir(temp.sub("home/u")));

  writeText(temp.sub("src.txt"), "new");
  // replaceFile also creates the missing chain r/Some Folder, and only those names may appear.
  EXPECT_TRUE(replaceFile(temp.sub("src.txt"), temp.sub("r/Some Folder/the target")));
  EXPECT_EQ(std::vector<std::string>{"Some Folder"}, listDir(temp.sub("r")));
  EXPECT_EQ(std::vector<std::string>{"the target"}, listDir(temp.sub("r/Some Folder")));
}

// ---------------------------------------------------------------------------
// Directory creation and links

TEST_F(UtilFileTest, ForceDirectoryBuildsAChainButNotFromAMissingRelativeRoot) {
  ASSERT_TRUE(forceDirectory(temp.sub("x")));
  EXPECT_TRUE(forceDirectory(temp.sub("x/y/z")));
  EXPECT_TRUE(isDir(temp.sub("x/y/z")));
  EXPECT_TRUE(forceDirectory(temp.sub("x/y/z/")));  // already there

  ScopedCwd cwd(temp.path());
  // A relative path whose first component is missing is refused and nothing is made. With x
  // existing, the rest of the chain is created.
  EXPECT_FALSE(forceDirectory("rel/dir"));
  EXPECT_FALSE(pathExists(temp.sub("rel")));
  EXPECT_TRUE(forceDirectory("x/new"));  // the first component exists
  EXPECT_TRUE(isDir(temp.sub("x/new")));
  // Null and empty paths return false.
  EXPECT_FALSE(forceDirectory(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(forceDirectory(""));
}

TEST_F(UtilFileTest, CreateDirectoryMakesOneLevelAndReportsRefusals) {
  // An empty path fails without a report, and an existing folder counts as success.
  EXPECT_FALSE(createDirectory(""));
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_TRUE(createDirectory(temp.path()));  // exists
  EXPECT_FALSE(createDirectory(temp.sub("no/such")));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("createDirectory", errors.reports[0].operation);
  EXPECT_EQ(ENOENT, errors.reports[0].code);
  EXPECT_EQ(std::strerror(ENOENT), errors.reports[0].text);
  // The log line is the operation, " : ", the error number and its text, here ENOENT's 2.
  EXPECT_TRUE(logged(std::string("createDirectory : 2 ") + std::strerror(ENOENT)));

  writeText(temp.sub("file"), "");
  EXPECT_FALSE(createDirectory(temp.sub("file")));
  // A file in the way gives EEXIST.
  EXPECT_EQ(EEXIST, errors.reports.back().code);
  EXPECT_TRUE(createDirectory(temp.sub("one")));
  EXPECT_TRUE(isDir(temp.sub("one")));
}

TEST_F(UtilFileTest, CreateSymLinkPointsTheLinkAtTheTarget) {
  // An empty target or an empty link path returns false. A relative target is stored as given, not
  // resolved.
  EXPECT_FALSE(createSymLink("", temp.sub("l")));
  EXPECT_FALSE(createSymLink("target", ""));
  EXPECT_TRUE(createSymLink("target.txt", temp.sub("link")));
  char buffer[64] = {};
  ASSERT_GT(::readlink(temp.sub("link").c_str(), buffer, sizeof(buffer) - 1), 0);
  EXPECT_STREQ("target.txt", buffer);
  EXPECT_TRUE(errors.reports.empty());
  // An existing link path is not replaced, and EEXIST is reported once.
  EXPECT_FALSE(createSymLink("other", temp.sub("link")));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("createSymLink", errors.reports[0].operation);
  EXPECT_EQ(EEXIST, errors.reports[0].code);
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(UtilFileTest, ExistenceFollowsLinks) {
  writeText(temp.sub("f"), "1");
  ::mkdir(temp.sub("d").c_str(), 0755);
  ::symlink("f", temp.sub("to-file").c_str());
  ::symlink("d", temp.sub("to-dir").c_str());
  ::symlink("gone", temp.sub("dangling").c_str());
  struct Case {
    const char* name;
    bool any, dir, file;
  };
  // Links are followed: a link counts as what it points to, and a dangling link counts as nothing.
  const Case cases[] = {{"f", true, false, true},          {"d", true, true, false},
                        {"to-file", true, false, true},    {"to-dir", true, true, false},
                        {"dangling", false, false, false}, {"missing", false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.any, exists(temp.sub(c.name)));
    EXPECT_EQ(c.dir, existsDirectory(temp.sub(c.name)));
    EXPECT_EQ(c.file, existsFile(temp.sub(c.name)));
  }
}

TEST_F(UtilFileTest, IsEmptyLooksAtEntriesOrSize) {
  // A missing path is not empty and is logged. A folder is empty when it has no entries, hidden
  // ones included, and a file is empty when its size is 0.
  EXPECT_FALSE(is_empty(temp.sub("missing")));
  EXPECT_TRUE(logged("Path does not exist."));
  ::mkdir(temp.sub("d").c_str(), 0755);
  EXPECT_TRUE(is_empty(temp.sub("d")));
  writeText(temp.sub("d/.hidden"), "");
  EXPECT_FALSE(is_empty(temp.sub("d")));
  EXPECT_TRUE(is_empty(temp.sub("d/.hidden")));
  writeText(temp.sub("full"), "x");
  EXPECT_FALSE(is_empty(temp.sub("full")));
}

TEST_F(UtilFileTest, TimeStampsAndFreeSpace) {
  const std::string path = temp.sub("stamped");
  writeText(path, "x");
  // Setting the modify time also sets the access time, one second earlier, as the next checks
  // require.
  EXPECT_TRUE(set_modify_time_stamp_to_file(path, 1000000000));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtime);
  EXPECT_EQ(999999999, st.st_atime);
  EXPECT_EQ(1000000000, getModifyTimeStampFromFile(path));

  // -1 marks a missing file. Setting its time fails and logs the path.
  EXPECT_EQ(-1, getModifyTimeStampFromFile(temp.sub("missing")));
  EXPECT_FALSE(set_modify_time_stamp_to_file(temp.sub("missing"), 5));
  EXPECT_TRUE(logged("Path does not exist! " + temp.sub("missing")));

  struct statfs fs;
  ASSERT_EQ(0, ::statfs(temp.path().c_str(), &fs));
  const uint64_t free = getDiskFreeSpace(temp.path());
  EXPECT_GT(free, 0u);
  // The free space must be a whole number of f_bsize blocks, and an unreachable path gives
  // kFreeBytesUnknown.
  EXPECT_EQ(0u, free % static_cast<uint64_t>(fs.f_bsize));
  EXPECT_EQ(kFreeBytesUnknown, getDiskFreeSpace(temp.sub("missing/dir")));
}

// ---------------------------------------------------------------------------
// removeFile and the guarded directory operations

TEST_F(UtilFileTest, RemoveFileRefusesShortPathsAndDirectories) {
  // ScopedCwd makes "abc" resolve inside the temp folder, so the file is kept only because the
  // three-character path is refused.
  ScopedCwd cwd(temp.path());
  writeText(temp.sub("abc"), "short");
  EXPECT_FALSE(removeFile("abc"));
  EXPECT_TRUE(pathExists(temp.sub("abc")));
  EXPECT_FALSE(removeFile(static_cast<const char*>(nullptr)));

  ::mkdir(temp.sub("adir").c_str(), 0755);
  // Directories are refused. A missing file and a link count as removed, and the link's target
  // folder stays.
  EXPECT_FALSE(removeFile(temp.sub("adir")));
  EXPECT_TRUE(isDir(temp.sub("adir")));

  writeText(temp.sub("file.txt"), "x");
  EXPECT_TRUE(removeFile(temp.sub("file.txt")));
  EXPECT_FALSE(pathExists(temp.sub("file.txt")));
  EXPECT_TRUE(removeFile(temp.sub("never-was")));
  ::symlink("adir", temp.sub("link").c_str());
  EXPECT_TRUE(removeFile(temp.sub("link")));
  EXPECT_TRUE(isDir(temp.sub("adir")));
  EXPECT_TRUE(errors.reports.empty());
}

TEST_F(UtilFileTest, GuardedOperationsOnShortMissingAndNonDirectoryPaths) {
  ScopedCwd cwd(temp.path());
  ::mkdir(temp.sub("abc").c_str(), 0755);
  writeText(temp.sub("abc/keep"), "x");
  writeText(temp.sub("plain.txt"), "x");
  using Op = bool (*)(const char*);
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {{"removeDirectory", &removeDirectory},
                        {"cleanDirectory", &cleanDirectory},
                        {"chdir", &_Util::chdir}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.op("abc"));
    EXPECT_FALSE(c.op(nullptr));
    EXPECT_TRUE(c.op(temp.sub("missing/dir").c_str()));
    EXPECT_TRUE(c.op(temp.sub("plain.txt").c_str()));
  }
  EXPECT_EQ("x", readText(temp.sub("abc/keep")));
  EXPECT_EQ("x", readText(temp.sub("plain.txt")));
  EXPECT_TRUE(errors.reports.empty());
}

TEST_F(UtilFileTest, ChdirChangesTheCurrentDirectory) {
  // ScopedCwd saves the runner's directory and returns there afterwards, undoing the _Util::chdir
  // below as well.
  ScopedCwd cwd("/");
  ::mkdir(temp.sub("work").c_str(), 0755);
  EXPECT_TRUE(_Util::chdir(temp.sub("work")));
  char buffer[4096];
  ASSERT_NE(nullptr, ::getcwd(buffer, sizeof(buffer)));
  EXPECT_EQ(temp.sub("work"), std::string(buffer));
}

TEST_F(UtilFileTest, RemoveDirectoryRemovesTheTreeButNotWhatLinksPointTo) {
  makeTree(temp.sub("outside"), "out");
  makeTree(temp.sub("victim"), "v");
  ::symlink(temp.sub("outside").c_str(), temp.sub("victim/link").c_str());
  ::chmod(temp.sub("victim/sub").c_str(), 0500);  // read-only folder inside
  // The link inside is removed, not followed, so outside keeps its files. The read-only sub must
  // not stop the removal.
  EXPECT_TRUE(removeDirectory(temp.sub("victim/")));
  EXPECT_FALSE(pathExists(temp.sub("victim")));
  EXPECT_EQ("out", readText(temp.sub("outside/out.txt")));

  // A link to a folder: the link goes, the folder stays.
  ::symlink(temp.sub("outside").c_str(), temp.sub("dirlink").c_str());
  EXPECT_TRUE(removeDirectory(temp.sub("dirlink/")));
  EXPECT_FALSE(pathExists(temp.sub("dirlink")));
  EXPECT_EQ("out", readText(temp.sub("outside/sub/deep-out.txt")));
  EXPECT_TRUE(errors.reports.empty());
}

TEST_F(UtilFileTest, CleanDirectoryGoesOnPastAnEntryThatCannotBeRemoved) {
  const std::string dir = temp.sub("clean");
  makeTree(dir, "a");
  ::symlink("a.txt", (dir + "/link").c_str());
  // locked inside stuck cannot be unlinked, so stuck stays. Every other entry goes, zzz.txt
  // included.
  UnremovableEntry stuck(dir + "/stuck");
  writeText(dir + "/zzz.txt", "z");

  EXPECT_FALSE(cleanDirectory(dir));
  EXPECT_TRUE(isDir(dir));
  EXPECT_EQ(std::vector<std::string>{"stuck"}, listDir(dir));
  EXPECT_EQ(std::vector<std::string>{"locked"}, listDir(dir + "/stuck"));
  ASSERT_EQ(1u, errors.reports.size());
  // There is a single report, under removeItemAtPath, with a non-zero error.
  EXPECT_EQ("removeItemAtPath", errors.reports[0].operation);
  EXPECT_NE(0, errors.reports[0].code);
}

TEST_F(UtilFileTest, RemoveDirectoryReportsWhatItCouldNotRemove) {
  const std::string dir = temp.sub("tree");
  makeTree(dir, "t");
  UnremovableEntry stuck(dir + "/sub/stuck");
  // The tree cannot go, but everything except the chain holding stuck is removed, with one report.
  EXPECT_FALSE(removeDirectory(dir));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("removeItemAtPath", errors.reports[0].operation);
  EXPECT_EQ(std::vector<std::string>{"sub"}, listDir(dir));  // the rest is gone
}

TEST_F(UtilFileTest, CleanDirectoryEmptiesHiddenEntriesToo) {
  const std::string dir = temp.sub("c");
  makeTree(dir, "a");
  EXPECT_TRUE(cleanDirectory(dir));
  EXPECT_TRUE(isDir(dir));
  EXPECT_TRUE(listDir(dir).empty());
  EXPECT_TRUE(cleanDirectory(dir));  // an empty one
}

// ---------------------------------------------------------------------------
// renameFile and copyFile

TEST_F(UtilFileTest, RenameFileNeverReplacesAndIgnoresAMissingSource) {
  writeText(temp.sub("from"), "from");
  writeText(temp.sub("to"), "to");
  // A present target is never replaced: EEXIST is reported once and both files stay as they were.
  EXPECT_FALSE(renameFile(temp.sub("from"), temp.sub("to")));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("renameFile", errors.reports[0].operation);
  EXPECT_EQ(EEXIST, errors.reports[0].code);
  EXPECT_EQ("from", readText(temp.sub("from")));
  EXPECT_EQ("to", readText(temp.sub("to")));

  // A missing source, or an empty path on either side, returns false without any new report.
  EXPECT_FALSE(renameFile(temp.sub("missing"), temp.sub("elsewhere")));
  EXPECT_FALSE(renameFile("", temp.sub("elsewhere")));
  EXPECT_FALSE(renameFile(temp.sub("from"), ""));
  EXPECT_EQ(1u, errors.reports.size());

  makeTree(temp.sub("dir"), "d");
  // A folder moves as a whole, with its contents.
  EXPECT_TRUE(renameFile(temp.sub("dir"), temp.sub("moved")));
  EXPECT_EQ("d", readText(temp.sub("moved/sub/deep-d.txt")));
  EXPECT_FALSE(pathExists(temp.sub("dir")));
}

TEST_F(UtilFileTest, RenameFileAcrossFileSystemsCopiesThenRemovesTheSource) {
  OtherFileSystem other(temp);
  makeTree(temp.sub("dir"), "d");
  ::symlink("d.txt", temp.sub("dir/link").c_str());
  ::chmod(temp.sub("dir/d.txt").c_str(), 0640);
  // The rename meets EXDEV, so the tree is copied, keeping links as links and file modes, and then
  // the source is removed.
  EXPECT_TRUE(renameFile(temp.sub("dir"), other.path() + "dir"));
  EXPECT_FALSE(pathExists(temp.sub("dir")));
  EXPECT_EQ("d", readText(other.path() + "dir/sub/deep-d.txt"));
  EXPECT_TRUE(isLink(other.path() + "dir/link"));
  struct stat st;
  ASSERT_EQ(0, ::stat((other.path() + "dir/d.txt").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  writeText(temp.sub("file"), "new");
  writeText(other.path() + "file", "old");
  // The no-replace rule holds across volumes too: EEXIST, and both files untouched.
  EXPECT_FALSE(renameFile(temp.sub("file"), other.path() + "file"));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ(EEXIST, errors.reports[0].code);
  EXPECT_EQ("old", readText(other.path() + "file"));
  EXPECT_EQ("new", readText(temp.sub("file")));
}

TEST_F(UtilFileTest, CopyFileCopiesTreesLinksModesAndTimes) {
  makeTree(temp.sub("src"), "s");
  ::symlink("s.txt", temp.sub("src/link").c_str());
  ::chmod(temp.sub("src/s.txt").c_str(), 0750);
  // The deep file gets a known time, and sub is then made read-only. The copy must still be filled
  // and must end with the same 0555 mode and time.
  ASSERT_TRUE(set_modify_time_stamp_to_file(temp.sub("src/sub/deep-s.txt"), 1234567890));
  ::chmod(temp.sub("src/sub").c_str(), 0555);

  EXPECT_TRUE(copyFile(temp.sub("src"), temp.sub("copy")));
  EXPECT_EQ("s", readText(temp.sub("copy/.hidden")));
  EXPECT_EQ("s", readText(temp.sub("copy/sub/deep-s.txt")));
  EXPECT_TRUE(isLink(temp.sub("copy/link")));
  struct stat st;
  ASSERT_EQ(0, ::stat(temp.sub("copy/s.txt").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  ASSERT_EQ(0, ::stat(temp.sub("copy/sub").c_str(), &st));
  EXPECT_EQ(0555u, st.st_mode & 07777);
  EXPECT_EQ(1234567890, getModifyTimeStampFromFile(temp.sub("copy/sub/deep-s.txt")));
  EXPECT_EQ("s", readText(temp.sub("src/s.txt")));  // the source stays
  EXPECT_TRUE(errors.reports.empty());
}

TEST_F(UtilFileTest, CopyFileReplacesAFileButNotADirectory) {
  writeText(temp.sub("a"), "new");
  writeText(temp.sub("b"), "old");
  // An existing file is overwritten. An existing directory is not, which is reported once under
  // copyFile, and a missing source fails without a report.
  EXPECT_TRUE(copyFile(temp.sub("a"), temp.sub("b")));
  EXPECT_EQ("new", readText(temp.sub("b")));

  makeTree(temp.sub("dir"), "d");
  EXPECT_FALSE(copyFile(temp.sub("a"), temp.sub("dir")));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("copyFile", errors.reports[0].operation);
  EXPECT_EQ("d", readText(temp.sub("dir/d.txt")));
  EXPECT_FALSE(copyFile(temp.sub("missing"), temp.sub("c")));
  EXPECT_EQ(1u, errors.reports.size());
}

// ---------------------------------------------------------------------------
// replaceFile

TEST_F(UtilFileTest, ReplaceFileSwapsAFileAndConsumesTheSource) {
  writeText(temp.sub("new"), "new");
  writeText(temp.sub("old"), "old");
  // The source is consumed: after success only the target name remains.
  EXPECT_TRUE(replaceFile(temp.sub("new"), temp.sub("old")));
  EXPECT_EQ("new", readText(temp.sub("old")));
  EXPECT_FALSE(pathExists(temp.sub("new")));

  // A missing or empty source fails without a report, and the target keeps its content.
  EXPECT_FALSE(replaceFile(temp.sub("missing"), temp.sub("old")));
  EXPECT_FALSE(replaceFile("", temp.sub("old")));
  EXPECT_EQ("new", readText(temp.sub("old")));
  EXPECT_TRUE(errors.reports.empty());

  EXPECT_TRUE(replaceFile(temp.sub("old"), temp.sub("old")));  // itself: stays
  EXPECT_EQ("new", readText(temp.sub("old")));
}

TEST_F(UtilFileTest, ReplaceFileCreatesTheMissingChainFirst) {
  makeTree(temp.sub("pkg"), "p");
  // The parent chain x/y/z is created before the folder moves in.
  EXPECT_TRUE(replaceFile(temp.sub("pkg"), temp.sub("x/y/z/pkg")));
  EXPECT_EQ("p", readText(temp.sub("x/y/z/pkg/sub/deep-p.txt")));
  EXPECT_FALSE(pathExists(temp.sub("pkg")));
}

TEST_F(UtilFileTest, ReplaceFileSwapsANonEmptyDirectoryOnTheSameFileSystem) {
  makeTree(temp.sub("new"), "new");
  makeTree(temp.sub("dest/target"), "old");
  // The old target's contents are gone, not merged. Only the new tree's entries remain, and
  // nothing else appears beside target in dest.
  EXPECT_TRUE(replaceFile(temp.sub("new"), temp.sub("dest/target")));
  EXPECT_EQ((std::vector<std::string>{".hidden", "new.txt", "sub"}),
            listDir(temp.sub("dest/target")));
  EXPECT_EQ(std::vector<std::string>{"deep-new.txt"}, listDir(temp.sub("dest/target/sub")));
  EXPECT_EQ("new", readText(temp.sub("dest/target/.hidden")));
  EXPECT_FALSE(pathExists(temp.sub("new")));
  EXPECT_EQ(std::vector<std::string>{"target"}, listDir(temp.sub("dest")));
  EXPECT_TRUE(errors.reports.empty());

  // A file onto a directory and a directory onto a file.
  writeText(temp.sub("file"), "f");
  // The kinds may differ: a file replaces a folder, and a folder then replaces that file.
  EXPECT_TRUE(replaceFile(temp.sub("file"), temp.sub("dest/target")));
  EXPECT_EQ("f", readText(temp.sub("dest/target")));
  makeTree(temp.sub("again"), "again");
  EXPECT_TRUE(replaceFile(temp.sub("again"), temp.sub("dest/target")));
  EXPECT_EQ("again", readText(temp.sub("dest/target/again.txt")));
  EXPECT_EQ(std::vector<std::string>{"target"}, listDir(temp.sub("dest")));
}

TEST_F(UtilFileTest, ReplaceFileSwapsANonEmptyDirectoryAcrossFileSystems) {
  OtherFileSystem other(temp);

  // Into the other file system and back out of it.
  struct Direction {
    std::string from;
    std::string destParent;
  };
  // Both directions run: into the other volume and back out of it.
  const Direction directions[] = {{temp.sub("here"), other.path() + "dest"},
                                  {other.path() + "there", temp.sub("dest")}};
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.from);
    makeTree(d.from, "new");
    ::symlink("new.txt", (d.from + "/link").c_str());
    makeTree(d.destParent + "/target", "old");
    const std::string target = d.destParent + "/target";
    EXPECT_TRUE(replaceFile(d.from, target));
    EXPECT_EQ((std::vector<std::string>{".hidden", "link", "new.txt", "sub"}), listDir(target));
    EXPECT_EQ(std::vector<std::string>{"deep-new.txt"}, listDir(target + "/sub"));
    EXPECT_TRUE(isLink(target + "/link"));
    EXPECT_FALSE(pathExists(d.from));
    EXPECT_EQ(std::vector<std::string>{"target"}, listDir(d.destParent));  // nothing left beside
  }
  // A file across, onto a file and onto nothing.
  writeText(temp.sub("f1"), "one");
  writeText(other.path() + "f1", "old");
  // Files also cross volumes, either replacing a file or landing in a new folder chain.
  EXPECT_TRUE(replaceFile(temp.sub("f1"), other.path() + "f1"));
  EXPECT_EQ("one", readText(other.path() + "f1"));
  writeText(temp.sub("f2"), "two");
  EXPECT_TRUE(replaceFile(temp.sub("f2"), other.path() + "new/f2"));
  EXPECT_EQ("two", readText(other.path() + "new/f2"));
  EXPECT_FALSE(pathExists(temp.sub("f1")));
  EXPECT_FALSE(pathExists(temp.sub("f2")));
  EXPECT_TRUE(errors.reports.empty());
}

TEST_F(UtilFileTest, ReplaceByCopyWorksOnOneFileSystemToo) {
  // The copy path, whatever mounts this machine allows.
  makeTree(temp.sub("new"), "new");
  makeTree(temp.sub("dest/target"), "old");
  // Called directly, the copy route must give the same result as a swap: the new tree in place,
  // the source gone, and nothing beside target.
  EXPECT_TRUE(_replaceFileByCopy(temp.sub("new"), temp.sub("dest/target")));
  EXPECT_EQ((std::vector<std::string>{".hidden", "new.txt", "sub"}),
            listDir(temp.sub("dest/target")));
  EXPECT_FALSE(pathExists(temp.sub("new")));
  EXPECT_EQ(std::vector<std::string>{"target"}, listDir(temp.sub("dest")));

  // A missing source is reported under replaceFile, and the target keeps its current tree.
  EXPECT_FALSE(_replaceFileByCopy(temp.sub("missing"), temp.sub("dest/target")));
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("replaceFile", errors.reports[0].operation);
  EXPECT_EQ("new", readText(temp.sub("dest/target/new.txt")));
  EXPECT_EQ(std::vector<std::string>{"target"}, listDir(temp.sub("dest")));
}

// ---------------------------------------------------------------------------
// The file-error handler

TEST(UtilFileErrorHandler, ReportsNeedANameAndAnErrorAndReachTheHandler) {
  ZibTest::LogCapture::instance().clear();
  int visits = 0;
  // With no handler installed, the visitor is never called.
  runHandlerOnFileError([&](const FileErrorHandler&) { ++visits; });
  EXPECT_EQ(0, visits);  // none installed

  FileErrors errors;
  // A null operation name or an error code of 0 is dropped, not reported.
  _onFileError(nullptr, 5, "x");
  _onFileError("op", 0, "x");
  EXPECT_TRUE(errors.reports.empty());
  _onFileError("op", 13, "Permission denied");
  ASSERT_EQ(1u, errors.reports.size());
  EXPECT_EQ("op", errors.reports[0].operation);
  EXPECT_EQ(13, errors.reports[0].code);
  EXPECT_EQ("Permission denied", errors.reports[0].text);
  const auto lines = ZibTest::LogCapture::instance().lines();
  // The log line has the form operation, " : ", code, a space, then the text.
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "op : 13 Permission denied"));

  // The visitor receives the installed handler, so calling it adds a report.
  runHandlerOnFileError([&](const FileErrorHandler& handler) {
    ++visits;
    handler("visited", 1, "t");
  });
  EXPECT_EQ(1, visits);
  EXPECT_EQ("visited", errors.reports.back().operation);
}
