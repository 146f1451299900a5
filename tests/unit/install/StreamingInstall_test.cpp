// Full packages unpacked while they download: the installed tree is the one
// unzip makes from the complete file, whatever the server sends, a broken
// transfer is continued, and a process killed (SIGKILL, in a child) while the
// staged entries move is completed by the next start. Packages are made by
// Info-ZIP zip and python3's zipfile; the CDN is nginx or the in-process
// test server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ComponentUpdate.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "MainProcess.h"
#include "Nginx.h"
#include "PatchApply.h"
#include "PathResolver.h"
#include "StreamingUnpack.h"
#include "TestBundle.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "ZipStaging.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

// Pseudo-random bytes that do not compress.
std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return bytes;
}

// Type, mode, size, link target, content digest and time of every entry
// beneath `folder` but the kept ones and the version record, one line each,
// sorted. Folders go without their time: those the package does not list are
// made when the first entry inside arrives.
std::string treeOf(const std::string& folder, const std::string& scratch) {
  const std::string out = scratch + "/tree.txt";
  const std::string skip =
      " -mindepth 1 -not -path './KD.Storage*' -not -path './windows*' "
      "-not -name app_game_version.json ";
  EXPECT_EQ(runShell("mkdir -p '" + scratch + "' && cd '" + folder + "' && { find ." + skip +
                     "-type d -printf '%y %m %p\\n'; find ." + skip +
                     "-not -type d -printf '%y %m %s %l %TY%Tm%Td%TH%TM%TS %p ' "
                     "-exec sh -c 'if [ -f \"$1\" ] && [ ! -L \"$1\" ]; then md5sum < \"$1\"; "
                     "else echo -; fi' _ {} \\; ; } | sort > '" +
                     out + "'"),
            0);
  return readText(out);
}

int streamedCountInLog() {
  int count = -1;
  for (const std::string& line : LogCapture::instance().lines()) {
    const std::string prefix = "streaming install: ";
    if (line.compare(0, prefix.size(), prefix) == 0 &&
        line.find("entries unpacked during the download") != std::string::npos)
      count = std::stoi(line.substr(prefix.size()));
  }
  return count;
}

class StreamingInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)LogCapture::instance();
    LogCapture::instance().clear();
    game = PathResolver::app_game_path();
    writeText(game + "old.txt", "old");
    writeText(game + "KD.Storage/save.dat", "progress");
    writeText(game + "windows/layout.cfg", "mine");
  }
  void TearDown() override {
    _setStagingStepHook(nullptr);
    host.cancelAll();
    CUpdateInfoLoader::clearInstances();
  }

  // The CDN of the in-process server: the manifest and `package` as
  // app_game 2.0, the package sent `piece` bytes at a time, the connection
  // dropped after `dropAfter` bytes when not 0.
  void serve(HttpTestServer& server, const std::string& package, size_t dropAfter = 0,
             size_t announced = 0) {
    // every package is a new version: the record of the previous one stays
    const std::string version = std::to_string(++_version) + ".0";
    server.server().Get(
        "/cdn/app_game/manifest.json", [size = announced > 0 ? announced : package.size(), version](
                                           const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"update":{"name":"app_game","version":")" + version +
                              R"(",)"
                              R"("path":"{{currentPath}}/{{version}}","full":{"file":"full.zip",)"
                              R"("size":)" +
                              std::to_string(size) + R"(,"type":"zip"}}})",
                          "application/json");
        });
    server.serveUnannounced("/cdn/app_game/" + version + "/full.zip", package, 64 * 1024,
                            dropAfter);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(URLConfig::load(R"({"urls":{"vesko":")" + server.url("/api") + R"(","cdn":")" +
                                server.url("/cdn") +
                                R"("},"updates":{"app_game":"/app_game/manifest.json"}})"));
  }
  RESULT_CODE update() {
    CUpdateInfoLoader::getInstance(UPDATE::APP_GAME).start(ZibTest::updateEnv());
    return _runUpdate(ZibTest::updateEnv(), UPDATE::APP_GAME);
  }
  // What unzip makes of `package` in a fresh folder, with the kept entries.
  std::string expectedTree(const std::string& package) {
    const std::string reference = work.sub("reference/");
    EXPECT_EQ(PatchApply::unzip(ZibTest::updateEnv(), package, reference), SUCCESS);
    writeText(reference + "KD.Storage/save.dat", "progress");
    writeText(reference + "windows/layout.cfg", "mine");
    return treeOf(reference, work.sub("scratch-ref"));
  }
  void expectKeptAndNoStaging() {
    EXPECT_EQ(readText(game + "KD.Storage/save.dat"), "progress");
    EXPECT_EQ(readText(game + "windows/layout.cfg"), "mine");
    EXPECT_FALSE(pathExists(stagingFolderOf(game)));
    EXPECT_FALSE(pathExists(stagingJournalOf(game)));
  }

  TestBundle bundle;
  TestHost host;
  ScopedTempDir work;
  std::string game;
  int _version = 1;
};

}  // namespace

TEST_F(StreamingInstallTest, StreamedInstallGivesTheTreeUnzipGives) {
  struct Case {
    const char* label;
    const char* zip;  // shell, run in the package's folder; writes $OUT
    bool streams;     // entries are unpacked while the package downloads
  };
  const Case cases[] = {
      {"deflated, folders, modes, link", "zip -qry --symlinks \"$OUT\" .", true},
      {"stored", "zip -0 -qry --symlinks \"$OUT\" .", true},
      // python's zipfile writing to a pipe puts the sizes in data
      // descriptors: nothing can be streamed, everything is unpacked once the
      // download completes
      {"data descriptors",
       "python3 -c \"import os, sys, zipfile\n"
       "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n"
       "for r, ds, fs in sorted(os.walk('.')):\n"
       "    for f in sorted(fs): z.write(os.path.join(r, f), os.path.join(r, f)[2:])\n"
       "z.close()\" | cat > \"$OUT\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = work.sub(std::string("src-") + c.label + "/");
    writeText(src + "big.bin", noise(3 << 20, 11));
    writeText(src + "text/readme.txt", std::string(200000, 'r'));
    writeText(src + "text/empty.txt", "");
    writeText(src + "bin/tool", "#!/bin/sh\necho hi\n");
    writeText(src + "ro/inside.txt", "inside");
    writeText(src + "last.bin", noise(1 << 20, 12));
    ASSERT_EQ(runShell("cd '" + src + "' && chmod 755 bin/tool && ln -s text/readme.txt link &&" +
                       " touch -d '2020-02-03 04:05:06' text/readme.txt && chmod 555 ro"),
              0);
    const std::string package = work.sub(std::string("pkg-") + c.label + ".zip");
    ASSERT_EQ(runShell("cd '" + src + "' && OUT='" + package + "' && " + c.zip), 0);
    ASSERT_EQ(runShell("chmod 755 '" + src + "ro'"), 0);
    const std::string expected = expectedTree(package);
    (void)runShell("chmod -R u+w '" + work.sub("reference/") + "'; rm -rf '" +
                   work.sub("reference/") + "'");
    writeText(game + "old.txt", "old");

    HttpTestServer server;
    serve(server, readText(package));
    LogCapture::instance().clear();
    EXPECT_EQ(update(), SUCCESS);
    EXPECT_EQ(treeOf(game, work.sub("scratch")), expected);
    expectKeptAndNoStaging();
    const int streamed = streamedCountInLog();
    if (c.streams) {
      EXPECT_GT(streamed, 0);
    } else {
      EXPECT_EQ(streamed, 0);
    }
    CUpdateInfoLoader::clearInstances();
    (void)runShell("chmod -R u+w '" + game + "'");
  }
}

// python3: the package `pkg` rewritten so that its bytes lie.
TEST_F(StreamingInstallTest, LyingPackagesEndAsTheyDidWithoutStreaming) {
  struct Case {
    const char* label;
    const char* python;  // edits bytearray `b`, the package; `zlib` imported
    RESULT_CODE expected;
    const char* landed;  // a file that must exist afterwards ("" none)
    const char* absent;  // a file that must not
  };
  const Case cases[] = {
      // the local header names another file than the central directory, with
      // a name of the same length: refused, whichever name would be written
      {"local name differs", "i = b.find(b'PK\\x03\\x04'); b[i+30:i+31] = b'e'",
       FAIL_TO_OPEN_ZIP_ITEM, "", "e.txt"},
      // local data and CRC of other, consistent bytes: refused as unzip refuses it
      {"local data differs",
       "i = b.find(b'PK\\x03\\x04'); n = int.from_bytes(b[i+26:i+28], 'little'); "
       "d = i + 30 + n; b[d:d+4] = b'EVIL'; "
       "b[i+14:i+18] = (zlib.crc32(bytes(b[d:d+4096])) & 0xffffffff).to_bytes(4, 'little')",
       FAIL_TO_OPEN_ZIP_ITEM, "", "a.txt"},
      // a hidden local entry before the listed ones
      {"extra local entry", "", FAIL_TO_UNZIP, "", "hidden.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = work.sub(std::string("lie-") + c.label + ".zip");
    const std::string script = work.sub("lie.py");
    writeText(script, std::string("import sys, zipfile, zlib\n"
                                  "p = sys.argv[1]\n"
                                  "with zipfile.ZipFile(p, 'w', zipfile.ZIP_STORED) as z:\n"
                                  "    z.writestr('a.txt', b'GOOD' + bytes(4092))\n"
                                  "    z.writestr('b.txt', b'second')\n"
                                  "b = bytearray(open(p, 'rb').read())\n") +
                          c.python + "\nopen(p, 'wb').write(bytes(b))\n");
    ASSERT_EQ(runShell("python3 '" + script + "' '" + package + "'"), 0);
    if (std::string(c.label) == "extra local entry") {
      // a local entry nobody lists, glued in front: every listed offset is off
      const std::string hidden = work.sub("hidden.zip");
      writeText(script,
                "import sys, zipfile\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    z.writestr('hidden.txt', b'hidden')\n"
                "b = open(sys.argv[1], 'rb').read()\n"
                "local = b[:b.find(b'PK\\x01\\x02')]\n"
                "open(sys.argv[2], 'wb').write(local + open(sys.argv[2], 'rb').read())\n");
      ASSERT_EQ(runShell("python3 '" + script + "' '" + hidden + "' '" + package + "'"), 0);
    }
    writeText(game + "old.txt", "old");
    HttpTestServer server;
    serve(server, readText(package));
    const RESULT_CODE r = update();
    if (c.expected == FAIL_TO_UNZIP) {
      EXPECT_NE(r, SUCCESS);
    } else {
      EXPECT_EQ(r, c.expected) << toString(r);
    }
    if (c.landed[0] != '\0') {
      EXPECT_EQ(readText(game + c.landed).substr(0, 4), "GOOD");
    }
    EXPECT_FALSE(pathExists(game + c.absent));
    expectKeptAndNoStaging();
    CUpdateInfoLoader::clearInstances();
  }
}

TEST_F(StreamingInstallTest, BrokenTransferIsContinuedAndStreamedFromThePartialFile) {
  const std::string src = work.sub("src/");
  for (int i = 0; i < 6; ++i)
    writeText(src + "data/part" + std::to_string(i) + ".bin", noise(600000, 20 + i));
  const std::string package = work.sub("full.zip");
  ASSERT_EQ(runShell("cd '" + src + "' && zip -qr '" + package + "' ."), 0);
  const std::string expected = expectedTree(package);
  const std::string bytes = readText(package);
  ASSERT_GT(bytes.size(), 3000000u);

  HttpTestServer server;
  serve(server, bytes, 2500000);  // every connection breaks after 2.5 MB
  EXPECT_EQ(update(), SUCCESS);
  EXPECT_EQ(treeOf(game, work.sub("scratch")), expected);
  EXPECT_FALSE(pathExists(game + "old.txt"));
  expectKeptAndNoStaging();
  std::vector<std::string> ranges;
  for (const HttpTestServer::Request& r : server.requests())
    if (r.path == "/cdn/app_game/2.0/full.zip") ranges.push_back(r.header("Range"));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1].compare(0, 6, "bytes="), 0);
  EXPECT_NE(ranges[1], "bytes=0-");
  // the second attempt walked the partial file again from its first byte
  EXPECT_GT(streamedCountInLog(), 0);
}

TEST_F(StreamingInstallTest, TruncatedDownloadLeavesTheInstalledGame) {
  const std::string src = work.sub("src/");
  writeText(src + "a.bin", noise(2 << 20, 3));
  writeText(src + "b.bin", noise(2 << 20, 4));
  const std::string package = work.sub("full.zip");
  ASSERT_EQ(runShell("cd '" + src + "' && zip -qr '" + package + "' ."), 0);
  const std::string bytes = readText(package);

  // the manifest gives the package's size; the server ends it after 3 MB, every time
  HttpTestServer server;
  serve(server, bytes.substr(0, 3000000), 0, bytes.size());
  const RESULT_CODE r = update();
  EXPECT_NE(r, SUCCESS);
  EXPECT_EQ(readText(game + "old.txt"), "old");
  EXPECT_FALSE(pathExists(game + "a.bin"));
  expectKeptAndNoStaging();
}

// A damaged full package, streamed or not, never costs the installed game:
// it is refused with the unpacker's code and the install folder keeps every
// byte. python3 writes the package (`a.txt`, `data/b.bin`, `z.txt`) and edits
// it as bytearray `b`; `local(n)` and `central(n)` give the offset of the
// n-th local and central header.
TEST_F(StreamingInstallTest, DamagedFullPackageLeavesTheInstalledGameAsItWas) {
  struct Case {
    const char* label;
    const char* python;
    RESULT_CODE expected;
  };
  const Case cases[] = {
      {"CRC in the local header", "b[local(1)+14] ^= 0xFF", FAIL_TO_OPEN_ZIP_ITEM},
      {"CRC in the central header", "b[central(1)+16] ^= 0xFF", FAIL_TO_OPEN_ZIP_ITEM},
      {"CRC in both headers", "b[local(1)+14] ^= 0xFF; b[central(1)+16] ^= 0xFF",
       FAIL_TO_READ_ZIP_ITEM},
      {"name differs, same length", "b[local(2)+30] = ord('y')", FAIL_TO_OPEN_ZIP_ITEM},
      {"method 99", "b[local(1)+8] = 99; b[central(1)+10] = 99", FAIL_TO_OPEN_ZIP_ITEM},
      {"encrypted", "b[local(1)+6] |= 1; b[central(1)+8] |= 1", FAIL_TO_OPEN_ZIP_ITEM},
      // 8 MiB of zeros that declare 4096 bytes in both headers
      {"deflate bomb",
       "b[local(1)+22:local(1)+26] = (4096).to_bytes(4, 'little'); "
       "b[central(1)+24:central(1)+28] = (4096).to_bytes(4, 'little')",
       FAIL_TO_READ_ZIP_ITEM},
  };
  const std::string script = work.sub("damage.py");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = work.sub(std::string("damaged-") + c.label + ".zip");
    writeText(script, std::string("import sys, zipfile\n"
                                  "p = sys.argv[1]\n"
                                  "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                  "    z.writestr('a.txt', b'new a' * 1000)\n"
                                  "    z.writestr('data/b.bin', bytes(8 << 20))\n"
                                  "    z.writestr('z.txt', b'new z')\n"
                                  "b = bytearray(open(p, 'rb').read())\n"
                                  "def nth(sig, n):\n"
                                  "    i = -1\n"
                                  "    for _ in range(n + 1): i = b.find(sig, i + 1)\n"
                                  "    return i\n"
                                  "local = lambda n: nth(b'PK\\x03\\x04', n)\n"
                                  "central = lambda n: nth(b'PK\\x01\\x02', n)\n") +
                          c.python + "\nopen(p, 'wb').write(bytes(b))\n");
    ASSERT_EQ(runShell("python3 '" + script + "' '" + package + "'"), 0);
    writeText(game + "old.txt", "old");
    writeText(game + "data/b.bin", "old b");
    const std::string before = treeOf(game, work.sub("scratch-before"));
    HttpTestServer server;
    serve(server, readText(package));
    const RESULT_CODE r = update();
    EXPECT_EQ(r, c.expected) << toString(r);
    EXPECT_EQ(treeOf(game, work.sub("scratch-after")), before);
    expectKeptAndNoStaging();
    CUpdateInfoLoader::clearInstances();
  }
}

// A package with a ZIP64 end record (its count, size and offset of the
// central directory held there, the classic end record's fields at their
// markers) streams like any other and is not unpacked a second time.
TEST_F(StreamingInstallTest, Zip64EndRecordIsReadByTheStreamingInstall) {
  const std::string package = work.sub("zip64-end.zip");
  const std::string script = work.sub("zip64.py");
  writeText(script,
            "import struct, sys, zipfile\n"
            "p = sys.argv[1]\n"
            "with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for i in range(40): z.writestr('data/f%02d.txt' % i, b'file %d\\n' % i * 50)\n"
            "b = open(p, 'rb').read()\n"
            "e = b.rfind(b'PK\\x05\\x06')\n"
            "count, size, offset = struct.unpack('<HII', b[e+10:e+20])\n"
            "rec = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, size, "
            "offset)\n"
            "loc = struct.pack('<IIQI', 0x07064b50, 0, e, 1)\n"
            "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, "
            "0xFFFFFFFF, 0)\n"
            "open(p, 'wb').write(b[:e] + rec + loc + end)\n");
  ASSERT_EQ(runShell("python3 '" + script + "' '" + package + "'"), 0);
  ASSERT_EQ(runShell("unzip -tq '" + package + "' >/dev/null"), 0);
  const std::string expected = expectedTree(package);
  HttpTestServer server;
  serve(server, readText(package));
  EXPECT_EQ(update(), SUCCESS);
  EXPECT_EQ(treeOf(game, work.sub("scratch")), expected);
  expectKeptAndNoStaging();
  EXPECT_EQ(streamedCountInLog(), 40);
  for (const std::string& line : LogCapture::instance().lines()) {
    EXPECT_EQ(line.find("not used"), std::string::npos) << line;
    EXPECT_EQ(line.find("into the staging folder"), std::string::npos) << line;
  }
}

namespace {

// Builds the staging folder of `package` for `game` and moves it into place
// in a child process that kills itself at the `count`th `step` ("staged",
// "move", or "clean": in the install-folder cleaning before the moves). The
// staging folder is filled by the streaming install, or (`unpacked`) by
// unpacking the complete package as when the streaming install was refused.
void installAndDieAt(const std::string& package, const std::string& game, const std::string& step,
                     int count, bool unpacked) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int seen = 0;
    _setStagingStepHook([&](const char* name) {
      if (step == name && ++seen == count) ::raise(SIGKILL);
    });
    const auto clean = [&] {
      if (step == "clean") ::raise(SIGKILL);
      (void)runShell("rm -rf '" + game + "old.txt' '" + game + "data'");
    };
    if (unpacked) {
      (void)applyFullZipStaged(ZibTest::updateEnv(), package, game, keptEntriesOf(UPDATE::APP_GAME),
                               clean);
      ::_exit(0);
    }
    CStreamingUnpack stream(ZibTest::updateEnv(), package + ".part", game,
                            keptEntriesOf(UPDATE::APP_GAME), 0);
    bool declined = false;
    if (stream.finish(package, declined) != SUCCESS) ::_exit(3);
    (void)stream.commit(clean);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

}  // namespace

TEST_F(StreamingInstallTest, KilledWhileMovingIsCompletedOrUndoneAtTheNextStart) {
  struct Case {
    const char* step;
    int count;
    bool completed;  // the next start finishes the move (else the old game stays)
  };
  const Case cases[] = {
      {"staged", 1, false}, {"clean", 1, true}, {"move", 1, true}, {"move", 3, true}};
  const std::string src = work.sub("src/");
  writeText(src + "a.txt", "new a");
  writeText(src + "data/b.txt", "new b");
  writeText(src + "data/deep/c.txt", "new c");
  writeText(src + "z.txt", "new z");
  const std::string package = work.sub("full.zip");
  ASSERT_EQ(runShell("cd '" + src + "' && zip -qr '" + package + "' ."), 0);
  for (const bool unpacked : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.count) +
                   (unpacked ? " unpacked" : " streamed"));
      (void)runShell("rm -rf '" + game + "a.txt' '" + game + "data' '" + game + "z.txt'");
      writeText(game + "old.txt", "old");
      installAndDieAt(package, game, c.step, c.count, unpacked);
      restoreInterruptedUpdate();
      if (c.completed) {
        EXPECT_EQ(readText(game + "a.txt"), "new a");
        EXPECT_EQ(readText(game + "data/b.txt"), "new b");
        EXPECT_EQ(readText(game + "data/deep/c.txt"), "new c");
        EXPECT_EQ(readText(game + "z.txt"), "new z");
      } else {
        EXPECT_EQ(readText(game + "old.txt"), "old");
        EXPECT_FALSE(pathExists(game + "a.txt"));
      }
      expectKeptAndNoStaging();
    }
}
