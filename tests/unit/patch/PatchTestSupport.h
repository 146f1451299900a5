#pragma once
// Shared fixtures of the package application tests: a main process that
// records progress and can cancel itself at a chosen point, packages made by
// real tools, and a few file-system probes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "RecordCapture.h"
#include "TestDirs.h"
#include "TestHost.h"

namespace ZibTest {

// Progress values as the main process received them; cancels itself at the
// first value from `cancelAt` up to, not including, 1 (negative: never), so
// small entries finished in one step never trigger it.
class ProgressHost : public TestHost {
 public:
  void onUpdateProgress(float value) override {
    progress.push_back(value);
    if (cancelAt >= 0 && value >= cancelAt && value < 1.0f) setCancel();
  }
  std::vector<float> progress;
  float cancelAt = -1;
};

// Runs a shell line and fails the test when it does not exit with 0.
inline void mustRun(const std::string& commandLine) {
  ASSERT_EQ(0, runShell(commandLine)) << commandLine;
}

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Writes `body` after a prologue that defines
//   add(zf, name, data=b'', system=3, mode=None, attr=0, date=DATE, method=DEFLATED)
// (mode: a Unix mode placed in the upper 16 bits; attr: the low bits) and runs
// it with python3; `zf` is a ZipFile open for writing at `package` (`path`).
// rewrite(change) edits the closed archive's bytes in place; central_offsets(data)
// lists the offsets of its central directory headers; resize(data, i, delta)
// changes the uncompressed size that both headers of entry i claim;
// zip64_offsets(data, block_bytes=8) moves every local header offset into a
// ZIP64 block as a package over 4 GiB has it (a shorter block with fewer bytes).
// `post` runs after the archive is closed (to patch its bytes: `path`).
inline void makeZipWithPython(const ScopedTempDir& dir, const std::string& package,
                              const std::string& body, const std::string& post = "") {
  const std::string script = dir.sub("make_zip.py");
  writeText(script,
            "import struct, sys, zipfile\n"
            "DATE = (2023, 5, 6, 7, 8, 10)\n"
            "def add(zf, name, data=b'', system=3, mode=None, attr=0, date=DATE,\n"
            "        method=zipfile.ZIP_DEFLATED):\n"
            "    zi = zipfile.ZipInfo(name, date_time=date)\n"
            "    zi.create_system = system\n"
            "    zi.external_attr = ((mode or 0) << 16) | attr\n"
            "    zi.compress_type = method\n"
            "    zf.writestr(zi, data)\n"
            "def rewrite(change):\n"
            "    data = bytearray(open(path, 'rb').read())\n"
            "    change(data)\n"
            "    open(path, 'wb').write(bytes(data))\n"
            "def central_offsets(data):\n"
            "    found, i = [], data.find(b'PK\\x01\\x02')\n"
            "    while i >= 0:\n"
            "        found.append(i)\n"
            "        i = data.find(b'PK\\x01\\x02', i + 4)\n"
            "    return found\n"
            "def resize(data, index, delta):\n"
            "    c = central_offsets(data)[index]\n"
            "    size, = struct.unpack('<I', data[c + 24:c + 28])\n"
            "    local, = struct.unpack('<I', data[c + 42:c + 46])\n"
            "    data[c + 24:c + 28] = struct.pack('<I', size + delta)\n"
            "    data[local + 22:local + 26] = struct.pack('<I', size + delta)\n"
            "def zip64_offsets(data, block_bytes=8):\n"
            "    eocd = data.rfind(b'PK\\x05\\x06')\n"
            "    start, = struct.unpack('<I', data[eocd + 16:eocd + 20])\n"
            "    out, i = bytearray(), start\n"
            "    while data[i:i + 4] == b'PK\\x01\\x02':\n"
            "        n, e, c = struct.unpack('<HHH', data[i + 28:i + 34])\n"
            "        head = bytearray(data[i:i + 46])\n"
            "        local, = struct.unpack('<I', head[42:46])\n"
            "        block = struct.pack('<Q', local)[:block_bytes]\n"
            "        extra = data[i + 46 + n:i + 46 + n + e] + struct.pack('<HH', 1, len(block)) + "
            "block\n"
            "        head[30:32] = struct.pack('<H', len(extra))\n"
            "        head[42:46] = b'\\xff\\xff\\xff\\xff'\n"
            "        out += head + data[i + 46:i + 46 + n] + extra + data[i + 46 + n + e:i + 46 + "
            "n + e + c]\n"
            "        i += 46 + n + e + c\n"
            "    tail = bytearray(data[eocd:])\n"
            "    tail[12:16] = struct.pack('<I', len(out))\n"
            "    data[start:] = out + tail\n"
            "path = sys.argv[1]\n"
            "with zipfile.ZipFile(path, 'w') as zf:\n" +
                body + "\n" + post + "\n");
  mustRun("python3 " + shellQuote(script) + " " + shellQuote(package));
}

struct FileStat {
  bool exists = false;
  bool isLink = false;
  bool isDir = false;
  bool isFile = false;
  unsigned mode = 0;  // permission bits incl. setuid/setgid/sticky
  int64_t mtime = 0;
};

inline FileStat statNoFollow(const std::string& path) {
  FileStat result;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return result;
  result.exists = true;
  result.isLink = S_ISLNK(st.st_mode);
  result.isDir = S_ISDIR(st.st_mode);
  result.isFile = S_ISREG(st.st_mode);
  result.mode = st.st_mode & 07777;
  result.mtime = st.st_mtime;
  return result;
}

inline std::string readLink(const std::string& path) {
  char buffer[4096];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof(buffer));
  return length < 0 ? std::string("(not a link)") : std::string(buffer, length);
}

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Every path beneath `root` (relative, folders with a trailing slash), sorted.
inline std::vector<std::string> listTree(const std::string& root, const std::string& prefix = "") {
  std::vector<std::string> all;
  for (const std::string& name : listDir(root + prefix)) {
    const std::string relative = prefix + name;
    if (statNoFollow(root + relative).isDir) {
      all.push_back(relative + "/");
      for (const std::string& inner : listTree(root, relative + "/")) all.push_back(inner);
    } else {
      all.push_back(relative);
    }
  }
  return all;
}

// The integer payload entry "l@<name>" of a captured record, or INT64_MIN.
inline int64_t recordInt(const CapturedRecord& record, const std::string& name) {
  rapidjson::Document doc;
  doc.Parse(record.json.c_str());
  const std::string key = "l@" + name;
  if (!doc.IsObject() || !doc.HasMember("~") || !doc["~"].HasMember(key.c_str())) return INT64_MIN;
  const rapidjson::Value& value = doc["~"][key.c_str()];
  return value.IsInt64() ? value.GetInt64() : INT64_MIN;
}

// Seconds since 1970 of a local calendar time in the current TZ.
inline int64_t localStamp(int year, int month, int day, int hour, int minute, int second) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

// Sets TZ for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = ::getenv("TZ");
    _had = old != nullptr;
    if (_had) _old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (_had)
      ::setenv("TZ", _old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool _had = false;
  std::string _old;
};

}  // namespace ZibTest
