/*
 * Checks a link's content one component at a time, counting leading ".." against the depth of the
 * link's folder.
 */
#include "LinkTarget.h"

namespace _Util {

bool isContainedLinkTarget(const std::string& target, size_t depth) {
  if (target.empty() || target.size() > kMaxLinkTarget) return false;
  if (target[0] == '/' || target.find('\0') != std::string::npos) return false;
  size_t level = depth;
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string component = target.substr(start, end - start);
    if (component == "..") {
      // Example at depth 1: "../a" passes; "../../a" reaches level 0 on its second ".." and fails;
      // "a/../b" fails because a name came first.
      if (descended || level == 0) return false;
      --level;
    } else if (!component.empty() && component != ".") {
      descended = true;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace _Util
