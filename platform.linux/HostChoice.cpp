/*
 * Picks the front end from the environment and finds the first command-line option the launcher
 * does not know.
 */
#include "HostChoice.h"

#include <cstdlib>
#include <cstring>

bool wantsWindowHost() {
  const char* host = std::getenv("ZIB_HOST");
  // Only the exact values "headless" and "gtk" override; any other value falls through to display
  // detection.
  if (host != nullptr && std::strcmp(host, "headless") == 0) return false;
  if (host != nullptr && std::strcmp(host, "gtk") == 0) return true;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

int firstUnknownOption(int argc, const char* const* argv) {
  static const char* const kKnown[] = {"--help",       "-h",       "--version",
                                       "--self-check", "--verify", "--repair"};
  for (int i = 1; i < argc; ++i) {
    // Starts at 1, skipping the program name; null entries and words without a leading '-' are
    // skipped.
    if (argv[i] == nullptr || argv[i][0] != '-') continue;
    bool known = false;
    for (const char* option : kKnown) known = known || std::strcmp(argv[i], option) == 0;
    if (!known) return i;
  }
  return -1;
}
