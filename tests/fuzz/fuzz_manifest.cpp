// libFuzzer target for the component manifest ("update" document a server
// hands the launcher): any bytes loaded into a manifest, then every item and
// path it built is read back the way the update worker reads them.

#include <cstdint>
#include <string>

#include "UpdateInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Launcher::CUpdateINFO info;
  info.setJSONPath("v/app_game/update.json");
  if (info.loadJSON(text) != Launcher::SUCCESS) return 0;

  // an item found by its "from" name is the very item the map holds
  for (const auto& entry : info.getItems()) {
    const Launcher::CUpdateINFO::Item* item = info.getItem(entry.first);
    if (item == nullptr || item->file != entry.second.file) __builtin_trap();
  }
  (void)info.getFullVersion();
  (void)info.getItem(std::string());
  (void)info.resolvePath(text);
  return 0;
}
