#pragma once
// The one rule for symbolic links inside an installed tree, shared by every
// installer and publishing tool: the ZIP unpacker and the patch library refuse
// other links, zib-patch and zib-release refuse to publish them. Built on its
// own (the ziblinktarget library) so that libexpapply carries the same code.

#include <cstddef>
#include <string>

namespace _Util {

// Longest link content accepted.
constexpr size_t kMaxLinkTarget = 4095;

// Whether `target`, the content of a link whose folder lies `depth` levels
// beneath the tree's root, stays inside the tree: relative, no NUL, not
// empty, at most kMaxLinkTarget bytes, and ".." only at the start. After a
// name, ".." would climb out of wherever that name leads, and a name may
// itself be a link, so only leading ones can be counted.
bool isContainedLinkTarget(const std::string& target, size_t depth);

}  // namespace _Util
