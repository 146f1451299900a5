/*
 * Gives each update kind its fixed list of player-owned paths and answers two questions about a
 * relative path: is it at or beneath a kept entry, or does a kept entry lie strictly beneath it.
 * Both queries split the path and each entry into components with _components and compare them one
 * by one. The first matching entry in list order is returned, and an empty string means none
 * matched.
 */
#include "KeptEntries.h"

namespace Launcher {

namespace {

// Splits on '/' and drops empty and "." parts, so "a//./b/" gives {"a","b"} and "" gives {}. The
// loop runs while start <= size so that the part after the last slash is still taken: for "a/b",
// "a" ends at 1, "b" ends at 3 (the size), then start becomes 4 and the loop stops.
std::vector<std::string> _components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// The lists are built on the first call and live for the whole program, so the returned reference
// never dangles.
const KeptEntries& keptEntriesOf(UPDATE u) {
  static const KeptEntries kGame{"KD.Storage", "windows", ".rum"};
  static const KeptEntries kLauncher{"Contents/Resources/configs"};
  static const KeptEntries kNothing;
  switch (u) {
    case UPDATE::APP_GAME:
      return kGame;
    case UPDATE::LAUNCHER:
      return kLauncher;
    default:
      return kNothing;
  }
}

std::string keptEntryNamedBy(const std::string& relativePath, const KeptEntries& kept) {
  const std::vector<std::string> path = _components(relativePath);
  for (const std::string& entry : kept) {
    const std::vector<std::string> keptPath = _components(entry);
    // An entry with no components is skipped rather than matching every path, and a path shorter
    // than the entry cannot lie beneath it.
    if (keptPath.empty() || path.size() < keptPath.size()) continue;
    bool beneath = true;
    // Whole components are compared, so "windows/x" matches the kept "windows" while "windowsx"
    // does not.
    for (size_t i = 0; i < keptPath.size() && beneath; ++i) beneath = path[i] == keptPath[i];
    if (beneath) return entry;
  }
  return std::string();
}

std::string keptEntryBeneath(const std::string& relativePath, const KeptEntries& kept) {
  const std::vector<std::string> path = _components(relativePath);
  for (const std::string& entry : kept) {
    const std::vector<std::string> keptPath = _components(entry);
    // The entry must be strictly longer, so a path equal to an entry is left to keptEntryNamedBy.
    // For the empty path the inner loop compares nothing, so the first non-empty entry matches.
    if (keptPath.size() <= path.size()) continue;
    bool holds = true;
    for (size_t i = 0; i < path.size() && holds; ++i) holds = path[i] == keptPath[i];
    if (holds) return entry;
  }
  return std::string();
}

}  // namespace Launcher
