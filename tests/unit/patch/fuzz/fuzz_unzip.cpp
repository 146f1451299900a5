// libFuzzer target for PatchApply::unzip: any bytes as a package, unpacked
// beneath a scratch folder next to a sentinel folder. Aborts when anything
// appears, changes or disappears outside the destination.

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "PatchApply.h"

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
void expectOnly(const std::string& dir, const char* a, const char* b, const char* c) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) ::abort();
  while (struct dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (std::strcmp(name, a) != 0 && std::strcmp(name, b) != 0 && std::strcmp(name, c) != 0)
      ::abort();
  }
  ::closedir(listing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& base = root();
  const std::string package = base + "pkg.zip";
  FILE* out = std::fopen(package.c_str(), "wb");
  if (out == nullptr) ::abort();
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  removeTree(base + "dest");

  (void)Launcher::PatchApply::unzip(package, base + "dest/");

  expectOnly(base, "pkg.zip", "dest", "outside");
  expectOnly(base + "outside", "sentinel", "sentinel", "sentinel");
  struct stat st;
  if (::stat((base + "outside/sentinel").c_str(), &st) != 0 || st.st_size != 4) ::abort();
  return 0;
}
