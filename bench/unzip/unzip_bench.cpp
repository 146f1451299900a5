// Times PatchApply::unzip on one package:
//   bench_unzip [--flush] PACKAGE DESTINATION/
// --flush adds the installer's one flush of the destination's file system
// (PatchApply::flushToDisk) after the unzip, inside the timed span.
// Prints the result code and the wall time; exits 0 only on SUCCESS.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "PatchApply.h"

int main(int argc, char** argv) {
  const bool flush = argc == 4 && std::strcmp(argv[1], "--flush") == 0;
  if (argc != (flush ? 4 : 3)) {
    std::fprintf(stderr, "usage: bench_unzip [--flush] PACKAGE DESTINATION/\n");
    return 2;
  }
  const char* package = argv[flush ? 2 : 1];
  std::string destination = argv[flush ? 3 : 2];
  if (destination.empty() || destination.back() != '/') destination += '/';
  const auto start = std::chrono::steady_clock::now();
  const Launcher::CUpdateEnvironment env;  // the real volume; nothing cancels
  Launcher::RESULT_CODE rc = Launcher::PatchApply::unzip(env, package, destination);
  if (rc == Launcher::SUCCESS && flush) rc = Launcher::PatchApply::flushToDisk(env, destination);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.3f\n", Launcher::toString(rc), seconds);
  return rc == Launcher::SUCCESS ? 0 : 1;
}
