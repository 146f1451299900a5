/*
 * Turns the journal struct into bytes and back. The stage byte in the header lies outside the
 * body's SHA-256, and every decoded name is checked against the target's naming rules.
 * encodeJournal builds the body first because the header carries its size and digest.
 * decodeJournal checks magic, exact size, stage range and digest before it parses the body, then
 * refuses any record whose names, tag or temporary index break the rules below.
 */
#include "Journal.h"

#include <cstring>

#include "ByteCodec.h"
#include "PatchFormat.h"
#include "Sha256.h"

namespace ExpApply {

const char kJournalName[] = ".zibpatch-journal";
const char kJournalNewName[] = ".zibpatch-journal.new";
const char kTmpMark[] = ".zibtmp-";
const char kOldMark[] = ".zibold-";

namespace {

constexpr char kJournalMagic[8] = {'Z', 'I', 'B', 'J', 'R', 'N', 'L', '1'};

// The empty folder stands for the target itself.
bool _isFolder(const std::string& dir) { return dir.empty() || isSafeRelativePath(dir); }

bool _isLeaf(const std::string& name) {
  return isSafeRelativePath(name) && name.find('/') == std::string::npos;
}

bool _isMarked(const std::string& name, const char* mark) {
  return _isLeaf(name) && name.find(mark) != std::string::npos;
}

// A tag is 1 to 64 lower-case hex digits, the same alphabet randomHex produces.
bool _isTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 64) return false;
  for (char c : tag)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Temporary indexes must point into the tmps list decoded before the ops; mode values may use only
// the permission, setuid, setgid and sticky bits (07777).
bool _validOp(const SJournalOp& op, size_t tmpCount) {
  if (!_isFolder(op.dir) || !_isLeaf(op.leaf)) return false;
  if (op.oldMode > 07777 || op.newMode > 07777) return false;
  switch (op.type) {
    case EOpType::MoveAside:
      return _isMarked(op.backup, kOldMark);
    case EOpType::Replace:
      return op.tmp < tmpCount && _isMarked(op.backup, kOldMark);
    case EOpType::PutNew:
      return op.tmp < tmpCount;
    case EOpType::MakeDir:
    case EOpType::FileMode:
    case EOpType::DirMode:
      return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> encodeJournal(const SJournal& j) {
  std::vector<uint8_t> body;
  CByteWriter b(&body);
  b.text(j.tag);
  b.u32(static_cast<uint32_t>(j.madeDirs.size()));
  for (const std::string& d : j.madeDirs) b.text(d);
  b.u32(static_cast<uint32_t>(j.tmps.size()));
  for (const SJournalTmp& t : j.tmps) {
    b.text(t.dir);
    b.text(t.name);
  }
  b.u32(static_cast<uint32_t>(j.ops.size()));
  for (const SJournalOp& op : j.ops) {
    b.u8(static_cast<uint8_t>(op.type));
    b.text(op.dir);
    b.text(op.leaf);
    b.u32(op.tmp);
    b.text(op.backup);
    b.u64(op.dev);
    b.u64(op.ino);
    b.u32(op.oldMode);
    b.u32(op.newMode);
  }

  std::vector<uint8_t> out;
  CByteWriter w(&out);
  w.bytes(kJournalMagic, sizeof kJournalMagic);
  w.u8(static_cast<uint8_t>(j.stage));
  // Seven zero bytes follow the stage byte, so the body size starts at offset 16 and the digest at
  // 24.
  for (int i = 0; i < 7; ++i) w.u8(0);
  w.u64(body.size());
  Digest d = sha256(body.data(), body.size());
  w.bytes(d.data(), d.size());
  w.bytes(body.data(), body.size());
  return out;
}

bool decodeJournal(const uint8_t* data, size_t size, SJournal* out) {
  if (size < kJournalHeadSize || std::memcmp(data, kJournalMagic, sizeof kJournalMagic) != 0)
    return false;
  // The head reader covers the 48 bytes after the magic: stage, padding, body size and the 32-byte
  // digest, ending at kJournalHeadSize.
  CByteReader head(data + sizeof kJournalMagic, kJournalHeadSize - sizeof kJournalMagic);
  uint8_t stage = head.u8();
  for (int i = 0; i < 7; ++i) head.u8();
  uint64_t bodySize = head.u64();
  Digest want{};
  head.digest(&want);
  // The body size must account exactly for every byte after the head; trailing or missing bytes
  // reject the file.
  if (head.failed() || bodySize != size - kJournalHeadSize) return false;
  if (stage < static_cast<uint8_t>(EJournalStage::Writing) ||
      stage > static_cast<uint8_t>(EJournalStage::RolledBack))
    return false;
  const uint8_t* body = data + kJournalHeadSize;
  // Only the body is hashed, so setStage can rewrite the stage byte without invalidating the
  // digest.
  if (sha256(body, static_cast<size_t>(bodySize)) != want) return false;

  SJournal j;
  j.stage = static_cast<EJournalStage>(stage);
  CByteReader r(body, static_cast<size_t>(bodySize));
  r.text(&j.tag);
  if (r.failed() || !_isTag(j.tag)) return false;

  // every record takes at least two bytes: a larger count is a lie
  uint32_t count = r.u32();
  // The bound also stops a forged count from driving a long loop: with 10 bytes left, a count
  // above 5 is refused.
  if (r.failed() || count > r.remaining() / 2) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string dir;
    r.text(&dir);
    if (r.failed() || !isSafeRelativePath(dir)) return false;
    j.madeDirs.push_back(std::move(dir));
  }
  count = r.u32();
  if (r.failed() || count > r.remaining() / 2) return false;
  for (uint32_t i = 0; i < count; ++i) {
    SJournalTmp t;
    r.text(&t.dir);
    r.text(&t.name);
    if (r.failed() || !_isFolder(t.dir) || !_isMarked(t.name, kTmpMark)) return false;
    j.tmps.push_back(std::move(t));
  }
  count = r.u32();
  if (r.failed() || count > r.remaining() / 2) return false;
  for (uint32_t i = 0; i < count; ++i) {
    SJournalOp op;
    uint8_t type = r.u8();
    r.text(&op.dir);
    r.text(&op.leaf);
    op.tmp = r.u32();
    r.text(&op.backup);
    op.dev = r.u64();
    op.ino = r.u64();
    op.oldMode = r.u32();
    op.newMode = r.u32();
    if (r.failed() || type < static_cast<uint8_t>(EOpType::MoveAside) ||
        type > static_cast<uint8_t>(EOpType::DirMode))
      return false;
    op.type = static_cast<EOpType>(type);
    // Ops come after tmps in the body, so the temporary index is checked against the complete
    // list.
    if (!_validOp(op, j.tmps.size())) return false;
    j.ops.push_back(std::move(op));
  }
  // Bytes left over after the last op reject the journal.
  if (!r.atEnd()) return false;
  *out = std::move(j);
  return true;
}

}  // namespace ExpApply
