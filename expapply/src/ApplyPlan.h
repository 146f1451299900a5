// The portable half of an apply: from the patch's entry list and what the
// tree was found to hold, which entries are checked, what the run refuses,
// and the journal of its commit (what is created, replaced, moved aside and
// in which order). No system calls: the platform half (Applier_linux.cpp)
// looks at the tree and hands its findings in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Journal.h"
#include "PatchFormat.h"
#include "TreeFs.h"

namespace ExpApply {

// Which version an entry's path holds.
enum class EState { Old, New, Neither };

// One entry of the patch while the run goes on.
struct SPlanEntry {
  const SEntry* e = nullptr;
  SSplitPath split;
  EState state = EState::Neither;
  uint32_t curMode = 0;  // permission bits found, restored on rollback
  uint64_t curDev = 0;   // identity of what was found
  uint64_t curIno = 0;
  uint64_t curLinks = 0;  // names of what was found, inside the tree or not
  size_t tmp = SIZE_MAX;  // the journal's temporary for this entry's new content
  bool dirMade = false;   // the folder is made before the commit
};

struct SPlanInput {
  std::vector<SPlanEntry> work;  // one per entry, in the patch's order
  std::unordered_map<std::string, size_t> byPath;
};

// Prepares the entries of `entries` (which must outlive `out`). Returns 0, or
// EXAPATCH_INVALID_PATCH_FILE when the patch would write the journal's names.
[[nodiscard]] int preparePlan(const std::vector<SEntry>& entries, SPlanInput* out);

// The entry (an index into `in.work`) whose new content the new base `base`
// of an entry of shared frame `frame` is, when this run writes that entry
// (it has a temporary) from another shared frame: readers of `base` take it
// from that frame's content in memory instead of waiting for its file.
// SIZE_MAX for any other base.
size_t otherFrameMemberOf(const SPlanInput& in, const SBase& base, uint64_t frame);

// The order in which the entries at `jobs` (indexes into `in.work`, in the
// patch's order) are written: the patch's order, except that the first entry
// of each of the next `lookahead` frames that entries share (format 4) moves
// forward, so that several frames are decoded at once instead of every writer
// waiting for one. An entry is never moved before what its decoding may wait
// for (the written new bases it reads; for a base from another shared frame,
// what that frame's decoding waits for), so writers started in this order
// only ever wait for writers started before them.
std::vector<size_t> writeOrder(const SPlanInput& in, const std::vector<size_t>& jobs,
                               size_t lookahead);

// Bytes of work for the progress: the old files checked, and the new files
// written and read back for their digest.
uint64_t workTotal(const std::vector<SEntry>& entries);

// Whether the symbolic link found at folder `at` on the way to an entry may
// stand there: only a link the patch itself replaces, or puts there (a tree
// that holds the new version already); nothing below it is then looked at.
bool mayPassLink(const SPlanInput& in, const std::string& at);

// Whether what was found at an entry's path (`found`) must be hashed to tell
// its version.
bool needsDigest(const SEntry& e, const SNodeInfo& found);

// Which version `found` is (`digest` valid when `hashed`).
EState classifyEntry(const SEntry& e, const SNodeInfo& found, bool hashed, const Digest& digest);

// After every entry was classified: EXAPATCH_ALREADY_PATCHED when the tree
// holds the new version, EXAPATCH_INVALID_FILE_FOUND when something matches
// neither version, else 0.
[[nodiscard]] int checkStates(const std::vector<SPlanEntry>& work);

// How much of a folder path stands in the tree as real folders.
struct SFoldersThere {
  bool error = false;  // the system refused to tell
  size_t depth = 0;    // leading components that are folders (all: the whole path)
};
using TFoldersThere = std::function<SFoldersThere(const std::vector<std::string>& dirs)>;

// Plans the commit of the entries in state Old: the new folders made before
// the writing, where each new content waits (beside its target, or in the
// deepest folder there before the commit), then the commit's operations: the
// things the new version no longer has aside (deepest first), the new things
// in (parents first), folder permissions last (deepest first). A file whose
// mode alone changes has it changed in place, unless it has more than one
// name (`curLinks`): then its temporary is to hold a copy of its bytes, which
// replaces it. Sets each entry's `tmp` and `dirMade`. Returns 0 or
// EXAPATCH_CANT_BUILD_TEMPFILE when a folder cannot be looked at.
[[nodiscard]] int planCommit(std::vector<SPlanEntry>& work, const std::string& tag,
                             const TFoldersThere& there, SJournal* out);

// Bytes the volume must have free for the planned run.
uint64_t spaceNeeded(const std::vector<SPlanEntry>& work, const SJournal& journal);

// A hidden name beside `leaf` that carries the run's tag and the entry's index.
std::string markedName(const std::string& leaf, const char* mark, const std::string& tag,
                       size_t index);

}  // namespace ExpApply
