#pragma once
// Checks an installed component against the file index of its installed
// version: the quick check of every start (presence, kind and size; no file is
// read) and the full verify (the same, then the SHA-256 of every file, in
// parallel, and the entries nobody indexed). Reads only; never changes the
// install folder. Paths reported are the index's entry names (the ZIP entry
// names of the full package), or, for an unexpected entry, its path beneath
// the install folder ('/'-separated, a folder with a trailing '/').

#include <cstddef>
#include <string>
#include <vector>

#include "CompactIndex.h"
#include "FileIndex.h"
#include "KeptEntries.h"

namespace Launcher {

// What a verify found; each list sorted.
struct InstallDamage {
  std::vector<std::string> missing;     // indexed, not there
  std::vector<std::string> changed;     // there, but of another kind, size, content or target
  std::vector<std::string> unexpected;  // in a folder the index covers, not indexed, not kept
  bool clean() const { return missing.empty() && changed.empty() && unexpected.empty(); }
};

// The indexed entries of `installDir` that are missing, of another kind (a
// file where a link belongs, ...) or, for a file, of another size: one
// lstat() per entry, spread over the usable cores when the index is large.
// Directories count as present when a folder is there. Sorted entry names;
// empty when the quick check finds nothing wrong. Safe from any thread.
std::vector<std::string> quickCheck(const FileIndex& index, const std::string& installDir);

// quickCheck of the entries of a compact form read in place (no entry
// copied): the same verdicts, the same sorted names.
std::vector<std::string> quickCheck(const std::vector<CompactEntryView>& files,
                                    const std::string& installDir);

// The quick check of every start, straight from the compact form of the kept
// index of the record at `recordPath` (KeptIndex.cpp): the form is read once
// into one buffer and its entries are stat'ed from it, no FileIndex built.
// True, with `version` the index's version and `damaged` what quickCheck of
// the kept index would find, when a compact form made from the kept JSON index
// is there and sound. False, both then empty, when there is none or it is
// stale or damaged: the caller then takes loadKeptIndex and quickCheck.
[[nodiscard]] bool quickCheckKept(const std::string& recordPath, const std::string& installDir,
                                  std::string& version, std::vector<std::string>& damaged);

// The full check of `installDir` against `index`: every indexed entry's
// presence, kind and size, then the SHA-256 of every file of the right size
// (largest first, on `threads` threads; 0 means usableCoreCount()) and every
// link's target; then every folder the index covers (the install folder and
// the folders that hold an indexed entry) is listed and what it holds beyond
// the index is unexpected, the player's `kept` entries and what lies beneath
// them excepted. An unexpected folder is reported once, not its content. A
// file that cannot be read counts as changed.
InstallDamage verifyInstall(const FileIndex& index, const std::string& installDir,
                            const KeptEntries& kept, size_t threads = 0);

// The platform half (Verify_linux.cpp). What lies at a path, links not followed.
struct PathState {
  enum class Kind { Missing, File, Link, Directory, Other };
  Kind kind = Kind::Missing;
  uint64_t size = 0;
};
PathState statPath(const std::string& path);
// An install folder opened once (a path descriptor, links in its own path
// followed as a path would), whose entries are looked at relative to it: no
// walk from the root and no path text per entry. Owns the descriptor; one
// object may be used from many threads at once.
class CInstallFolder {
 public:
  CInstallFolder() = default;  // none open
  explicit CInstallFolder(const std::string& path);
  ~CInstallFolder();
  CInstallFolder(const CInstallFolder&) = delete;
  CInstallFolder& operator=(const CInstallFolder&) = delete;
  // False when the folder could not be opened (missing, no folder, ...).
  bool isOpen() const { return _fd >= 0; }
  // statPath of `relative` (not empty, no leading '/') beneath the folder;
  // only while isOpen().
  PathState stat(const char* relative) const;
  // Holds the folder `relative` beneath `parent` instead of the one held
  // (links on the way followed, as a path would). False, and none open, when
  // it cannot be opened.
  bool openBeneath(const CInstallFolder& parent, const std::string& relative);

 private:
  int _fd = -1;
};
// The 64 lower-case hex digits of the file's SHA-256, read with `buffer`
// (reused by the caller's thread); false when it cannot be opened or read.
bool hashFile(const std::string& path, std::vector<unsigned char>& buffer, std::string& hex);
// The content of the link at `path`; false when it is no link.
bool readLinkAt(const std::string& path, std::string& target);

}  // namespace Launcher
