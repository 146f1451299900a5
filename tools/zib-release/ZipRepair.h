// Corrects what minizip 1.1, as the platform ships it, gets wrong at the end
// of an archive it wrote:
// - from 65535 entries on it writes 0xFFFF as the entry count but adds the
//   ZIP64 end records that carry the real count only when the central
//   directory starts beyond 4 GiB, so readers see a damaged archive or stop
//   after 65535 entries: the two records are added in front of the end record;
// - when an entry's central header needs ZIP64 sizes or offset, it overwrites
//   the header's "version made by" with a plain 45, which names MS-DOS as the
//   host, so the entry's Unix mode (executable bits, links) would be ignored:
//   every central header gets `madeBy` back.
#pragma once

#include <cstdint>
#include <string>

namespace ZibRelease {

// `path` is a closed archive without a comment holding `entries` entries.
// False with the reason in `error` when it cannot be read or written, or its
// end records or central directory are not where they must be.
bool repairArchiveEnd(const std::string& path, uint64_t entries, uint16_t madeBy,
                      std::string* error);

}  // namespace ZibRelease
