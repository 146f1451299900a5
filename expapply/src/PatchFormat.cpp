/*
 * Reads, checks and writes a patch's header and manifest. readPatchIndex reads the fixed header
 * and decodeHeader checks it against the stream's size. The zstd-compressed manifest is then
 * hashed, decompressed to the exact size the header gives, and handed to decodeManifest. That
 * function checks each entry alone, requires strictly increasing paths, then checks across
 * entries: new bases name earlier entries, entries sharing a frame agree, and listed ancestors are
 * folders. encodeHeader and encodeManifest write the same layouts, and formatVersionFor picks the
 * lowest version that can carry the methods used.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include "PatchFormat.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "ByteCodec.h"
#include "DiffDecoder.h"
#include "PatchStream.h"
#include "expapply.h"
#include "util/LinkTarget.h"

namespace ExpApply {
namespace {

// Accepts any kind byte up to Symlink's value; decodeManifest refuses higher bytes as invalid.
bool _validKind(uint8_t k) { return k <= static_cast<uint8_t>(EKind::Symlink); }

// Cuts at the last slash: "a/b/c" gives "a/b", then "a", then "" for a top-level path.
std::string _parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The format version that brings `m` (one with bases).
uint32_t _versionOf(EMethod m) {
  // Any method other than the two named maps to the Shared version; callers in this file ask only
  // for methods that carry bases.
  switch (m) {
    case EMethod::DeltaFrom:
      return kFormatVersionBases;
    case EMethod::DeltaFromAny:
      return kFormatVersionNewBases;
    default:
      return kFormatVersionShared;
  }
}

// How many bases an entry of method `m` may list.
size_t _minBases(EMethod m) { return m == EMethod::Shared ? 0 : 1; }
// Shared entries may list no bases at all but have their own upper limit; every other base method
// needs at least one.
size_t _maxBases(EMethod m) { return m == EMethod::Shared ? kMaxSharedBases : kMaxBases; }

// The bases of a DeltaFrom, DeltaFromAny or Shared entry on their own: 0 or 21.
int _checkBases(const SEntry& e, const SHeader& h) {
  // This repeats the version test decodeManifest makes before reading the bases.
  if (h.version < _versionOf(e.method)) return EXAPATCH_INVALID_PATCH_FILE;
  if (e.bases.size() < _minBases(e.method) || e.bases.size() > _maxBases(e.method))
    return EXAPATCH_INVALID_PATCH_FILE;
  // Each size is capped at one past the limit before it is added, so the sum cannot wrap. Example
  // with limit 100: sizes 60 and 50 give 110 and are refused. A lone base of 500 passes, since the
  // joint test needs two or more bases.
  uint64_t joined = 0;
  for (const SBase& b : e.bases) {
    if (!isSafeRelativePath(b.path) || b.size == 0) return EXAPATCH_INVALID_PATCH_FILE;
    joined += std::min<uint64_t>(b.size, kMaxJoinedBases + 1);
  }
  if (e.bases.size() > 1 && joined > kMaxJoinedBases) return EXAPATCH_INVALID_PATCH_FILE;
  return EXAPATCH_SUCCESS;
}

// Checks one entry on its own; 0 or 21.
int _checkEntry(const SEntry& e, const SHeader& h) {
  if (!isSafeRelativePath(e.path)) return EXAPATCH_INVALID_PATCH_FILE;
  // An entry absent from both versions would change nothing, so it is refused.
  if (e.oldKind == EKind::None && e.newKind == EKind::None) return EXAPATCH_INVALID_PATCH_FILE;
  if (e.oldKind == EKind::Symlink && e.oldLink.empty()) return EXAPATCH_INVALID_PATCH_FILE;
  // A new link target must be non-empty, free of NUL bytes, and pass isLinkTargetInside at the
  // link's own depth; an old target need only be non-empty.
  if (e.newKind == EKind::Symlink &&
      (e.newLink.empty() || e.newLink.find('\0') != std::string::npos ||
       !isLinkTargetInside(e.path, e.newLink)))
    return EXAPATCH_INVALID_PATCH_FILE;
  // Symlinks carry no mode, so only files and folders have their mode limited to 0777.
  if ((e.newKind == EKind::File || e.newKind == EKind::Dir) && e.mode > 0777)
    return EXAPATCH_INVALID_PATCH_FILE;
  // Every check below concerns how new file content is produced; folders, links and removals end
  // here.
  if (e.newKind != EKind::File) return EXAPATCH_SUCCESS;
  switch (e.method) {
    // Same keeps the old file: sizes and hashes must match, and no data may be attached.
    case EMethod::Same:
      if (e.oldKind != EKind::File || e.oldSize != e.newSize || e.oldHash != e.newHash ||
          e.dataSize != 0)
        return EXAPATCH_INVALID_PATCH_FILE;
      return EXAPATCH_SUCCESS;
    case EMethod::Delta:
      if (e.oldKind != EKind::File) return EXAPATCH_INVALID_PATCH_FILE;
      break;
    case EMethod::Full:
      break;
    case EMethod::Diff:
      // Diff needs a non-empty old file, a non-empty new file, and at least a diff header's worth
      // of data.
      if (h.version < kFormatVersionDiff || e.oldKind != EKind::File || e.oldSize == 0 ||
          e.newSize == 0 || e.dataSize < kDiffHeaderSize)
        return EXAPATCH_INVALID_PATCH_FILE;
      break;
    case EMethod::DeltaFrom:
    case EMethod::DeltaFromAny:
      if (int rc = _checkBases(e, h)) return rc;
      break;
    case EMethod::Shared:
      if (int rc = _checkBases(e, h)) return rc;
      // Written so the sum cannot overflow: the slice from frameOffset of length newSize must end
      // within kMaxSharedFrame.
      if (e.frameOffset > kMaxSharedFrame || e.newSize > kMaxSharedFrame - e.frameOffset)
        return EXAPATCH_INVALID_PATCH_FILE;
      break;
    default:
      return EXAPATCH_INVALID_PATCH_FILE;
  }
  // Content size and data size are zero together or not at all: an empty new file carries no data,
  // and a non-empty one needs some.
  if (e.newSize == 0 && e.dataSize != 0) return EXAPATCH_INVALID_PATCH_FILE;
  if (e.newSize != 0 && e.dataSize == 0) return EXAPATCH_INVALID_PATCH_FILE;
  // Offsets are relative to the patch's data area, and the range must fit inside it; the test
  // avoids adding offset and size.
  if (e.dataOffset > h.dataSize || e.dataSize > h.dataSize - e.dataOffset)
    return EXAPATCH_INVALID_PATCH_FILE;
  return EXAPATCH_SUCCESS;
}

// A new base must be the new content of a file entry listed before `user`,
// made from a blob: it is written before the entry that needs it, and bases
// can never wait on each other in a circle. 0 or 21.
int _checkNewBases(const std::vector<SEntry>& entries, size_t user,
                   const std::unordered_map<std::string, size_t>& byPath) {
  // Only bases whose source is New are looked up here; old bases are not checked here.
  for (const SBase& b : entries[user].bases) {
    if (b.source != EBaseSource::New) continue;
    auto it = byPath.find(b.path);
    // A missing path, or one at or after the user, is refused; with paths sorted, a lower index is
    // also an earlier path.
    if (it == byPath.end() || it->second >= user) return EXAPATCH_INVALID_PATCH_FILE;
    const SEntry& base = entries[it->second];
    // A Same entry cannot serve as a new base, and the base's size and hash must match what the
    // user's base record promises.
    if (base.newKind != EKind::File || base.method == EMethod::Same || base.newSize != b.size ||
        base.newHash != b.hash)
      return EXAPATCH_INVALID_PATCH_FILE;
  }
  return EXAPATCH_SUCCESS;
}

// Entries that share a frame name the same blob and the same bases: the frame
// is decoded once for all of them, so none may see it differently. With new
// bases listed before their entries, no frame can then be made from a file
// of its own (its first entry would have to come before itself), which
// decoding it could never wait for. 0 or 21.
int _checkSharedFrames(const std::vector<SEntry>& entries) {
  std::unordered_map<uint64_t, const SEntry*> first;
  for (const SEntry& e : entries) {
    if (e.newKind != EKind::File || e.method != EMethod::Shared) continue;
    // The data offset identifies the frame; every later entry at that offset is compared with the
    // first one seen there.
    auto [it, added] = first.emplace(e.dataOffset, &e);
    if (added) continue;
    const SEntry& f = *it->second;
    if (f.dataSize != e.dataSize || f.bases.size() != e.bases.size())
      return EXAPATCH_INVALID_PATCH_FILE;
    // Bases are compared in listed order, so the same bases in another order also count as a
    // mismatch.
    for (size_t k = 0; k < e.bases.size(); ++k) {
      const SBase& a = f.bases[k];
      const SBase& b = e.bases[k];
      if (a.path != b.path || a.size != b.size || a.hash != b.hash || a.source != b.source)
        return EXAPATCH_INVALID_PATCH_FILE;
    }
  }
  return EXAPATCH_SUCCESS;
}

}  // namespace

// Unknown values give "?".
const char* kindName(EKind kind) {
  switch (kind) {
    case EKind::None:
      return "none";
    case EKind::File:
      return "file";
    case EKind::Dir:
      return "dir";
    case EKind::Symlink:
      return "symlink";
  }
  return "?";
}

bool isSafeRelativePath(const std::string& path) {
  // Paths must be relative and shorter than kMaxPath.
  if (path.empty() || path.size() >= kMaxPath || path.front() == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // Using <= makes the text after a trailing slash count as a component: "a/" ends in an empty
  // component and is refused, as are "a//b", "./a" and "a/..".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string comp = path.substr(start, slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool isLinkTargetInside(const std::string& linkPath, const std::string& target) {
  // The depth is the number of slashes: "a/b/link" sits two folders below the target, so 2 is
  // passed.
  const size_t depth = static_cast<size_t>(std::count(linkPath.begin(), linkPath.end(), '/'));
  return _Util::isContainedLinkTarget(target, depth);
}

void encodeHeader(const SHeader& h, uint8_t out[kHeaderSize]) {
  std::vector<uint8_t> buf;
  CByteWriter w(&buf);
  w.bytes(kMagic, sizeof kMagic);
  w.u32(h.version);
  w.u32(static_cast<uint32_t>(kHeaderSize));
  w.u64(h.dataOffset);
  w.u64(h.dataSize);
  w.u64(h.manifestOffset);
  w.u64(h.manifestSize);
  w.u64(h.manifestRawSize);
  w.bytes(h.manifestHash.data(), h.manifestHash.size());
  // Fills the rest of the header after the written fields with zero bytes.
  buf.resize(kHeaderSize, 0);
  std::memcpy(out, buf.data(), kHeaderSize);
}

int decodeHeader(const uint8_t* data, size_t size, uint64_t streamSize, SHeader* out) {
  // A wrong magic is treated as invalid, while a right magic with a short header is treated as
  // corrupt.
  if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0)
    return EXAPATCH_INVALID_PATCH_FILE;
  if (size < kHeaderSize) return EXAPATCH_CORRUPT_PATCH_FILE;
  CByteReader r(data + sizeof kMagic, kHeaderSize - sizeof kMagic);
  SHeader h;
  h.version = r.u32();
  uint32_t headerSize = r.u32();
  h.dataOffset = r.u64();
  h.dataSize = r.u64();
  h.manifestOffset = r.u64();
  h.manifestSize = r.u64();
  h.manifestRawSize = r.u64();
  r.digest(&h.manifestHash);
  if (r.failed()) return EXAPATCH_CORRUPT_PATCH_FILE;
  if (h.version < kFormatVersion || h.version > kFormatVersionMax)
    return EXAPATCH_INVALID_PATCH_FILE;
  if (headerSize != kHeaderSize) return EXAPATCH_CORRUPT_PATCH_FILE;
  // Tests off + len <= streamSize without adding the two, so huge values cannot wrap.
  auto fits = [streamSize](uint64_t off, uint64_t len) {
    return off <= streamSize && len <= streamSize - off;
  };
  // Both regions must start after the header and end within the stream; the raw-size cap bounds
  // the buffer readPatchIndex allocates.
  if (h.dataOffset < kHeaderSize || !fits(h.dataOffset, h.dataSize) ||
      h.manifestOffset < kHeaderSize || !fits(h.manifestOffset, h.manifestSize) ||
      h.manifestSize == 0 || h.manifestRawSize > kMaxManifestRaw)
    return EXAPATCH_CORRUPT_PATCH_FILE;
  *out = h;
  return EXAPATCH_SUCCESS;
}

uint32_t formatVersionFor(const std::vector<SEntry>& entries) {
  uint32_t version = kFormatVersion;
  for (const SEntry& e : entries) {
    if (e.newKind != EKind::File) continue;
    // The result is the highest version any new file's method requires, never lower than
    // kFormatVersion.
    if (hasBases(e.method)) version = std::max(version, _versionOf(e.method));
    if (e.method == EMethod::Diff) version = std::max(version, kFormatVersionDiff);
  }
  return version;
}

std::vector<uint8_t> encodeManifest(const std::vector<SEntry>& entries) {
  std::vector<uint8_t> buf;
  CByteWriter w(&buf);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const SEntry& e : entries) {
    w.text(e.path);
    w.u8(static_cast<uint8_t>(e.oldKind));
    w.u8(static_cast<uint8_t>(e.newKind));
    if (e.oldKind == EKind::File) {
      w.u64(e.oldSize);
      w.bytes(e.oldHash.data(), e.oldHash.size());
    } else if (e.oldKind == EKind::Symlink) {
      w.text(e.oldLink);
    }
    if (e.newKind == EKind::File) {
      w.u64(e.newSize);
      w.bytes(e.newHash.data(), e.newHash.size());
      w.u16(static_cast<uint16_t>(e.mode));
      w.u8(static_cast<uint8_t>(e.method));
      w.u64(e.dataOffset);
      w.u64(e.dataSize);
      if (e.method == EMethod::Shared) w.u64(e.frameOffset);
      if (hasBases(e.method)) {
        // The base count is one byte; decoding refuses counts outside the method's limits.
        w.u8(static_cast<uint8_t>(e.bases.size()));
        for (const SBase& b : e.bases) {
          // Only methods with base sources write a source byte per base, matching what
          // decodeManifest reads.
          if (hasBaseSources(e.method)) w.u8(static_cast<uint8_t>(b.source));
          w.text(b.path);
          w.u64(b.size);
          w.bytes(b.hash.data(), b.hash.size());
        }
      }
    } else if (e.newKind == EKind::Dir) {
      w.u16(static_cast<uint16_t>(e.mode));
    } else if (e.newKind == EKind::Symlink) {
      w.text(e.newLink);
    }
  }
  return buf;
}

int decodeManifest(const uint8_t* data, size_t size, const SHeader& h, std::vector<SEntry>* out) {
  CByteReader r(data, size);
  uint32_t count = r.u32();
  if (r.failed()) return EXAPATCH_CORRUPT_PATCH_FILE;
  // every entry takes at least 4 bytes: a count larger than that is a lie
  if (count > size / 4) return EXAPATCH_CORRUPT_PATCH_FILE;
  // The count bound above keeps this reserve from allocating for a forged count.
  std::vector<SEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    SEntry e;
    r.text(&e.path);
    uint8_t oldKind = r.u8();
    uint8_t newKind = r.u8();
    if (r.failed()) return EXAPATCH_CORRUPT_PATCH_FILE;
    if (!_validKind(oldKind) || !_validKind(newKind)) return EXAPATCH_INVALID_PATCH_FILE;
    e.oldKind = static_cast<EKind>(oldKind);
    e.newKind = static_cast<EKind>(newKind);
    if (e.oldKind == EKind::File) {
      e.oldSize = r.u64();
      r.digest(&e.oldHash);
    } else if (e.oldKind == EKind::Symlink) {
      r.text(&e.oldLink);
    }
    if (e.newKind == EKind::File) {
      e.newSize = r.u64();
      r.digest(&e.newHash);
      e.mode = r.u16();
      e.method = static_cast<EMethod>(r.u8());
      e.dataOffset = r.u64();
      e.dataSize = r.u64();
      // an older format has no such method: refused, not misread
      if (e.method == EMethod::Diff && h.version < kFormatVersionDiff)
        return EXAPATCH_INVALID_PATCH_FILE;
      // The version test comes before the base fields are read, so an older patch is never parsed
      // with a layout it lacks.
      if (hasBases(e.method)) {
        // an older format has no such method: refused, not misread
        if (h.version < _versionOf(e.method)) return EXAPATCH_INVALID_PATCH_FILE;
        if (e.method == EMethod::Shared) e.frameOffset = r.u64();
        uint8_t count = r.u8();
        if (r.failed()) return EXAPATCH_CORRUPT_PATCH_FILE;
        if (count < _minBases(e.method) || count > _maxBases(e.method))
          return EXAPATCH_INVALID_PATCH_FILE;
        e.bases.resize(count);
        for (SBase& b : e.bases) {
          if (hasBaseSources(e.method)) {
            uint8_t source = r.u8();
            if (r.failed()) return EXAPATCH_CORRUPT_PATCH_FILE;
            if (source > static_cast<uint8_t>(EBaseSource::New)) return EXAPATCH_INVALID_PATCH_FILE;
            b.source = static_cast<EBaseSource>(source);
          }
          r.text(&b.path);
          b.size = r.u64();
          r.digest(&b.hash);
        }
      }
    } else if (e.newKind == EKind::Dir) {
      e.mode = r.u16();
    } else if (e.newKind == EKind::Symlink) {
      r.text(&e.newLink);
    }
    if (r.failed()) return EXAPATCH_CORRUPT_PATCH_FILE;
    if (int rc = _checkEntry(e, h)) return rc;
    // Paths must rise strictly; this also refuses duplicates, so byPath below holds one index per
    // path.
    if (!entries.empty() && !(entries.back().path < e.path)) return EXAPATCH_INVALID_PATCH_FILE;
    entries.push_back(std::move(e));
  }
  if (!r.atEnd()) return EXAPATCH_CORRUPT_PATCH_FILE;

  // A listed ancestor must be a directory in every version in which the entry
  // exists: no path may lead through a symbolic link or a file.
  std::unordered_map<std::string, size_t> byPath;
  // Built only after all entries are parsed, because the checks below look up paths anywhere in
  // the list.
  byPath.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) byPath.emplace(entries[i].path, i);
  // New bases are checked only for file entries whose method records base sources.
  for (size_t i = 0; i < entries.size(); ++i)
    if (hasBaseSources(entries[i].method) && entries[i].newKind == EKind::File)
      if (int rc = _checkNewBases(entries, i, byPath)) return rc;
  if (int rc = _checkSharedFrames(entries)) return rc;
  for (const SEntry& e : entries) {
    // Walks every ancestor to the top: for "a/b/c" it looks up "a/b", then "a", skipping unlisted
    // ones. If "a" is listed as an old symlink and "a/b/c" existed in the old version, the patch
    // is refused.
    for (std::string p = _parentOf(e.path); !p.empty(); p = _parentOf(p)) {
      auto it = byPath.find(p);
      if (it == byPath.end()) continue;
      const SEntry& a = entries[it->second];
      if (e.oldKind != EKind::None && a.oldKind != EKind::Dir) return EXAPATCH_INVALID_PATCH_FILE;
      if (e.newKind != EKind::None && a.newKind != EKind::Dir) return EXAPATCH_INVALID_PATCH_FILE;
    }
  }
  *out = std::move(entries);
  return EXAPATCH_SUCCESS;
}

int readPatchIndex(const CPatchStream& stream, SPatchIndex* out) {
  // Allocation failures anywhere below, including the buffers sized from the header, return
  // EXAPATCH_OUT_OF_MEMORY.
  try {
    uint8_t head[kHeaderSize];
    // A stream shorter than the header is still read, so decodeHeader can tell a wrong magic from
    // a short file.
    size_t headSize = static_cast<size_t>(std::min<uint64_t>(kHeaderSize, stream.size()));
    if (int rc = stream.read(0, head, headSize)) return rc == EXAPATCH_READ_FAILED ? rc : 20;
    SHeader h;
    if (int rc = decodeHeader(head, headSize, stream.size(), &h)) return rc;

    // manifestSize was checked to fit within the stream, so this buffer is never larger than the
    // patch.
    std::vector<uint8_t> packed(static_cast<size_t>(h.manifestSize));
    if (int rc = stream.read(h.manifestOffset, packed.data(), packed.size()))
      return rc == EXAPATCH_READ_FAILED ? rc : EXAPATCH_CORRUPT_PATCH_FILE;
    // The compressed bytes are hashed before zstd reads them.
    if (sha256(packed.data(), packed.size()) != h.manifestHash) return EXAPATCH_CORRUPT_PATCH_FILE;
    unsigned long long content = ZSTD_getFrameContentSize(packed.data(), packed.size());
    // The frame must declare exactly the raw size from the header, which decodeHeader capped; the
    // output buffer is sized to match.
    if (content != h.manifestRawSize) return EXAPATCH_CORRUPT_PATCH_FILE;
    std::vector<uint8_t> raw(static_cast<size_t>(h.manifestRawSize));
    // Producing fewer bytes than declared also counts as corruption.
    size_t got = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
    if (ZSTD_isError(got) || got != raw.size()) return EXAPATCH_CORRUPT_PATCH_FILE;
    out->header = h;
    // The header is stored even when the manifest then fails to decode.
    return decodeManifest(raw.data(), raw.size(), h, &out->entries);
  } catch (const std::bad_alloc&) {
    return EXAPATCH_OUT_OF_MEMORY;
  }
}

}  // namespace ExpApply
