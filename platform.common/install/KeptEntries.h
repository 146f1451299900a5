#pragma once
// The entries of a component's install folder that belong to the player, not
// to the package: saved games and settings of the game, the launcher's
// configuration folder. Nothing an update brings (package entry, patch entry,
// clean-up, rename) may delete, replace, write into or stand in place of them.

#include <string>
#include <vector>

#include "_base.h"

namespace Launcher {

// Paths relative to the component's install folder, '/'-separated, without
// leading or trailing slash.
using KeptEntries = std::vector<std::string>;

// The game: "KD.Storage", "windows", ".rum"; the launcher bundle:
// "Contents/Resources/configs"; nothing for the app loader or NONE.
const KeptEntries& keptEntriesOf(UPDATE u);

// The kept entry that `relativePath` names or lies beneath, or an empty text.
// `relativePath` is '/'-separated beneath the install folder; "." components,
// repeated and trailing slashes are ignored. A folder that merely holds a kept
// entry ("Contents/" for the launcher) names none.
std::string keptEntryNamedBy(const std::string& relativePath, const KeptEntries& kept);

// The kept entry that lies strictly beneath `relativePath` (so that putting a
// file or a link at `relativePath` would take it away), or an empty text.
// "Contents/Resources" holds "Contents/Resources/configs"; the empty path (the
// install folder itself) holds every kept entry.
std::string keptEntryBeneath(const std::string& relativePath, const KeptEntries& kept);

}  // namespace Launcher
