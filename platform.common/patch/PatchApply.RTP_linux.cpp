// Loading the binary-patch library with the dynamic loader.

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "PatchApply.RTP.h"

namespace Launcher {
namespace PatchApply {

namespace {

// Clearing dlerror first means a null symbol is reported with this lookup's own reason. The
// fallback text covers a null result with no pending error.
template <typename F>
bool _resolve(void* library, const char* name, F& function, std::string& error) {
  dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : std::string(name) + " not found";
    return false;
  }
  function = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

const _RTPFunctions* _loadRTPLibrary(const std::string& path, std::string& error) {
  static std::mutex mutex;
  // Allocated and never freed, so the entries and the pointers handed out to them outlive static
  // destruction. Map nodes keep their addresses as more paths are added.
  static std::map<std::string, _RTPFunctions>* loaded = new std::map<std::string, _RTPFunctions>();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = loaded->find(path);
  if (found != loaded->end()) return &found->second;

  // RTLD_NOW resolves every reference at load, so a library with unresolved dependencies fails
  // here and not on a later call.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "dlopen failed";
    return nullptr;
  }
  _RTPFunctions functions;
  // The chain stops at the first missing function, with its reason in `error`. The handle is
  // closed and nothing is cached, so the next call loads again.
  if (!_resolve(library, "ExaPatchApplyOpenFileArrayAsStreamW", functions.openFileArrayAsStreamW,
                error) ||
      !_resolve(library, "ExaPatchApplyOpen", functions.open, error) ||
      !_resolve(library, "ExaPatchApplySetBuffering", functions.setBuffering, error) ||
      !_resolve(library, "ExaPatchApplyDoEntireFile", functions.doEntireFile, error) ||
      !_resolve(library, "ExaPatchApplyClose", functions.close, error) ||
      !_resolve(library, "ExaPatchApplyCloseStream", functions.closeStream, error)) {
    ::dlclose(library);
    return nullptr;
  }
  return &loaded->emplace(path, functions).first->second;
}

}  // namespace PatchApply
}  // namespace Launcher
