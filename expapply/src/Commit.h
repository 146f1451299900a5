// Carrying out, undoing and finishing the commit a journal describes. Every
// undo and clean-up step first looks at what the tree holds, so each of them
// may run again after a crash, as often as needed, with the same outcome.
#pragma once

#include <cstddef>
#include <functional>

#include "Journal.h"
#include "JournalFile.h"
#include "TreeFs.h"

namespace ExpApply {

// Called after each change on disk (tests stop the process there).
using TStepHook = std::function<void()>;

class CCommit {
 public:
  CCommit(int rootFd, const SJournal& journal, TStepHook step)
      : _root(rootFd), _j(journal), _step(std::move(step)), _dirs(rootFd) {}

  // Carries out operation `i`. Without `exchange` a replacement takes two
  // renames, as on file systems that cannot swap two names. A mode is never
  // changed through a file with more than one name (its others may lie
  // outside the tree): such a file met by a FileMode operation gives
  // EXAPATCH_SET_ATTRIB_FAILED. Returns 0 or an EXAPATCH_* code.
  [[nodiscard]] int apply(size_t i, bool exchange);

  // Undoes what was carried out, last operation first. False when something
  // could not be put back. A file that gained a name since its mode was
  // changed keeps the new mode (its names would all change with it).
  [[nodiscard]] bool undo();

  // Removes the temporaries and, unless `keepMadeDirs`, the folders made
  // before the commit. False when something stayed.
  [[nodiscard]] bool removeTemporaries(bool keepMadeDirs);

  // Once the new version is in place: removes the old copy operation `i` left.
  // False when something stayed.
  [[nodiscard]] bool removeOldCopy(size_t i);

  // Makes what the commit (or its undo) changed durable: one flush of the
  // tree's volume. Returns 0 or an EXAPATCH_* code.
  [[nodiscard]] int syncTree();

 private:
  [[nodiscard]] bool _undo(const SJournalOp& op);
  // The folders of the tree that moved or were made by `op` are opened anew.
  void _forgetFolders(const SJournalOp& op);
  void _stepDone() {
    if (_step) _step();
  }

  int _root;
  const SJournal& _j;
  TStepHook _step;
  CDirCache _dirs;
};

// Brings the folder to the version the journal's stage settles on and removes
// the journal: before the commit and during it the old version (what was done
// is undone, the temporaries and made folders go), after it the new one (the
// old copies go). Returns 0, or EXAPATCH_FILE_MANIPULATION_FAILED when the
// folder could not be settled; the journal then stays for the next try.
//
// `forEach(count, job)` runs job(0) .. job(count - 1), in any order and on any
// threads, and returns once all have returned; the old copies are removed
// through it, each independently of the others (empty: one after the other
// on this thread). `step` is never called by two threads at once.
using TForEach = std::function<void(size_t count, const std::function<void(size_t)>& job)>;
[[nodiscard]] int settleJournal(int rootFd, CJournalFile& file, SJournal& journal,
                                const TStepHook& step, const TForEach& forEach = nullptr);

// What every run does first: settles the journal a run that died left behind
// (and drops a journal whose writing never finished). Returns 0 when the folder
// now holds no journal, else an EXAPATCH_* code.
[[nodiscard]] int recoverTree(int rootFd, const TStepHook& step);

}  // namespace ExpApply
