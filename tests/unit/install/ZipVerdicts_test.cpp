// One package, one verdict: every package goes through the unpacker
// (PatchApply::unzip) and through the streaming install (CStreamingUnpack,
// fed as a growing file in pieces, then finish() and commit()), and both give
// the same code and, on success, the same tree (names, kinds, contents, modes,
// link targets, time stamps of files and links). The streaming install may
// decline a package it does not handle; the table says which. Packages: the
// ZIP fixtures made by real tools, the unzip fuzz corpus, and packages that
// python3 writes byte by byte (`kWriter` below) with one fault each.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "KeptEntries.h"
#include "PatchApply.h"
#include "StreamingUnpack.h"
#include "TestDirs.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

// Writes a package from `entries`, each made by f (file), d (folder) or l
// (link) with keyword overrides of what the local or central header says:
// lname, lcrc, lcsize, lusize, ltime (local), flag, method, trail (bytes after
// the compressed data), raw (the compressed bytes as given), offset_of
// (the central offset of another entry), offset_add (added to the central
// offset), local64 (sizes in a local ZIP64
// block). build() options: hidden (entries only in the file, before the
// listed ones), zip64 (a ZIP64 end record), cut (keep that many bytes).
constexpr const char* kWriter = R"PY(
import struct, sys, zlib
T, D = 0x4321, 0x5286
def f(name, data, **k): return dict(name=name, data=data, mode=0o100644, **k)
def d(name, **k): return dict(name=name, data=b'', mode=0o040755, method=0, **k)
def l(name, target, **k): return dict(name=name, data=target, mode=0o120777, method=0, **k)
def noise(n, seed):
    out = bytearray()
    while len(out) < n:
        seed = (seed * 1103515245 + 12345) & 0xffffffff
        out.append(seed >> 24)
    return bytes(out)
def locals_of(entries, out):
    placed = []
    for e in entries:
        name, data = e['name'].encode(), e['data']
        method, flag = e.get('method', 8), e.get('flag', 0)
        if 'raw' in e: comp = e['raw']
        elif method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            comp = c.compress(data) + c.flush()
        else: comp = data
        comp += e.get('trail', b'')
        crc = zlib.crc32(data) & 0xffffffff
        lcrc, lcs, lus = e.get('lcrc', crc), e.get('lcsize', len(comp)), e.get('lusize', len(data))
        extra = b''
        if e.get('local64'):
            extra = struct.pack('<HHQQ', 1, 16, lus, lcs)
            lcs = lus = 0xffffffff
        if flag & 8: lcrc = lcs = lus = 0
        lname = e.get('lname', name)
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flag, method, e.get('ltime', T), D,
                           lcrc, lcs, lus, len(lname), len(extra)) + lname + extra + comp
        if flag & 8: out += struct.pack('<IIII', 0x08074b50, crc, len(comp), len(data))
        placed.append((e, name, method, flag, crc, len(comp), len(data), offset))
    return placed
def build(entries, hidden=(), zip64=False, cut=None):
    out = bytearray()
    locals_of(hidden, out)
    placed = locals_of(entries, out)
    central = bytearray()
    for e, name, method, flag, crc, cs, us, offset in placed:
        if 'offset_of' in e: offset = placed[e['offset_of']][7]
        offset += e.get('offset_add', 0)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 20, 20, flag, method,
                               T, D, crc, cs, us, len(name), 0, 0, 0, 0, e['mode'] << 16,
                               offset) + name
    at, n = len(out), len(placed)
    out += central
    if zip64:
        record = len(out)
        out += struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, len(central), at)
        out += struct.pack('<IIQI', 0x07064b50, 0, record, 1)
        out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff,
                           0xffffffff, 0)
    else:
        out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, len(central), at, 0)
    if cut is not None: out = out[:cut]
    open(sys.argv[1], 'wb').write(bytes(out))
TREE = [f('a.txt', b'new a\n' * 3000), d('sub/'), f('sub/b.bin', noise(300000, 7), method=0),
        f('sub/c.txt', b'c' * 70000), l('link', b'sub/c.txt'), f('z.txt', b'last')]
)PY";

struct Outcome {
  RESULT_CODE code = SUCCESS;
  bool declined = false;
  size_t streamedEntries = 0;  // unpacked while the package was growing
  std::string tree;
};

// Kind, mode, time, link target and content of everything beneath `folder`,
// one line each, sorted.
void listTree(const std::string& folder, const std::string& relative,
              std::vector<std::string>& lines) {
  DIR* listing = ::opendir((folder + relative).c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = relative + name;
    struct stat st {};
    ASSERT_EQ(::lstat((folder + path).c_str(), &st), 0) << path;
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(st.st_mode));
    std::string line = path + " " + mode;
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(line);
      listTree(folder, path + "/", lines);
      continue;
    }
    line += " t" + std::to_string(static_cast<long long>(st.st_mtime));
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t size = ::readlink((folder + path).c_str(), target, sizeof(target));
      line += " -> " + std::string(target, size > 0 ? static_cast<size_t>(size) : 0);
    } else {
      line += " " + std::to_string(readText(folder + path).size()) +
              " bytes: " + readText(folder + path).substr(0, 32);
    }
    lines.push_back(line);
  }
}

std::string treeOf(const std::string& folder) {
  std::vector<std::string> lines;
  listTree(folder, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Whole contents are compared separately from the listing (which shows a
// prefix): a digest of every file's bytes.
std::string contentsOf(const std::string& folder) {
  return std::to_string(runShell("cd '" + folder +
                                 "' && find . -type f -exec md5sum {} + | sort > ../sums.txt")) +
         readText(folder + "../sums.txt");
}

class ZipVerdictsTest : public ::testing::Test {
 protected:
  Outcome unpacked(const std::string& package) {
    const std::string into = dir.sub("u" + std::to_string(++_runs) + "/tree/");
    Outcome outcome;
    outcome.code = PatchApply::unzip(_env, package, into);
    if (outcome.code == SUCCESS) outcome.tree = treeOf(into) + contentsOf(into);
    return outcome;
  }

  // The package handed to the streaming install as a download does: the
  // partial file grows in four pieces, each handed over to the walk.
  Outcome streamed(const std::string& package) {
    const std::string base = dir.sub("s" + std::to_string(++_runs) + "/");
    const std::string install = base + "tree/";
    const std::string partial = base + "full.zip.part";
    const std::string complete = base + "full.zip";
    const std::string bytes = readText(package);
    writeText(partial, "");
    EXPECT_EQ(runShell("mkdir -p '" + install + "'"), 0);
    Outcome outcome;
    {
      CStreamingUnpack stream(_env, partial, install, KeptEntries(), bytes.size());
      stream.begin(0);
      const size_t piece = bytes.size() / 4 + 1;
      for (size_t at = 0; at < bytes.size(); at += piece) {
        FILE* out = std::fopen(partial.c_str(), "ab");
        EXPECT_NE(out, nullptr);
        const std::string part = bytes.substr(at, piece);
        EXPECT_EQ(std::fwrite(part.data(), 1, part.size(), out), part.size());
        std::fclose(out);
        (void)stream.written(part.size());
        stream.handOver();
      }
      EXPECT_EQ(::rename(partial.c_str(), complete.c_str()), 0);
      outcome.code = stream.finish(complete, outcome.declined);
      outcome.streamedEntries = stream.streamedEntries();
      if (outcome.code == SUCCESS) outcome.code = stream.commit(nullptr);
    }
    if (outcome.code == SUCCESS) outcome.tree = treeOf(install) + contentsOf(install);
    return outcome;
  }

  // Both ways over `package`: the same code and tree, or a declined
  // streaming install when `mayDecline`. Returns unzip's code.
  RESULT_CODE expectOneVerdict(const std::string& package, bool mayDecline) {
    const Outcome u = unpacked(package);
    const Outcome s = streamed(package);
    if (s.declined) {
      EXPECT_TRUE(mayDecline) << "declined with " << toString(s.code);
    } else {
      EXPECT_EQ(toString(s.code), std::string(toString(u.code)));
      EXPECT_EQ(s.tree, u.tree);
    }
    return u.code;
  }

  std::string write(const std::string& label, const std::string& build) {
    const std::string script = dir.sub("writer.py");
    writeText(script, std::string(kWriter) + build + "\n");
    const std::string package = dir.sub(label + ".zip");
    EXPECT_EQ(runShell("python3 '" + script + "' '" + package + "'"), 0) << build;
    return package;
  }

  ScopedTempDir dir;
  const CUpdateEnvironment _env;  // no main process: the real volume, nothing cancels
  int _runs = 0;
};

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return files;
  while (struct dirent* entry = ::readdir(listing))
    if (entry->d_name[0] != '.') files.push_back(folder + entry->d_name);
  ::closedir(listing);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST_F(ZipVerdictsTest, WrittenPackagesGetOneVerdict) {
  struct Case {
    const char* label;
    const char* build;  // python: build(...) with the writer's helpers
    RESULT_CODE expected;
    bool declines;  // the streaming install leaves it to the whole-package unpack
  };
  const Case cases[] = {
      {"bytes after a deflate stream", "TREE[0]['trail'] = b'XYZ'; build(TREE)",
       FAIL_TO_READ_ZIP_ITEM, false},
      {"local name differs, same length", "TREE[3]['lname'] = b'sub/e.txt'; build(TREE)",
       FAIL_TO_OPEN_ZIP_ITEM, false},
      {"local size differs", "TREE[2]['lusize'] = 299999; build(TREE)", FAIL_TO_OPEN_ZIP_ITEM,
       false},
      {"local CRC differs", "TREE[5]['lcrc'] = 7; build(TREE)", FAIL_TO_OPEN_ZIP_ITEM, false},
      {"damaged deflate data", "TREE[3]['raw'] = b'\\xff' * 40; build(TREE)", FAIL_TO_READ_ZIP_ITEM,
       false},
      {"encrypted", "TREE[5]['flag'] = 1; build(TREE)", FAIL_TO_OPEN_ZIP_ITEM, false},
      {"method 99", "TREE[0]['method'] = 99; TREE[0]['raw'] = b'x'; build(TREE)",
       FAIL_TO_OPEN_ZIP_ITEM, false},
      {"no local header at an entry's offset", "TREE[5]['offset_add'] = 1; build(TREE)",
       FAIL_TO_OPEN_ZIP_ITEM, false},
      {"entries sharing bytes", "TREE[5]['offset_of'] = 0; build(TREE)", FAIL_TO_UNZIP, false},
      {"a name unzip refuses after streamed entries",
       "TREE.append(f('../up.txt', b'up')); build(TREE)", FAIL_TO_UNZIP, false},
      {"a link leaving the destination", "TREE[4]['data'] = b'../../x'; build(TREE)", FAIL_TO_UNZIP,
       false},
      {"truncated package", "build(TREE, cut=200000)", FAIL_TO_OPEN_ZIP_FILE, false},
      {"valid", "build(TREE)", SUCCESS, false},
      {"local time differs from the central one", "TREE[0]['ltime'] = 0x1111; build(TREE)", SUCCESS,
       false},
      {"data descriptor entries", "TREE[2]['flag'] = 8; TREE[3]['flag'] = 8; build(TREE)", SUCCESS,
       false},
      {"ZIP64 end record and local ZIP64 sizes",
       "TREE[3]['local64'] = True; build(TREE, zip64=True)", SUCCESS, false},
      {"an entry the central directory does not list",
       "build(TREE, hidden=[f('hidden.txt', b'hidden')])", SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = write("written" + std::to_string(&c - cases), c.build);
    const Outcome s = streamed(package);
    EXPECT_EQ(s.declined, c.declines);
    if (!c.declines) {
      EXPECT_EQ(toString(s.code), std::string(toString(c.expected)));
    }
    if (c.expected == SUCCESS && !c.declines) {
      EXPECT_GT(s.streamedEntries, 0u);
    }
    EXPECT_EQ(toString(expectOneVerdict(package, c.declines)), std::string(toString(c.expected)));
  }
}

// The packages real tools made and the fuzz corpus: the streaming install
// declines only packages with a name that is a link or file in one entry and
// a folder in another.
TEST_F(ZipVerdictsTest, FixturesAndFuzzCorpusGetOneVerdict) {
  std::vector<std::string> packages = filesIn(std::string(ZIB_TEST_FIXTURES) + "/zip/");
  const std::vector<std::string> corpus =
      filesIn(std::string(ZIB_TEST_FIXTURES) + "/../fuzz/corpus/unzip/");
  packages.insert(packages.end(), corpus.begin(), corpus.end());
  ASSERT_GE(packages.size(), 12u);
  for (const std::string& package : packages) {
    SCOPED_TRACE(package);
    const bool clash = package.find("clash") != std::string::npos ||
                       package.find("symlink_escape") != std::string::npos;
    (void)expectOneVerdict(package, clash);
  }
}
