#pragma once
// Moves named entries of a folder aside into a backup folder and back again.
// Every move aside is first written to a journal in the backup folder, so
// entries still held there after a crash can be put back by
// restoreInterruptedBackups() at the next start. A journal that cannot be read
// back (damaged, more than kMaxSmallFileBytes, or a folder, a FIFO or a device
// in its place) names nothing; one that cannot be written (a folder in its
// place) lets nothing be moved aside.

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace _Util {

// Name of the journal file inside a backup folder.
constexpr const char* kBackupJournalName = ".backup-journal";

// Adds (base, relative) to the journal of `backupPath`; durable when it returns
// true. Nothing may be moved aside when this fails.
bool _journalAdd(const std::string& backupPath, const std::string& base,
                 const std::string& relative);
// Drops (base, relative) from the journal; the journal goes when it is empty.
void _journalRemove(const std::string& backupPath, const std::string& base,
                    const std::string& relative);

// Puts every journalled entry still in `backupPath` back where it came from,
// replacing what is there now. Returns the number of entries put back; false
// in `allRestored` when something is still held afterwards.
int restoreInterruptedBackups(const std::string& backupPath, bool* allRestored = nullptr);

// Whether `backupPath` holds anything but an empty journal.
bool backupHoldsEntries(const std::string& backupPath);

// A block-scoped backup: entries moved aside with backup() return to the base
// folder when the object is destroyed. Both folders end with a slash; relative
// paths may contain slashes of their own ("Contents/Resources/configs").
template <typename TEXT = std::string>
class TAutoBackupPath {
 public:
  TAutoBackupPath(const TEXT& basePath, const TEXT& backupPath)
      : _basePath(basePath), _backupPath(backupPath) {}
  TAutoBackupPath(const TAutoBackupPath&) = delete;
  TAutoBackupPath& operator=(const TAutoBackupPath&) = delete;
  virtual ~TAutoBackupPath() { rollBack(); }

  // Moves each existing entry into the backup folder; returns how many moved.
  int backup(const std::set<TEXT>& relativePaths);
  // backup() that answers whether every entry that exists is now held in the
  // backup folder; on false the base folder must not be replaced as a whole.
  [[nodiscard]] bool backupAll(const std::set<TEXT>& relativePaths);
  // Moves every held entry back; true when none is left in the backup folder.
  bool rollBack();
  // Moves from + relative onto to + relative, creating the parent chain.
  static bool _replace(const TEXT& from, const TEXT& to, const TEXT& relative);

 private:
  TEXT _basePath;
  TEXT _backupPath;
  std::unordered_set<TEXT> _backedUp;
};

extern template class TAutoBackupPath<std::string>;

}  // namespace _Util
