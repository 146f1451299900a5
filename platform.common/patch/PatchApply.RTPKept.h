#pragma once
// What a binary patch would do to the player's entries. applyRTP reads the
// patch's entry list with the patch library's own reader before the library
// changes anything, and refuses a patch that touches a kept entry.

#include <cstdint>
#include <string>

#include "KeptEntries.h"

namespace Launcher {
namespace PatchApply {

struct _RTPKeptCheck {
  int32_t readCode = 0;    // EXAPATCH_* code of reading the entry list; 0 once read
  std::string keptEntry;   // the kept entry the patch touches; empty for none
  std::string patchEntry;  // the patch entry that touches it
};

// Reads the entry list of the patch file `patch` and finds the first entry
// that names a kept entry or lies beneath one, whatever it holds before and
// after (file, folder or link), or that holds a kept entry and is not a folder
// afterwards or was something else than a folder before (deleting or replacing
// it would take the kept entry with it). Nothing on disk is changed. An entry
// list that cannot be read gives its code in `readCode` and no entry.
[[nodiscard]] _RTPKeptCheck _findKeptEntryTouchedBy(const std::string& patch,
                                                    const KeptEntries& kept);

}  // namespace PatchApply
}  // namespace Launcher
