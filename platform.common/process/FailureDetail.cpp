/*
 * Keeps the process-wide failure facts and release-check refusals behind one mutex. The note
 * functions overwrite their own slots in a single FailureFacts. The refusal functions keep a list
 * with at most one refusal per component. lastFailureFacts copies the slots and fills the refusal
 * fields from the newest standing refusal. clearFailureFacts resets both.
 */
#include "FailureDetail.h"

#include <mutex>
#include <vector>

namespace Launcher {

namespace {

// Function-local statics are built on first use, so a note made early still finds an initialized
// mutex.
std::mutex& _mutex() {
  static std::mutex mutex;
  return mutex;
}

FailureFacts& _facts() {
  static FailureFacts facts;
  return facts;
}

// Text from a server or a file name goes into a message box and a terminal:
// control bytes and escape sequences stay out.
std::string _printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  return out;
}

struct Refusal {
  std::string component;
  std::string host;
  std::string reason;
};

// the refusals still standing, the latest last
std::vector<Refusal>& _refusals() {
  static std::vector<Refusal> refusals;
  return refusals;
}

void _forgetRefusal(const std::string& component) {
  std::vector<Refusal>& refusals = _refusals();
  for (auto it = refusals.begin(); it != refusals.end();)
    it = it->component == component ? refusals.erase(it) : it + 1;
}

}  // namespace

std::string hostOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // a user name or password never reaches the player's screen
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  for (unsigned char c : authority)
    if (c > 0x20 && c < 0x7f) host.push_back(static_cast<char>(c));
  return host;
}

void noteDownloadFailure(const std::string& url, int32_t httpStatus) {
  std::lock_guard<std::mutex> lock(_mutex());
  _facts().host = hostOfUrl(url);
  _facts().httpStatus = httpStatus;
}

void noteFileFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex());
  _facts().file = _printable(path);
}

void noteLauncherKeysRefused() {
  std::lock_guard<std::mutex> lock(_mutex());
  _facts().launcherKeysRefused = true;
}

void noteDiskShortage(const std::string& folder, uint64_t neededBytes, uint64_t freeBytes) {
  std::lock_guard<std::mutex> lock(_mutex());
  _facts().diskFolder = _printable(folder);
  _facts().diskNeeded = neededBytes;
  _facts().diskFree = freeBytes;
}

void noteRefusal(const std::string& component, const std::string& url, const std::string& reason) {
  std::lock_guard<std::mutex> lock(_mutex());
  // Removing any earlier refusal of the component before appending keeps one entry per component
  // and the newest at the back.
  _forgetRefusal(component);
  _refusals().push_back(Refusal{component, hostOfUrl(url), _printable(reason)});
}

void clearRefusal(const std::string& component) {
  std::lock_guard<std::mutex> lock(_mutex());
  _forgetRefusal(component);
}

FailureFacts lastFailureFacts() {
  std::lock_guard<std::mutex> lock(_mutex());
  // Copied under the lock, so the caller gets a consistent snapshot of the facts and the refusal.
  FailureFacts facts = _facts();
  if (!_refusals().empty()) {
    facts.refusedHost = _refusals().back().host;
    facts.refusalReason = _refusals().back().reason;
  }
  return facts;
}

void clearFailureFacts() {
  std::lock_guard<std::mutex> lock(_mutex());
  _facts() = FailureFacts();
  _refusals().clear();
}

}  // namespace Launcher
