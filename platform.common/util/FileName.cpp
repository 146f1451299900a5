/*
 * Checks that a name is one bare path component, with no separators and no dot entries.
 */
#include "FileName.h"

namespace _Util {

bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps NUL in the set of characters; a bare literal would end just before
  // it.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace _Util
