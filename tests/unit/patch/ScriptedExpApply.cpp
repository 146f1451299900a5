// A stand-in for libexpapply at the library boundary of applyRTP: it answers
// what the test scripted (open result, channel, apply result, callback
// messages) and records every call with its arguments, so the tests can see
// exactly what the launcher passes and how it maps the answers. The tests
// reach the scripting functions through dlopen/dlsym of this same file.

#include <expapply.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Scripted answers plus the call log; the defaults open with success on channel 7, apply with
// success and send no messages.
struct Script {
  int32_t openResult = EXAPATCH_SUCCESS;
  uint64_t channel = 7;
  int32_t applyResult = EXAPATCH_SUCCESS;
  std::vector<std::pair<uint32_t, uint32_t>> messages;  // code, fraction
  std::string log;
};

Script& script() {
  // Allocated once and never deleted, so every function below shares this one instance and it
  // outlives static destruction.
  static Script* s = new Script();
  return *s;
}

// A fixed non-null handle that is never dereferenced; later calls compare against it to log
// "stream" or "?".
ExaPatchStream* const kStream = reinterpret_cast<ExaPatchStream*>(0x5157);

// Puts a ';' only between entries, so an open followed by a close on channel 7 logs
// "open;close(7)".
void add(const std::string& entry) {
  if (!script().log.empty()) script().log += ';';
  script().log += entry;
}

// Characters below 128 are kept and any other becomes '?', so L"dé" logs as "d?"; a null pointer
// logs as "(null)".
std::string narrow(const wchar_t* wide) {
  if (wide == nullptr) return "(null)";
  std::string text;
  for (; *wide != 0; ++wide) text += *wide < 128 ? static_cast<char>(*wide) : '?';
  return text;
}

}  // namespace

extern "C" {

// Restores every Script default and empties both the messages and the log.
__attribute__((visibility("default"))) void scriptedExpApplyReset() { script() = Script(); }
__attribute__((visibility("default"))) void scriptedExpApplySet(int32_t openResult,
                                                                uint64_t channel,
                                                                int32_t applyResult) {
  script().openResult = openResult;
  script().channel = channel;
  script().applyResult = applyResult;
}
__attribute__((visibility("default"))) void scriptedExpApplyAddMessage(uint32_t code,
                                                                       uint32_t fraction) {
  script().messages.emplace_back(code, fraction);
}
// The pointer is valid only until the next logged call or reset, either of which may change the
// string.
__attribute__((visibility("default"))) const char* scriptedExpApplyLog() {
  return script().log.c_str();
}

// Only the first file name is logged; a zero count logs "(null)" without reading the array.
int32_t ExaPatchApplyOpenFileArrayAsStreamW(ExaPatchStream** stream, const wchar_t* const* files,
                                            uint32_t count, uint32_t flags, uint32_t reserved) {
  add("openStream(" + narrow(count > 0 ? files[0] : nullptr) + "," + std::to_string(count) + "," +
      std::to_string(flags) + "," + std::to_string(reserved) + ")");
  // On a scripted failure *stream is left untouched.
  if (script().openResult != EXAPATCH_SUCCESS) return script().openResult;
  *stream = kStream;
  return EXAPATCH_SUCCESS;
}

uint64_t ExaPatchApplyOpen(void) {
  add("open");
  return script().channel;
}

int32_t ExaPatchApplySetBuffering(uint64_t channel, uint32_t bufferSize, uint32_t flags) {
  add("setBuffering(" + std::to_string(channel) + "," + std::to_string(bufferSize) + "," +
      std::to_string(flags) + ")");
  return EXAPATCH_SUCCESS;
}

// Logs the arguments, with pointers reduced to set or null, then the working directory, then plays
// the scripted messages through the callback in the order they were added.
int32_t ExaPatchApplyDoEntireFile(uint64_t channel, ExaPatchStream* stream,
                                  const wchar_t* targetDir, const wchar_t* sourceDir,
                                  const wchar_t* backupDir, const void* reserved, uint32_t flags,
                                  uint32_t progressIntervalKiB, ExaPatchCallback callback,
                                  void* userData) {
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = 0;
  add("apply(" + std::to_string(channel) + "," + std::string(stream == kStream ? "stream" : "?") +
      "," + narrow(targetDir) + "," + narrow(sourceDir) + "," + narrow(backupDir) + "," +
      (reserved == nullptr ? "null" : "set") + "," + std::to_string(flags) + "," +
      std::to_string(progressIntervalKiB) + "," + (callback != nullptr ? "callback" : "none") +
      "," + (userData == nullptr ? "null" : "set") + ")");
  add(std::string("cwd=") + cwd);
  for (const auto& message : script().messages) {
    // Each message arrives in the write phase with its scripted fraction; userData goes back to
    // the callback as a 64-bit integer.
    ExaPatchProgress progress{EXAPATCH_PHASE_WRITE, message.second};
    const int32_t answer = callback(message.first, &progress, reinterpret_cast<uint64_t>(userData));
    add("answer(" + std::to_string(message.first) + ")=" + std::to_string(answer));
    // A cancel answer returns EXAPATCH_USER_CANCEL at once, so later messages are never sent and
    // the scripted apply result is ignored.
    if (answer == EXAPATCH_ANSWER_CANCEL) return EXAPATCH_USER_CANCEL;
  }
  return script().applyResult;
}

int32_t ExaPatchApplyClose(uint64_t channel) {
  add("close(" + std::to_string(channel) + ")");
  return EXAPATCH_SUCCESS;
}

int32_t ExaPatchApplyCloseStream(ExaPatchStream* stream) {
  add(std::string("closeStream(") + (stream == kStream ? "stream" : "?") + ")");
  return EXAPATCH_SUCCESS;
}

}  // extern "C"
