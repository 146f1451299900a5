// A program for the process-runner tests: records how it was started and then
// ends (or stays a while). Controlled only through its environment, so every
// argument reaches the record untouched:
//   ZIB_PROBE_OUT      where to write the record (required)
//   ZIB_PROBE_MARK     copied into the record when set
//   ZIB_PROBE_HOLD_MS  stay alive this long after writing the record
// The record is written beside its final name and renamed into place, so a
// reader never sees half of it.

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string _escape(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\\')
      out += "\\\\";
    else if (*p == '\n')
      out += "\\n";
    else
      out += *p;
  }
  return out;
}

int64_t _monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = std::getenv("ZIB_PROBE_OUT");
  if (out == nullptr || *out == '\0') return 2;
  std::string record;
  record += "pid=" + std::to_string(getpid()) + "\n";
  record += "ppid=" + std::to_string(getppid()) + "\n";
  record += "mono_ms=" + std::to_string(_monotonicMs()) + "\n";
  const char* mark = std::getenv("ZIB_PROBE_MARK");
  record += mark == nullptr ? std::string("mark_unset\n") : "mark=" + _escape(mark) + "\n";
  // the signals it started with blocked and ignored, as the kernel shows them
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0)
      record += "sigblk=" + line.substr(line.find_last_of(" \t") + 1) + "\n";
    if (line.rfind("SigIgn:", 0) == 0)
      record += "sigign=" + line.substr(line.find_last_of(" \t") + 1) + "\n";
  }
  record += "argv0=" + _escape(argv[0]) + "\n";
  for (int i = 1; i < argc; ++i) record += "arg=" + _escape(argv[i]) + "\n";

  const std::string partial = std::string(out) + ".part";
  FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) return 3;
  const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
  if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), out) != 0) return 4;

  const char* hold = std::getenv("ZIB_PROBE_HOLD_MS");
  if (hold != nullptr) {
    const long ms = std::strtol(hold, nullptr, 10);
    if (ms > 0) {
      timespec pause = {ms / 1000, (ms % 1000) * 1000000};
      while (nanosleep(&pause, &pause) != 0) {
      }
    }
  }
  return 0;
}
