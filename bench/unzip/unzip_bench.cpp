// Times PatchApply::unzip on one package: bench_unzip PACKAGE DESTINATION/
// Prints the result code and the wall time; exits 0 only on SUCCESS.

#include <chrono>
#include <cstdio>
#include <string>

#include "PatchApply.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_unzip PACKAGE DESTINATION/\n");
    return 2;
  }
  std::string destination = argv[2];
  if (destination.empty() || destination.back() != '/') destination += '/';
  const auto start = std::chrono::steady_clock::now();
  const Launcher::RESULT_CODE rc = Launcher::PatchApply::unzip(argv[1], destination);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %.3f\n", Launcher::toString(rc), seconds);
  return rc == Launcher::SUCCESS ? 0 : 1;
}
