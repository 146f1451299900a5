/*
 * Checks that a scanned version folder can be packaged and installed. Every path must be valid
 * UTF-8, hold no backslash, fit the entry-name limit and be a safe relative path, and every
 * symbolic link must stay inside the folder. The first failing entry in the tree's map order stops
 * the check with its message.
 */
#include "ReleaseTree.h"

#include <algorithm>

#include "PatchFormat.h"
#include "util/LinkTarget.h"

namespace ZibRelease {
namespace {

// Longest entry name the launcher reads, a folder's trailing slash included.
constexpr size_t kMaxEntryName = 1024;
// Longest link target the launcher restores.

bool _isUtf8(const std::string& s) {
  // The lead byte gives the sequence length and its top code-point bits. Each following byte must
  // look like 10xxxxxx and adds six bits. A stray continuation byte (0x80 to 0xBF) or a byte from
  // 0xF8 up falls to the final else.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is rejected.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // This rejects overlong forms, code points above 0x10FFFF and surrogates. For example, C0 80
    // decodes to 0, which is below kMin[2] = 0x80.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool checkPortable(const TTree& tree, std::string* error) {
  for (const auto& [path, node] : tree) {
    if (!_isUtf8(path)) {
      *error = "the name '" + path + "' is not UTF-8";
      return false;
    }
    if (path.find('\\') != std::string::npos) {
      *error = "the name '" + path + "' holds a backslash, which a ZIP entry name cannot carry";
      return false;
    }
    // A folder is stored with a trailing slash, so a folder path of 1024 bytes counts as 1025 and
    // fails.
    const size_t nameSize = path.size() + (node.kind == EKind::Dir ? 1 : 0);
    if (nameSize > kMaxEntryName || !ExpApply::isSafeRelativePath(path)) {
      *error = "the path '" + path + "' is too long for a package (at most " +
               std::to_string(kMaxEntryName) + " bytes)";
      return false;
    }
    if (node.kind == EKind::Symlink) {
      // The depth passed is the number of slashes in the link's own path; for example "a/b/link"
      // gives 2.
      if (!_Util::isContainedLinkTarget(
              node.link, static_cast<size_t>(std::count(path.begin(), path.end(), '/'))) ||
          !ExpApply::isLinkTargetInside(path, node.link)) {
        *error = "the symbolic link '" + path + "' -> '" + node.link +
                 "' leaves the version folder or climbs after a name; only relative links "
                 "that stay inside, with any '..' at their start, can be installed";
        return false;
      }
    }
  }
  return true;
}

}  // namespace ZibRelease
