// libFuzzer target for the URL configuration (base URL lists, telemetry
// endpoint, in-game images, manifest paths): any bytes loaded as the
// configuration text, then the lists walked the way a download walks them.
// Process-wide lists are emptied before each input.

#include <cstdint>
#include <string>

#include "URLConfig.h"
#include "_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Launcher::URLConfig::Vesko().clear();
  Launcher::URLConfig::CDN().clear();
  Launcher::URLConfig::InGameResources().clear();

  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool loaded = Launcher::URLConfig::load(text);
  // a configuration that loads names at least one API service
  if (loaded && Launcher::URLConfig::Vesko().all().empty()) __builtin_trap();

  for (Launcher::URLConfig::URLs* urls :
       {&Launcher::URLConfig::Vesko(), &Launcher::URLConfig::CDN()}) {
    for (size_t i = 0; i <= urls->all().size(); ++i) {
      (void)urls->resolve("v/app_game/update.json");
      if (!urls->setNext()) break;
    }
    urls->recover();
  }
  for (Launcher::UPDATE u :
       {Launcher::UPDATE::LAUNCHER, Launcher::UPDATE::APP_LOADER, Launcher::UPDATE::APP_GAME}) {
    (void)Launcher::URLConfig::resolveUpdateJSON(u);
  }
  return 0;
}
