// The ZIB patch file format.
//
//   header   (kHeaderSize bytes, little-endian)
//     magic "ZIBPATCH" | u32 format version | u32 header size
//     u64 data offset | u64 data size | u64 manifest offset
//     u64 manifest size (compressed) | u64 manifest size (raw)
//     manifest SHA-256 (of the compressed bytes) | zero padding
//   data     the blobs of the entries, each one zstd frame
//   manifest one zstd frame holding the entry list
//
// Manifest (raw): u32 entry count, then per entry, sorted by path bytes:
//   u16 path length | path (relative, '/'-separated) | u8 old kind | u8 new kind
//   old file:    u64 size | SHA-256
//   old symlink: u16 length | target
//   new file:    u64 size | SHA-256 | u16 mode | u8 method
//                | u64 blob offset (in data) | u64 blob size
//                | (method DeltaFrom only) u8 base count
//                  | per base: u16 length | path | u64 size | SHA-256
//                | (method DeltaFromAny only) u8 base count
//                  | per base: u8 source (0 old tree, 1 new file of this
//                    patch) | u16 length | path | u64 size | SHA-256
//                | (method Shared only) u64 place in the frame's content
//                  | u8 base count | per base: as for DeltaFromAny
//   new dir:     u16 mode
//   new symlink: u16 length | target
// An entry says what a path holds in the old version and in the new one;
// paths the two versions share unchanged are not listed. File digests are
// fileDigest() values (SHA-256 over the SHA-256 of each 4 MiB piece).
//
// Format versions: 1 has the methods Same, Full and Delta. 2 adds DeltaFrom,
// whose blob is compressed against one or more files of the OLD tree at any
// paths (a renamed or moved file, a near copy under another name); the
// manifest names them with size and digest, and the applier reads them from
// the old tree before anything changes and refuses a base that differs. A
// patch without DeltaFrom entries is written as version 1, byte for byte as
// before, so every reader takes it; a reader that knows only version 1
// refuses a version 2 patch as not acceptable.
//
// 3 adds DeltaFromAny, whose bases may also be NEW files of the same patch:
// files of one release share much with each other (compiled modules, the
// same tables in many libraries), which bases from the old tree alone cannot
// reach. A new base names a file entry listed before the entry that uses it
// (so the bases of a patch never form a cycle) with the size and digest that
// entry gives its new content, and the entry is made from a method other than
// Same; the applier writes the base first and reads its written content back,
// refusing it when it differs. A patch without DeltaFromAny entries declares
// version 2 or 1 exactly as before; readers of 1 and 2 refuse version 3.
//
// 4 adds Shared: several small files compressed as one frame, which they all
// name as their blob (same offset and size), each at its own place in the
// frame's content. Small files of one release repeat each other (compiled
// modules share whole runs of code and tables), which one stream finds and
// separate frames each pay for again. The frame is compressed against the
// bases its entries list: each lists the same ones (none, or up to
// kMaxSharedBases, sourced as for DeltaFromAny), which the reader checks. The
// frame holds at most kMaxSharedFrame bytes; the applier decodes it once for
// all its entries. A patch without Shared entries declares version 3 or lower
// as before; readers of 1 to 3 refuse 4.
//
// 5 adds Diff: the new file made from runs of the old file at the same path
// plus a byte difference, and bytes of its own (DiffDecoder.h has the blob's
// layout). A program whose code moved differs from its old version by a
// small amount in nearly every run of bytes, which a difference stream keeps
// small and a frame's copies cannot. A patch without Diff entries declares
// version 4 or lower as before; readers of 1 to 4 refuse 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Sha256.h"

namespace ExpApply {

class CPatchStream;

constexpr char kMagic[8] = {'Z', 'I', 'B', 'P', 'A', 'T', 'C', 'H'};
constexpr uint32_t kFormatVersion = 1;          // Same, Full, Delta
constexpr uint32_t kFormatVersionBases = 2;     // adds DeltaFrom
constexpr uint32_t kFormatVersionNewBases = 3;  // adds DeltaFromAny
constexpr uint32_t kFormatVersionShared = 4;    // adds Shared
constexpr uint32_t kFormatVersionDiff = 5;     // adds Diff
constexpr uint32_t kFormatVersionMax = kFormatVersionDiff;
constexpr size_t kMaxBases = 8;  // bases of one DeltaFrom or DeltaFromAny entry
constexpr size_t kMaxSharedBases = 255;  // bases of a Shared entry (its whole frame's)
// The content of a frame that Shared entries share is at most this large.
constexpr uint64_t kMaxSharedFrame = 16ull << 20;
// Bases of one entry beyond the first are joined in memory to form the
// prefix: their sizes together stay below this.
constexpr uint64_t kMaxJoinedBases = 64ull << 20;
constexpr size_t kHeaderSize = 96;
constexpr uint64_t kMaxManifestRaw = 512ull << 20;
constexpr size_t kMaxPath = 4096;

enum class EKind : uint8_t { None = 0, File = 1, Dir = 2, Symlink = 3 };

// How a new file's bytes are made.
enum class EMethod : uint8_t {
  Same = 0,   // the old file's bytes (only its mode changes)
  Full = 1,   // the blob is the file, compressed
  Delta = 2,  // the blob is the file compressed with the old file as prefix
  // the blob is the file compressed with the listed old files, joined in
  // order, as prefix (format version 2)
  DeltaFrom = 3,
  // as DeltaFrom, each base a file of the old tree or a new file of this
  // patch listed earlier (format version 3)
  DeltaFromAny = 4,
  // the file is a part of the blob's content, a frame several entries share,
  // compressed against the bases as DeltaFromAny lists them, which may be
  // none (format version 4)
  Shared = 5,
  // the blob is the old file's runs plus a byte difference and bytes of the
  // new file's own, against the old file at the same path (format version 5)
  Diff = 6,
};

// Where a base's bytes come from.
enum class EBaseSource : uint8_t {
  Old = 0,  // the old tree's file at the path
  New = 1,  // the new content of the patch's entry at the path
};

// A file whose bytes a DeltaFrom, DeltaFromAny or Shared entry is compressed
// against.
struct SBase {
  std::string path;
  uint64_t size = 0;
  Digest hash{};
  EBaseSource source = EBaseSource::Old;
};

// Whether `m` names bases (DeltaFrom, DeltaFromAny, Shared).
inline bool hasBases(EMethod m) {
  return m == EMethod::DeltaFrom || m == EMethod::DeltaFromAny || m == EMethod::Shared;
}
// Whether `m` says where each base comes from (DeltaFromAny, Shared).
inline bool hasBaseSources(EMethod m) { return m == EMethod::DeltaFromAny || m == EMethod::Shared; }

struct SEntry {
  std::string path;
  EKind oldKind = EKind::None;
  EKind newKind = EKind::None;
  uint64_t oldSize = 0;
  Digest oldHash{};
  std::string oldLink;
  uint64_t newSize = 0;
  Digest newHash{};
  uint32_t mode = 0;  // permission bits (0777) of a new file or directory
  EMethod method = EMethod::Full;
  uint64_t dataOffset = 0;  // relative to the data section
  uint64_t dataSize = 0;
  std::string newLink;
  std::vector<SBase> bases;  // DeltaFrom, DeltaFromAny and Shared only
  uint64_t frameOffset = 0;  // Shared: where the file starts in the frame's content
};

struct SHeader {
  uint32_t version = kFormatVersion;
  uint64_t dataOffset = kHeaderSize;
  uint64_t dataSize = 0;
  uint64_t manifestOffset = 0;
  uint64_t manifestSize = 0;
  uint64_t manifestRawSize = 0;
  Digest manifestHash{};
};

struct SPatchIndex {
  SHeader header;
  std::vector<SEntry> entries;
};

void encodeHeader(const SHeader& h, uint8_t out[kHeaderSize]);
std::vector<uint8_t> encodeManifest(const std::vector<SEntry>& entries);

// The lowest format version that carries `entries` (see the top of this file).
uint32_t formatVersionFor(const std::vector<SEntry>& entries);

// Reads a header. Returns 0, 21 (not a patch of a version this reader knows), or 20 (damaged,
// or not fitting a stream of `streamSize` bytes).
int decodeHeader(const uint8_t* data, size_t size, uint64_t streamSize, SHeader* out);

// Parses and checks a raw manifest against `h`: 20 when the bytes do not parse,
// 21 when they parse into an unacceptable patch (unsafe paths, entries out of
// order, blobs outside the data section, kinds that contradict each other, a
// method unknown to `h.version`, a new base that is no file written earlier
// in the list or differs from it, entries sharing a frame that differ on its
// size or bases).
int decodeManifest(const uint8_t* data, size_t size, const SHeader& h, std::vector<SEntry>* out);

// Reads and checks header and manifest of a patch stream. Returns 0, 20, 21,
// 2 (out of memory) or 3 (read error).
int readPatchIndex(const CPatchStream& stream, SPatchIndex* out);

// A path is acceptable when it is relative, non-empty, shorter than kMaxPath,
// and has no empty, "." or ".." components and no NUL byte.
bool isSafeRelativePath(const std::string& path);

// Whether the symbolic link `linkPath` -> `target` may be installed: the same
// rule the ZIP unpacker applies (util/LinkTarget.h): relative, ".." only at
// the start, never above the root, so that no other link of the tree can lead
// it out either.
bool isLinkTargetInside(const std::string& linkPath, const std::string& target);

const char* kindName(EKind kind);

}  // namespace ExpApply
