// libFuzzer target for the two ways a ZIP package is installed: any bytes as
// a package, unpacked by PatchApply::unzip beneath a scratch folder next to a
// sentinel folder, and installed by the streaming install (CStreamingUnpack:
// the bytes handed over as a growing file in a few pieces, then finish()).
// Aborts when anything appears, changes or disappears outside the
// destinations, or when the two give the package different verdicts. The
// streaming install may only decline a package it does not handle (the
// whole-package unpack then gives the verdict); the room on the volume is
// not compared, as the streaming install counts what it already wrote.

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "PatchApply.h"
#include "StreamingUnpack.h"

namespace {

std::string& root() {
  static std::string path = [] {
    char pattern[] = "/tmp/zibfuzz.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ::abort();
    std::string made = std::string(pattern) + "/";
    ::mkdir((made + "outside").c_str(), 0755);
    FILE* f = std::fopen((made + "outside/sentinel").c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
    return made;
  }();
  return path;
}

int _remove(const char* path, const struct stat*, int, struct FTW*) {
  ::chmod(path, 0700);
  return ::remove(path);
}

void removeTree(const std::string& path) {
  ::nftw(path.c_str(), _remove, 16, FTW_DEPTH | FTW_PHYS);
}

// Names directly in `dir` other than the expected ones abort.
void expectOnly(const std::string& dir, std::initializer_list<const char*> names) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) ::abort();
  while (struct dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (std::none_of(names.begin(), names.end(),
                     [name](const char* n) { return std::strcmp(name, n) == 0; }))
      ::abort();
  }
  ::closedir(listing);
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size, const char* mode) {
  FILE* out = std::fopen(path.c_str(), mode);
  if (out == nullptr) ::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) ::abort();
  std::fclose(out);
}

// The verdict of the streaming install on `data`, fed as the download feeds
// it: the partial file grows in four pieces, each handed over to the walk.
Launcher::RESULT_CODE streamedVerdict(const std::string& base, const uint8_t* data, size_t size,
                                      bool& declined) {
  const std::string partial = base + "spkg.zip.part";
  const std::string package = base + "spkg.zip";
  writeBytes(partial, data, 0, "wb");
  Launcher::CStreamingUnpack stream(Launcher::CUpdateEnvironment(), partial, base + "sdest/",
                                    Launcher::KeptEntries(), size);
  stream.begin(0);
  const size_t piece = size / 4 + 1;
  for (size_t at = 0; at < size; at += piece) {
    const size_t length = std::min(piece, size - at);
    writeBytes(partial, data + at, length, "ab");
    (void)stream.written(length);
    stream.handOver();
  }
  if (::rename(partial.c_str(), package.c_str()) != 0) ::abort();
  return stream.finish(package, declined);  // the staging folder goes with `stream`
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& base = root();
  const std::string package = base + "pkg.zip";
  writeBytes(package, data, size, "wb");
  removeTree(base + "dest");
  removeTree(base + "sdest");

  const Launcher::RESULT_CODE unpacked =
      Launcher::PatchApply::unzip(Launcher::CUpdateEnvironment(), package, base + "dest/");
  bool declined = false;
  const Launcher::RESULT_CODE streamed = streamedVerdict(base, data, size, declined);

  expectOnly(base, {"pkg.zip", "spkg.zip", "dest", "sdest", "outside"});
  expectOnly(base + "outside", {"sentinel"});
  struct stat st;
  if (::stat((base + "outside/sentinel").c_str(), &st) != 0 || st.st_size != 4) ::abort();
  const bool room = unpacked == Launcher::NOT_ENOUGH_DISK_FREE_SPACE ||
                    streamed == Launcher::NOT_ENOUGH_DISK_FREE_SPACE;
  if (!declined && !room && streamed != unpacked) {
    std::fprintf(stderr, "unzip gives %s, the streaming install %s\n", Launcher::toString(unpacked),
                 Launcher::toString(streamed));
    ::abort();
  }
  return 0;
}
