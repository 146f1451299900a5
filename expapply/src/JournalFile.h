// The journal file in the target folder, written and moved on durably: each
// change is on disk before the call returns.
#pragma once

#include "Fd.h"
#include "Journal.h"

namespace ExpApply {

class CJournalFile {
 public:
  // Writes `journal` as the folder's journal: written under a new name,
  // synced, renamed over the journal's name, the folder synced. Returns 0 or
  // an EXAPATCH_* code (EXAPATCH_DISK_FULL when it does not fit).
  [[nodiscard]] int create(int rootFd, const SJournal& journal);

  // Reads the folder's journal and keeps it open to move it on. Returns 0
  // (*found false when there is none), EXAPATCH_READ_FAILED when it cannot be
  // read, or EXAPATCH_FILE_MANIPULATION_FAILED when it is not a journal.
  [[nodiscard]] int open(int rootFd, SJournal* out, bool* found);

  // Moves the journal on to `stage` (one byte rewritten in place, synced).
  [[nodiscard]] int setStage(EJournalStage stage);

  // Removes the journal and syncs the folder.
  [[nodiscard]] int remove();

 private:
  int _root = -1;
  CFd _fd;
};

}  // namespace ExpApply
