// The journal of one apply: everything the run is about to create, move and
// change in the target folder, written there durably before the first change.
// A run that dies midway leaves it behind; the next run finds it and puts the
// folder back into a known version before it looks at anything else.
//
// File layout (little-endian):
//   magic "ZIBJRNL1" | u8 stage | 7 zero bytes | u64 body size
//   | SHA-256 of the body | body
// The stage is outside the digest: it is the one byte rewritten in place as
// the run moves on.
//
// Body:
//   text tag | u32 count, text made folder ... | u32 count, (text dir, text
//   name) temporary ... | u32 count, operation ...
//   operation: u8 type | text dir | text leaf | u32 temporary | text backup
//              | u64 device | u64 inode | u32 old mode | u32 new mode
// Texts are a u16 length and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ExpApply {

// In the target folder itself.
extern const char kJournalName[];
extern const char kJournalNewName[];  // the journal while it is being written
// What the names of temporaries and moved-aside old things carry.
extern const char kTmpMark[];
extern const char kOldMark[];

enum class EJournalStage : uint8_t {
  Writing = 1,     // the new files are being built beside the old ones
  Committing = 2,  // things are being renamed into place
  Committed = 3,   // the new version is in place; old copies are left to remove
  RolledBack = 4,  // the old version is back; temporaries are left to remove
};

enum class EOpType : uint8_t {
  MoveAside = 1,  // leaf -> backup (an old thing the new version does not have there)
  MakeDir = 2,    // a new folder made at leaf
  FileMode = 3,   // the permission bits of a file kept as it is
  Replace = 4,    // temporary <-> leaf (one exchange, or leaf -> backup, temporary -> leaf)
  PutNew = 5,     // temporary -> leaf, where nothing stands now
  DirMode = 6,    // the permission bits of a folder
};

struct SJournalTmp {
  std::string dir;  // folder relative to the target, "" for the target itself
  std::string name;
};

struct SJournalOp {
  EOpType type = EOpType::MoveAside;
  std::string dir;  // the folder holding leaf, relative to the target
  std::string leaf;
  uint32_t tmp = 0;    // index into the temporaries (Replace, PutNew)
  std::string backup;  // name beside leaf for the old thing (MoveAside, Replace)
  uint64_t dev = 0;    // identity of the old thing at leaf; 0/0 when there is none
  uint64_t ino = 0;
  uint32_t oldMode = 0;  // FileMode, DirMode
  uint32_t newMode = 0;
};

struct SJournal {
  EJournalStage stage = EJournalStage::Writing;
  std::string tag;                    // what this run's temporary names carry
  std::vector<std::string> madeDirs;  // made before the commit, parents first
  std::vector<SJournalTmp> tmps;
  std::vector<SJournalOp> ops;  // the commit, in order
};

constexpr size_t kJournalStageOffset = 8;
constexpr size_t kJournalHeadSize = 56;

std::vector<uint8_t> encodeJournal(const SJournal& journal);

// Parses a journal and checks that every name in it stays inside the target:
// relative folders without "." or ".." components, leaves that are one plain
// component, temporaries and backups that carry the marks. False otherwise.
[[nodiscard]] bool decodeJournal(const uint8_t* data, size_t size, SJournal* out);

}  // namespace ExpApply
