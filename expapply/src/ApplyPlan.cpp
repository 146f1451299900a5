#include "ApplyPlan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "expapply.h"

namespace ExpApply {
namespace {

// The first `n` of `dirs` as a relative folder path.
std::string _folderOf(const std::vector<std::string>& dirs, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + dirs[i];
  return out;
}

bool _isJournalPath(const std::string& path) {
  const std::string top = path.substr(0, path.find('/'));
  return top == kJournalName || top == kJournalNewName;
}

bool _hasContent(const SEntry& e) {
  return (e.newKind == EKind::File && e.method != EMethod::Same) || e.newKind == EKind::Symlink;
}

// A file whose mode alone changes but which has other names, perhaps outside
// the tree (a hard link made into it): changing its mode in place would change
// theirs. The tree gets its own copy of the bytes instead, written beside
// the new contents and put in place as a replacement; the other names keep
// the old file, mode and all, and an undo only renames.
bool _copiedForMode(const SPlanEntry& w) {
  return w.e->newKind == EKind::File && w.e->method == EMethod::Same && w.curLinks > 1;
}

}  // namespace

std::string markedName(const std::string& leaf, const char* mark, const std::string& tag,
                       size_t index) {
  return "." + leaf.substr(0, 64) + mark + tag + "." + std::to_string(index);
}

int preparePlan(const std::vector<SEntry>& entries, SPlanInput* out) {
  out->work.assign(entries.size(), SPlanEntry());
  out->byPath.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (_isJournalPath(entries[i].path)) return EXAPATCH_INVALID_PATCH_FILE;
    out->work[i].e = &entries[i];
    out->work[i].split = splitPath(entries[i].path);
    out->byPath.emplace(entries[i].path, i);
  }
  return EXAPATCH_SUCCESS;
}

size_t otherFrameMemberOf(const SPlanInput& in, const SBase& base, uint64_t frame) {
  if (base.source != EBaseSource::New) return SIZE_MAX;
  auto it = in.byPath.find(base.path);
  if (it == in.byPath.end()) return SIZE_MAX;
  const SPlanEntry& w = in.work[it->second];
  const bool written = w.tmp != SIZE_MAX && w.state != EState::New;
  return written && w.e->method == EMethod::Shared && w.e->dataOffset != frame ? it->second
                                                                                : SIZE_MAX;
}

std::vector<size_t> writeOrder(const SPlanInput& in, const std::vector<size_t>& jobs,
                               size_t lookahead) {
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> jobAt(in.work.size(), kNone);
  for (size_t k = 0; k < jobs.size(); ++k) jobAt[jobs[k]] = k;
  // The first entry of each shared frame may move to just after the last
  // place its decoding may wait for: the written new bases it reads, and for
  // a base that is a file of another shared frame (taken from that frame's
  // content, which its reader may have to decode itself) what that frame
  // waits for.
  struct SLeader {
    size_t at;
    size_t after;
  };
  std::vector<SLeader> leaders;
  std::unordered_map<uint64_t, size_t> afterOfFrame;
  auto later = [&](size_t a, size_t b) { return a == kNone ? b : b == kNone ? a : std::max(a, b); };
  for (size_t k = 0; k < jobs.size(); ++k) {
    const SEntry& e = *in.work[jobs[k]].e;
    if (e.method != EMethod::Shared || afterOfFrame.count(e.dataOffset)) continue;
    size_t after = kNone;
    for (const SBase& b : e.bases) {
      const size_t member = otherFrameMemberOf(in, b, e.dataOffset);
      if (member != kNone) {
        auto other = afterOfFrame.find(in.work[member].e->dataOffset);
        if (other != afterOfFrame.end()) {
          after = later(after, other->second);
          continue;
        }
      }
      if (b.source != EBaseSource::New) continue;
      auto it = in.byPath.find(b.path);
      const size_t base = it == in.byPath.end() ? kNone : jobAt[it->second];
      if (base != kNone) after = later(after, base);
    }
    afterOfFrame[e.dataOffset] = after;
    leaders.push_back({k, after});
  }
  std::vector<size_t> order;
  order.reserve(jobs.size());
  std::vector<bool> placed(jobs.size(), false);
  size_t next = 0;  // the first leader not behind the walk
  for (size_t k = 0; k < jobs.size(); ++k) {
    while (next < leaders.size() && leaders[next].at < k) ++next;
    for (size_t t = next; t < leaders.size() && t < next + lookahead; ++t) {
      const SLeader& l = leaders[t];
      // every place before k is taken: what it waits for is started before it
      if (!placed[l.at] && (l.after == kNone || l.after < k)) {
        order.push_back(jobs[l.at]);
        placed[l.at] = true;
      }
    }
    if (!placed[k]) {
      order.push_back(jobs[k]);
      placed[k] = true;
    }
  }
  return order;
}

uint64_t workTotal(const std::vector<SEntry>& entries) {
  uint64_t total = 0;
  for (const SEntry& e : entries) {
    if (e.oldKind == EKind::File) total += e.oldSize;
    // written, then read back for its digest
    if (e.newKind == EKind::File && e.method != EMethod::Same) total += 2 * e.newSize;
  }
  return total;
}

bool mayPassLink(const SPlanInput& in, const std::string& at) {
  auto it = in.byPath.find(at);
  if (it == in.byPath.end()) return false;
  const SEntry& e = *in.work[it->second].e;
  return e.oldKind == EKind::Symlink || e.newKind == EKind::Symlink;
}

bool needsDigest(const SEntry& e, const SNodeInfo& found) {
  return found.kind == EKind::File && ((e.oldKind == EKind::File && found.size == e.oldSize) ||
                                       (e.newKind == EKind::File && found.size == e.newSize));
}

EState classifyEntry(const SEntry& e, const SNodeInfo& found, bool hashed, const Digest& digest) {
  auto matches = [&](EKind kind, uint64_t size, const Digest& hash, const std::string& link) {
    if (found.kind != kind) return false;
    switch (kind) {
      case EKind::File:
        return hashed && found.size == size && digest == hash;
      case EKind::Symlink:
        return found.link == link;
      default:
        return true;
    }
  };
  bool isOld = matches(e.oldKind, e.oldSize, e.oldHash, e.oldLink);
  bool isNew = matches(e.newKind, e.newSize, e.newHash, e.newLink);
  bool modeOnly = (e.newKind == EKind::File && e.method == EMethod::Same) ||
                  (e.oldKind == EKind::Dir && e.newKind == EKind::Dir);
  if (modeOnly && isNew) {
    isNew = found.mode == e.mode;
    isOld = !isNew;
  }
  return isNew ? EState::New : isOld ? EState::Old : EState::Neither;
}

int checkStates(const std::vector<SPlanEntry>& work) {
  bool allNew = std::all_of(work.begin(), work.end(),
                            [](const SPlanEntry& w) { return w.state == EState::New; });
  if (allNew) return EXAPATCH_ALREADY_PATCHED;
  for (const SPlanEntry& w : work)
    if (w.state == EState::Neither) return EXAPATCH_INVALID_FILE_FOUND;
  return EXAPATCH_SUCCESS;
}

int planCommit(std::vector<SPlanEntry>& work, const std::string& tag, const TFoldersThere& there,
               SJournal* out) {
  SJournal& j = *out;
  j = SJournal();
  j.tag = tag;

  // folders new in this version whose parent is there (or made before them)
  // are made before the writing; the others in the commit, after what stands
  // in their way has gone
  std::unordered_set<std::string> made;
  for (SPlanEntry& w : work) {
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.newKind != EKind::Dir || e.oldKind != EKind::None) continue;
    const std::vector<std::string>& dirs = w.split.dirs;
    if (!made.count(_folderOf(dirs, dirs.size()))) {
      SFoldersThere t = there(dirs);
      if (t.error || t.depth < dirs.size()) continue;
    }
    made.insert(e.path);
    j.madeDirs.push_back(e.path);
    w.dirMade = true;
  }

  // new content waits beside its target, or in the deepest folder that is
  // there before the commit
  for (size_t i = 0; i < work.size(); ++i) {
    SPlanEntry& w = work[i];
    if (w.state != EState::Old || !(_hasContent(*w.e) || _copiedForMode(w))) continue;
    const std::vector<std::string>& dirs = w.split.dirs;
    SFoldersThere t = there(dirs);
    if (t.error) return EXAPATCH_CANT_BUILD_TEMPFILE;
    size_t depth = std::min(t.depth, dirs.size());
    while (depth < dirs.size() && made.count(_folderOf(dirs, depth + 1))) ++depth;
    w.tmp = j.tmps.size();
    j.tmps.push_back({_folderOf(dirs, depth), markedName(w.split.leaf, kTmpMark, tag, i)});
  }

  auto opFor = [&](EOpType type, const SPlanEntry& w) {
    SJournalOp op;
    op.type = type;
    op.dir = _folderOf(w.split.dirs, w.split.dirs.size());
    op.leaf = w.split.leaf;
    if (w.e->oldKind != EKind::None) {
      op.dev = w.curDev;
      op.ino = w.curIno;
    }
    return op;
  };
  // 1. what the new version no longer has at a path goes aside, deepest first
  for (size_t k = work.size(); k-- > 0;) {
    const SPlanEntry& w = work[k];
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.oldKind == EKind::None || e.newKind == e.oldKind) continue;
    SJournalOp op = opFor(EOpType::MoveAside, w);
    op.backup = markedName(w.split.leaf, kOldMark, tag, k);
    j.ops.push_back(std::move(op));
  }
  // 2. the new things go in place, parents first
  for (size_t i = 0; i < work.size(); ++i) {
    const SPlanEntry& w = work[i];
    const SEntry& e = *w.e;
    if (w.state != EState::Old || e.newKind == EKind::None) continue;
    if (e.newKind == EKind::Dir && e.oldKind != EKind::Dir && !w.dirMade) {
      j.ops.push_back(opFor(EOpType::MakeDir, w));
    } else if (e.newKind == EKind::File && e.method == EMethod::Same && w.tmp == SIZE_MAX) {
      SJournalOp op = opFor(EOpType::FileMode, w);
      op.oldMode = w.curMode;
      op.newMode = e.mode;
      j.ops.push_back(std::move(op));
    } else if (w.tmp != SIZE_MAX) {
      SJournalOp op = opFor(e.oldKind == e.newKind ? EOpType::Replace : EOpType::PutNew, w);
      op.tmp = static_cast<uint32_t>(w.tmp);
      if (op.type == EOpType::Replace) op.backup = markedName(w.split.leaf, kOldMark, tag, i);
      j.ops.push_back(std::move(op));
    }
  }
  // 3. folder permissions last, deepest first, once nothing more goes in
  for (size_t k = work.size(); k-- > 0;) {
    const SPlanEntry& w = work[k];
    if (w.state != EState::Old || w.e->newKind != EKind::Dir) continue;
    SJournalOp op = opFor(EOpType::DirMode, w);
    if (w.e->oldKind != EKind::Dir) op.dev = op.ino = 0;
    op.oldMode = w.e->oldKind == EKind::Dir ? w.curMode : 0700;
    op.newMode = w.e->mode;
    j.ops.push_back(std::move(op));
  }
  return EXAPATCH_SUCCESS;
}

uint64_t spaceNeeded(const std::vector<SPlanEntry>& work, const SJournal& journal) {
  uint64_t need = 0;
  for (const SPlanEntry& w : work) {
    if (w.state != EState::Old) continue;
    need += 4096;
    if (w.e->newKind == EKind::File && w.tmp != SIZE_MAX) need += w.e->newSize;
  }
  return need + encodeJournal(journal).size();
}

}  // namespace ExpApply
