#include "AutoBackupPath.h"

#include <utility>
#include <vector>

#include "Logger.h"
#include "Util_File.h"

namespace _Util {

namespace {

using JournalEntry = std::pair<std::string, std::string>;  // (base, relative)

// The journal holds NUL-separated pairs: base, relative, base, relative, ...
std::vector<JournalEntry> _readJournal(const std::string& backupPath) {
  std::vector<JournalEntry> entries;
  const std::string text = readAllFile<std::string>(backupPath + kBackupJournalName);
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    fields.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  for (size_t i = 0; i + 1 < fields.size(); i += 2) entries.emplace_back(fields[i], fields[i + 1]);
  return entries;
}

bool _writeJournal(const std::string& backupPath, const std::vector<JournalEntry>& entries) {
  const std::string journal = backupPath + kBackupJournalName;
  if (entries.empty()) {
    (void)removeFile(journal);  // a leftover is harmless
    return true;
  }
  std::string text;
  for (const JournalEntry& entry : entries) {
    text += entry.first;
    text += '\0';
    text += entry.second;
    text += '\0';
  }
  return writeFileDurably(journal, text, 0600) == 0;
}

// Backing up a nested entry ("Contents/Resources/configs") creates its parent
// folders in the backup folder; once the entry is back they are empty and
// must not make the backup folder look as if it still held something.
void _pruneEmptyParents(const std::string& backupPath, const std::string& relative) {
  std::string parent = relative;
  for (;;) {
    const size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    parent.resize(slash);
    const std::string folder = backupPath + parent;
    if (!existsDirectory(folder) || !is_empty(folder) || !removeDirectory(folder)) return;
  }
}

}  // namespace

bool _journalAdd(const std::string& backupPath, const std::string& base,
                 const std::string& relative) {
  std::vector<JournalEntry> entries = _readJournal(backupPath);
  for (const JournalEntry& entry : entries)
    if (entry.first == base && entry.second == relative) return true;
  entries.emplace_back(base, relative);
  return _writeJournal(backupPath, entries);
}

void _journalRemove(const std::string& backupPath, const std::string& base,
                    const std::string& relative) {
  std::vector<JournalEntry> entries = _readJournal(backupPath);
  std::vector<JournalEntry> kept;
  for (JournalEntry& entry : entries)
    if (!(entry.first == base && entry.second == relative)) kept.push_back(std::move(entry));
  // a stale entry is settled at the next start
  if (kept.size() != entries.size()) (void)_writeJournal(backupPath, kept);
}

int restoreInterruptedBackups(const std::string& backupPath, bool* allRestored) {
  int restored = 0;
  bool all = true;
  std::vector<JournalEntry> left;
  for (const JournalEntry& entry : _readJournal(backupPath)) {
    const std::string held = backupPath + entry.second;
    if (!exists(held)) continue;  // already moved back before the interruption
    Logger::debug("restore backup %s -> %s", held.c_str(), (entry.first + entry.second).c_str());
    if (TAutoBackupPath<>::_replace(backupPath, entry.first, entry.second)) {
      _pruneEmptyParents(backupPath, entry.second);
      ++restored;
    } else {
      all = false;
      left.push_back(entry);
    }
  }
  (void)_writeJournal(backupPath, left);  // a stale entry is settled at the next start
  if (allRestored != nullptr) *allRestored = all;
  return restored;
}

bool backupHoldsEntries(const std::string& backupPath) {
  if (!existsDirectory(backupPath)) return false;
  std::vector<std::string> names;
  if (listNames(backupPath, names) != 0) return true;  // cannot tell: treat it as holding something
  const std::string journal = kBackupJournalName;
  for (const std::string& name : names)
    if (name != journal && name != journal + ".new") return true;
  return !_readJournal(backupPath).empty();
}

template <typename TEXT>
int TAutoBackupPath<TEXT>::backup(const std::set<TEXT>& relativePaths) {
  if (_backupPath.empty()) return 0;
  (void)forceDirectory(_backupPath);  // the first write reports
  int moved = 0;
  for (const TEXT& relative : relativePaths) {
    if (!exists(_basePath + relative)) continue;
    // the origin is on disk before the entry leaves its place
    if (!_journalAdd(_backupPath, _basePath, relative)) continue;
    if (_replace(_basePath, _backupPath, relative)) {
      _backedUp.insert(relative);
      ++moved;
    } else {
      _journalRemove(_backupPath, _basePath, relative);
    }
  }
  return moved;
}

template <typename TEXT>
bool TAutoBackupPath<TEXT>::backupAll(const std::set<TEXT>& relativePaths) {
  (void)backup(relativePaths);  // counted below: an entry left in place is what matters
  for (const TEXT& relative : relativePaths)
    if (_backedUp.count(relative) == 0 && existsEntry(_basePath + relative)) return false;
  return true;
}

template <typename TEXT>
bool TAutoBackupPath<TEXT>::rollBack() {
  for (auto it = _backedUp.begin(); it != _backedUp.end();) {
    if (_replace(_backupPath, _basePath, *it)) {
      _journalRemove(_backupPath, _basePath, *it);
      _pruneEmptyParents(_backupPath, *it);
      it = _backedUp.erase(it);
    } else {
      ++it;
    }
  }
  return _backedUp.empty();
}

template <typename TEXT>
bool TAutoBackupPath<TEXT>::_replace(const TEXT& from, const TEXT& to, const TEXT& relative) {
  return replaceFile(from + relative, to + relative);
}

template class TAutoBackupPath<std::string>;

}  // namespace _Util
