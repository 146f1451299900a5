#pragma once
// Free space of a volume, with one answer for a volume that cannot be read,
// and the room an unpack leaves free. Built into the zibfs library, so the
// launcher, its tools and the patch library ask the same way. Safe from any
// thread; nothing here writes.

#include <cstdint>
#include <string>

namespace _Util {

// The answer for a volume that does not tell its free space (statvfs
// refused: a missing path, an unreadable folder, a file system without the
// call). It is larger than any need, so every space check lets the work go
// on, and the write that meets a full volume fails with ENOSPC instead. The
// writers of an update all leave the old state behind on such a failure
// (downloads go to a temporary, unpacking to a staging folder, the patch
// library under its journal), so trying loses nothing, while refusing would
// hold an update back for good on a volume that writes but cannot say how
// much room it has.
constexpr uint64_t kFreeBytesUnknown = UINT64_MAX;

// Room an unpack leaves free on the volume beyond the bytes it writes (as
// unzip leaves it): the game, the system and the log files need some to run.
constexpr uint64_t kUnpackSpareBytes = 100ull * 1024 * 1024;

// Bytes of the volume holding `path` that the user may still fill (blocks
// reserved for the superuser excluded); kFreeBytesUnknown when the volume
// does not tell.
uint64_t getDiskFreeSpace(const std::string& path);
// The same for the volume holding the open descriptor `fd`.
uint64_t getDiskFreeSpace(int fd);

}  // namespace _Util
