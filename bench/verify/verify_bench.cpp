// The install check on a tree of many files:
//   load    what an up-to-date start adds first: the kept index loaded
//           (loadKeptIndex: its compact form, written beside it at save time)
//   json    the same from the kept JSON alone (readSmallFile + parseFileIndex),
//           what a start costs when the compact form is missing or stale
//   quick   then quickCheck (one lstat per entry)
//   kept    the start-up check as a start takes it: quickCheckKept, the
//           entries stat'ed straight from the compact form (no FileIndex);
//           compare with load + quick
//   cold    kept, and load + quick, each in a fresh process (this program
//           run again): the heap's first pages cost page faults there, as in
//           a start
//   verify  verifyInstall (sizes, then every file's SHA-256 on the usable
//           cores, then the unexpected entries)
//   xargs   find DIR -type f | xargs -P$(nproc) sha256sum >/dev/null
// Runs alternate verify and xargs (warm page cache for both: one untimed pass
// of each first). Prints every run, then medians and spread.
//   bench_verify [files=50000] [runs=7] [big files of 64 MiB=4] [folder]
//   bench_verify --cold kept|index RECORD ROOT   (one cold check; prints ms)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CompactIndex.h"
#include "FileIndex.h"
#include "UsableCores.h"
#include "Verify.h"
#include "util/Util_File.h"
#include "util/Util_Sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

double _seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void _add(Launcher::FileIndex& index, const std::string& root, const std::string& path,
          const std::string& bytes) {
  const std::string full = root + path;
  FILE* f = std::fopen(full.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", full.c_str());
    std::exit(1);
  }
  std::fclose(f);
  Launcher::IndexedFile file;
  file.path = path;
  file.mode = 0644;
  file.size = bytes.size();
  file.sha256 = _Util::toHex(_Util::sha256(bytes.data(), bytes.size()));
  file.localHeaderOffset = 0;
  file.compressedSize = 0;
  file.method = 8;
  index.files.push_back(file);
}

// `files` small files (1 to 8 KiB, in folders of 200) and `big` files of 64
// MiB, random bytes.
Launcher::FileIndex _makeTree(const std::string& root, size_t files, size_t big) {
  Launcher::FileIndex index;
  index.component = "app_game";
  index.version = "1.0";
  index.packageFile = "app_game-1.0.zip";
  index.packageSize = 1ull << 40;
  std::mt19937_64 random(42);
  std::string bytes;
  auto fill = [&](size_t size) {
    bytes.resize(size);
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t v = random();
      std::memcpy(&bytes[i], &v, std::min<size_t>(8, size - i));
    }
  };
  for (size_t i = 0; i < files; ++i) {
    const std::string folder = "data/d" + std::to_string(i / 200) + "/";
    if (i % 200 == 0 && _Util::makeDirectories(root + folder) != 0) std::exit(1);
    fill(1024 + random() % (7 * 1024));
    _add(index, root, folder + "f" + std::to_string(i) + ".bin", bytes);
  }
  if (big > 0 && _Util::makeDirectories(root + "big") != 0) std::exit(1);
  for (size_t i = 0; i < big; ++i) {
    fill(64u << 20);
    _add(index, root, "big/b" + std::to_string(i) + ".pak", bytes);
  }
  return index;
}

struct Spread {
  double median, low, high;
};

// One start-up check in this fresh process: straight from the compact form
// (`kept`) or loadKeptIndex + quickCheck (`index`). Prints its ms.
int _coldCheck(const std::string& how, const std::string& record, const std::string& root) {
  const Clock::time_point start = Clock::now();
  std::vector<std::string> damaged;
  if (how == "kept") {
    std::string version;
    if (!Launcher::quickCheckKept(record, root, version, damaged)) return 1;
  } else {
    Launcher::FileIndex index;
    if (Launcher::loadKeptIndex(record, index) != Launcher::SUCCESS) return 1;
    damaged = Launcher::quickCheck(index, root);
  }
  if (!damaged.empty()) return 1;
  std::printf("%.3f\n", _seconds(start) * 1e3);
  return 0;
}

// The ms of one cold check in a child run of this program; < 0 on failure.
double _runCold(const char* self, const std::string& how, const std::string& record,
                const std::string& root) {
  const std::string command =
      std::string(self) + " --cold " + how + " '" + record + "' '" + root + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(child, "%lf", &ms) != 1) ms = -1;
  return ::pclose(child) == 0 ? ms : -1;
}

Spread _spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--cold") == 0)
    return _coldCheck(argv[2], argv[3], argv[4]);
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const size_t runs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 7;
  const size_t big = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  const std::string base = argc > 4 ? argv[4] : "/tmp";
  const std::string root = base + "/zib-bench-verify-" + std::to_string(::getpid()) + "/";
  if (_Util::makeDirectories(root) != 0) return 1;
  // the tree goes on every way out of main
  struct Cleanup {
    const std::string& root;
    ~Cleanup() { (void)_Util::removeTree(root); }
  } cleanup{root};
  const Launcher::FileIndex made = _makeTree(root, files, big);
  const std::string record = root + "app_game_version.json";
  if (Launcher::saveKeptIndex(record, made) != Launcher::SUCCESS) return 1;
  const Launcher::KeptEntries kept = {"app_game_version.json", "app_game_version.json.index.json",
                                      "app_game_version.json.index.bin"};
  const std::string xargs = "find " + root + " -type f | xargs -P$(nproc) sha256sum >/dev/null";
  std::printf("tree: %zu small files, %zu of 64 MiB; usable cores %zu, nproc %u\n", files, big,
              Launcher::usableCoreCount(), std::thread::hardware_concurrency());

  // untimed passes: the page cache holds the tree for both tools
  const Launcher::InstallDamage first = Launcher::verifyInstall(made, root, kept);
  if (!first.clean()) {
    std::fprintf(stderr,
                 "the fresh tree does not verify: %zu missing, %zu changed, %zu unexpected%s%s\n",
                 first.missing.size(), first.changed.size(), first.unexpected.size(),
                 first.unexpected.empty() ? "" : ", e.g. ",
                 first.unexpected.empty() ? "" : first.unexpected[0].c_str());
    return 1;
  }
  if (std::system(xargs.c_str()) != 0) return 1;
  std::vector<double> quick, load, json, verify, tool, keptCheck, coldKept, coldIndex;
  for (size_t run = 0; run < runs; ++run) {
    coldKept.push_back(_runCold(argv[0], "kept", record, root));
    coldIndex.push_back(_runCold(argv[0], "index", record, root));
    if (coldKept.back() < 0 || coldIndex.back() < 0) return 1;
    Clock::time_point start = Clock::now();
    std::string keptVersion;
    std::vector<std::string> damaged;
    if (!Launcher::quickCheckKept(record, root, keptVersion, damaged) || !damaged.empty()) return 1;
    keptCheck.push_back(_seconds(start));
    start = Clock::now();
    Launcher::FileIndex index;
    if (Launcher::loadKeptIndex(record, index) != Launcher::SUCCESS) return 1;
    load.push_back(_seconds(start));
    start = Clock::now();
    std::string text;
    Launcher::FileIndex fromJson;
    if (_Util::readSmallFile(Launcher::keptIndexPath(record), text, Launcher::kMaxFileIndexBytes) !=
            0 ||
        Launcher::parseFileIndex(text, fromJson) != Launcher::SUCCESS ||
        fromJson.files.size() != index.files.size())
      return 1;
    json.push_back(_seconds(start));
    const Clock::time_point checkStart = Clock::now();
    if (!Launcher::quickCheck(index, root).empty()) return 1;
    quick.push_back(_seconds(checkStart));
    const bool xargsFirst = run % 2 == 1;
    if (xargsFirst) {
      start = Clock::now();
      if (std::system(xargs.c_str()) != 0) return 1;
      tool.push_back(_seconds(start));
    }
    start = Clock::now();
    if (!Launcher::verifyInstall(index, root, kept).clean()) return 1;
    verify.push_back(_seconds(start));
    if (!xargsFirst) {
      start = Clock::now();
      if (std::system(xargs.c_str()) != 0) return 1;
      tool.push_back(_seconds(start));
    }
    std::printf(
        "run %zu: cold kept check %.1f ms, cold load + quick check %.1f ms; kept check %.1f ms, "
        "load %.1f ms (from the JSON %.1f ms), quick check %.1f ms, "
        "verify %.3f s, xargs sha256sum %.3f s\n",
        run + 1, coldKept.back(), coldIndex.back(), keptCheck.back() * 1e3, load.back() * 1e3,
        json.back() * 1e3, quick.back() * 1e3, verify.back(), tool.back());
  }
  const Spread l = _spread(load), j = _spread(json), q = _spread(quick), v = _spread(verify),
               t = _spread(tool), k = _spread(keptCheck), ck = _spread(coldKept),
               ci = _spread(coldIndex);
  std::printf(
      "median (min..max), fresh process: kept check %.1f ms (%.1f..%.1f), load + quick check "
      "%.1f ms (%.1f..%.1f)\n",
      ck.median, ck.low, ck.high, ci.median, ci.low, ci.high);
  std::printf("median (min..max): kept check (from the compact form) %.1f ms (%.1f..%.1f)\n",
              k.median * 1e3, k.low * 1e3, k.high * 1e3);
  std::printf("median (min..max): index load from the JSON %.1f ms (%.1f..%.1f)\n", j.median * 1e3,
              j.low * 1e3, j.high * 1e3);
  std::printf(
      "median (min..max): index load %.1f ms (%.1f..%.1f), quick check %.1f ms "
      "(%.1f..%.1f)\n",
      l.median * 1e3, l.low * 1e3, l.high * 1e3, q.median * 1e3, q.low * 1e3, q.high * 1e3);
  std::printf(
      "median (min..max): verify %.3f s (%.3f..%.3f), xargs sha256sum %.3f s (%.3f..%.3f), "
      "verify/xargs %.2f\n",
      v.median, v.low, v.high, t.median, t.low, t.high, v.median / t.median);
  return 0;
}
