// libFuzzer target for the ".cache" file kept next to a CDN file (stored
// modification time and request path): any bytes as the cache of an existing
// local copy, then an update from a URL list with no base URL, so nothing
// leaves the machine. Aborts when the failed update changes the local copy or
// its cache, or leaves the ".part" behind.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "DownloadUtil.h"
#include "FuzzScratch.h"
#include "URLConfig.h"

namespace {

void _write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) ::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) ::abort();
  std::fclose(out);
}

std::string _read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool _exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string local = ZibFuzz::scratchFolder("cache") + "/launcher.json";
  static const uint8_t kLocal[] = "{\"kept\":true}";
  _write(local, kLocal, sizeof(kLocal) - 1);
  _write(local + ".cache", data, size);

  // the request path the seeds store, so a matching cache is reached
  Launcher::URLConfig::URLs none;
  if (Launcher::DownloadUtil::updateCDNFile(Launcher::CUpdateEnvironment(), none, "v/launcher.json",
                                            local.c_str()) == Launcher::SUCCESS) {
    __builtin_trap();  // no base URL can deliver anything
  }
  if (_read(local) != std::string(reinterpret_cast<const char*>(kLocal), sizeof(kLocal) - 1) ||
      _read(local + ".cache") != std::string(reinterpret_cast<const char*>(data), size) ||
      _exists(local + ".part")) {
    __builtin_trap();
  }
  return 0;
}
