// Replays saved inputs through a libFuzzer entry point without libFuzzer: the
// same target source linked with this main runs under any compiler. Every
// argument is a file or a folder; a folder's regular files are fed in name
// order (not recursively). Exits 0 when every input ran, 1 when an argument
// cannot be read or names no input at all; a finding in the target aborts the
// program (the sanitizers, __builtin_trap, abort), which the caller sees.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool _isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool _isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files directly in `dir`, sorted; false when it cannot be listed.
bool _listFiles(const std::string& dir, std::vector<std::string>* files) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  std::vector<std::string> found;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string path = dir + "/" + entry->d_name;
    if (entry->d_name[0] != '.' && _isRegularFile(path)) found.push_back(path);
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

bool _readFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) (void)LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (_isDirectory(arg) ? !_listFiles(arg, &inputs) : !_isRegularFile(arg)) {
      std::fprintf(stderr, "cannot read %s\n", arg.c_str());
      return 1;
    }
    if (!_isDirectory(arg)) inputs.push_back(arg);
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s <corpus folder or input file>...\n", argv[0]);
    return 1;
  }
  for (const std::string& path : inputs) {
    std::vector<uint8_t> bytes;
    if (!_readFile(path, &bytes)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
    // an empty vector's data() may be null; the entry point gets a valid pointer
    static const uint8_t kNothing = 0;
    (void)LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
