#include "HostChoice.h"

#include <cstdlib>
#include <cstring>

bool wantsWindowHost() {
  const char* host = std::getenv("ZIB_HOST");
  if (host != nullptr && std::strcmp(host, "headless") == 0) return false;
  if (host != nullptr && std::strcmp(host, "gtk") == 0) return true;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}
