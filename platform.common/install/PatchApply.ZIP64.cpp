// Reading the entries of a package directly: central header fields, local
// header, and the stored or deflated data with its CRC-32, through pread on a
// descriptor shared by the unpacking threads.

#include "PatchApply.ZIP64.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Crc32.h"
#include "RawInflate.h"
#include "util/ByteOrder.h"
#include "util/Logger.h"
#include "ZipRecords.h"

namespace Launcher {
namespace PatchApply {

namespace {

using namespace ZipRecords;

// The data of the ZIP64 block inside an extra field, or null.
const unsigned char* _findZip64Block(const unsigned char* extra, size_t size, size_t& blockSize) {
  // Each record of the extra field is a little-endian 2-byte id and 2-byte length, followed by
  // that many data bytes; `at` steps from record to record.
  size_t at = 0;
  // A full 4-byte record header must fit, so trailing bytes shorter than that are ignored rather
  // than read.
  while (extra != nullptr && at + 4 <= size) {
    const uint16_t id = _Util::loadLe16(extra + at);
    const size_t length = _Util::loadLe16(extra + at + 2);
    // A record whose length runs past the field ends the search with null instead of reading
    // beyond `size`; e.g. size 10, a record at 0 with length 8 needs 12 bytes, so null.
    if (at + 4 + length > size) return nullptr;
    if (id == kZip64BlockId) {
      blockSize = length;
      return extra + at + 4;
    }
    at += 4 + length;
  }
  return nullptr;
}

// Reads exactly `size` bytes at `offset`; false on an error or the end of the
// file.
bool _readAt(int fd, uint64_t offset, void* into, size_t size) {
  char* at = static_cast<char*>(into);
  while (size > 0) {
    // pread takes a signed off_t, and an offset above INT64_MAX would turn negative in the cast,
    // so the read fails instead.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const ssize_t got = ::pread(fd, at, size, static_cast<off_t>(offset));
    // A signal arrived before any byte was read: the same read is retried.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes arrived; a short positive read just loops for
    // the rest.
    if (got <= 0) return false;
    at += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool _localSizeAgrees(uint32_t local, uint64_t central) {
  // Only the low 32 bits of the central value are compared; e.g. a central size of 0x100000005
  // agrees with a local 5.
  return local == kMarker32 || local == static_cast<uint32_t>(central);
}

bool _applyZip64Block(const unsigned char* extra, size_t size, uint64_t& uncompressedSize,
                      uint64_t& compressedSize, uint64_t& localHeaderOffset, bool hasDiskMarker) {
  size_t blockSize = 0;
  const unsigned char* block = _findZip64Block(extra, size, blockSize);
  // Without a ZIP64 block the header values stay as they are, and the entry is accepted.
  if (block == nullptr) return true;
  size_t at = 0;
  // The block carries exactly the fields whose header value is the marker,
  // in this order.
  for (uint64_t* field : {&uncompressedSize, &compressedSize, &localHeaderOffset}) {
    // Only fields that hold the marker are in the block, so `at` advances only for them; e.g. with
    // just compressedSize marked, bytes 0 to 7 of the block become compressedSize.
    if (*field != kMarker32) continue;
    // A block too short for a marked field fails the entry.
    if (at + 8 > blockSize) return false;
    *field = _Util::loadLe64(block + at);
    at += 8;
  }
  // When the disk number also holds its marker, the block must still hold its 4-byte disk field
  // after the 8-byte ones; the value itself is not used.
  return !hasDiskMarker || at + 4 <= blockSize;
}

// The window caches package bytes from `_start`, with `_filled` of them valid, so small header
// reads close together cost one pread between them.
bool _PackageWindow::read(uint64_t offset, void* into, size_t size) {
  // A read larger than the whole window goes straight to the file and leaves the cached bytes as
  // they were.
  if (size > _window.size()) return _readAt(_fd, offset, into, size);
  // A read is served from the cache only when it lies wholly inside the filled part; e.g. _start
  // 1000, _filled 4096, offset 5000, size 200 reaches 4200 > 4096, so the window is refilled from
  // 5000.
  if (offset < _start || offset - _start + size > _filled) {
    // refill from `offset`; a short read near the end of the file is kept
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    ssize_t got;
    do {
      got = ::pread(_fd, _window.data(), _window.size(), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    _start = offset;
    // A failed pread leaves an empty window at the new start, so the next read tries the file
    // again.
    _filled = got > 0 ? static_cast<size_t>(got) : 0;
    // Fewer bytes than asked after a refill means the file ends inside the requested span.
    if (_filled < size) return false;
  }
  std::memcpy(into, _window.data() + (offset - _start), size);
  return true;
}

bool _hasZip64Block(const unsigned char* extra, size_t size) {
  size_t blockSize = 0;
  return _findZip64Block(extra, size, blockSize) != nullptr;
}

bool _readZip64Entry(_PackageWindow& package, uint64_t centralOffset, const unsigned char* extra,
                     size_t size, _Zip64Entry& entry) {
  unsigned char header[kCentralHeaderSize];
  // The signature is checked before any field of the header is trusted.
  if (!package.read(centralOffset, header, sizeof(header)) ||
      _Util::loadLe32(header) != kCentralSignature)
    return false;
  // Fields are read at their fixed offsets. Both sizes and the local offset are 32-bit here, and a
  // field holding the marker is replaced from the ZIP64 block at the end.
  entry.flag = _Util::loadLe16(header + 8);
  entry.method = _Util::loadLe16(header + 10);
  entry.crc = _Util::loadLe32(header + 16);
  entry.compressedSize = _Util::loadLe32(header + 20);
  entry.uncompressedSize = _Util::loadLe32(header + 24);
  entry.nameLength = _Util::loadLe16(header + 28);
  // Only the disk number's marker matters: it tells _applyZip64Block that the block also carries a
  // disk field.
  const uint32_t disk = _Util::loadLe16(header + 34);
  entry.localHeaderOffset = _Util::loadLe32(header + 42);
  // The name follows the fixed header directly. The extra field is not read here; the caller
  // passes it in.
  entry.name.resize(entry.nameLength);
  if (entry.nameLength > 0 &&
      !package.read(centralOffset + sizeof(header), &entry.name[0], entry.nameLength))
    return false;
  return _applyZip64Block(extra, size, entry.uncompressedSize, entry.compressedSize,
                          entry.localHeaderOffset, disk == kMarker16);
}

bool _readEntrySpanEnd(_PackageWindow& package, _Zip64Entry& entry, uint64_t& end) {
  unsigned char local[kLocalHeaderSize];
  if (!package.read(entry.localHeaderOffset, local, sizeof(local)) ||
      _Util::loadLe32(local) != kLocalSignature)
    return false;
  // Data starts after the local header's own name and extra fields, whose lengths can differ from
  // the central ones; e.g. offset 100 with a 10-byte name and a 20-byte extra gives 100 + the
  // fixed size + 30.
  const uint64_t header =
      kLocalHeaderSize + _Util::loadLe16(local + 26) + _Util::loadLe16(local + 28);
  // Both sums are checked against UINT64_MAX before they are made, so neither dataOffset nor `end`
  // can wrap.
  if (entry.localHeaderOffset > UINT64_MAX - header ||
      entry.compressedSize > UINT64_MAX - entry.localHeaderOffset - header)
    return false;
  entry.dataOffset = entry.localHeaderOffset + header;
  end = entry.dataOffset + entry.compressedSize;
  // With a data descriptor the CRC and sizes follow the data, so the local fields for them are not
  // compared; only the method and name length are.
  const bool described = (entry.flag & kFlagDataDescriptor) != 0;
  entry.localMatches =
      _Util::loadLe16(local + 8) == entry.method &&
      _Util::loadLe16(local + 26) == entry.nameLength &&
      (described || (_Util::loadLe32(local + 14) == entry.crc &&
                     _localSizeAgrees(_Util::loadLe32(local + 18), entry.compressedSize) &&
                     _localSizeAgrees(_Util::loadLe32(local + 22), entry.uncompressedSize)));
  // The local name is read and compared only once the cheaper fields already agree.
  if (entry.localMatches && entry.nameLength > 0) {
    // the name that is written is the central one: the local one must be it
    std::string localName(entry.nameLength, '\0');
    entry.localMatches =
        package.read(entry.localHeaderOffset + sizeof(local), &localName[0], localName.size()) &&
        localName == entry.name;
  }
  // A disagreement still returns true: it stays in localMatches and is refused when the data is
  // read.
  return true;
}

RESULT_CODE _readZip64EntryData(int fd, const _Zip64Entry& entry, std::vector<char>& buffer,
                                const std::function<bool()>& canceled,
                                const std::function<RESULT_CODE(const char*, size_t)>& consume) {
  // An entry whose local header disagreed fails here, before any of its bytes are read.
  if (!entry.localMatches) {
    _Util::Logger::debug("unzip: local header at %llu does not match its central header",
                         static_cast<unsigned long long>(entry.localHeaderOffset));
    return FAIL_TO_OPEN_ZIP_ITEM;
  }
  if ((entry.flag & kFlagEncrypted) != 0 ||
      (entry.method != kMethodStored && entry.method != kMethodDeflated)) {
    _Util::Logger::debug("unzip: entry method %u flag %u not supported", entry.method, entry.flag);
    return FAIL_TO_OPEN_ZIP_ITEM;
  }
  const bool deflated = entry.method == kMethodDeflated;
  // Stored data is handed on from the whole buffer; deflated data is read into
  // the first half and inflated into the second.
  const size_t inputSize = deflated ? buffer.size() / 2 : buffer.size();
  char* input = buffer.data();
  char* output = buffer.data() + inputSize;
  const size_t outputSize = buffer.size() - inputSize;

  // Held as optional, so a stored entry never constructs an inflater.
  std::optional<CRawInflate> inflater;
  if (deflated) {
    inflater.emplace();
    if (!inflater->isReady()) return FAIL_TO_OPEN_ZIP_ITEM;
  }

  uint64_t readOffset = entry.dataOffset;
  uint64_t compressedLeft = entry.compressedSize;
  uint64_t produced = 0;
  uint32_t crc = kCrc32Initial;
  bool ended = false;
  // Every chunk passes the declared-size check before it is hashed or handed to `consume`, so
  // consume never sees bytes beyond uncompressedSize.
  auto deliver = [&](const char* data, size_t length) {
    produced += length;
    if (produced > entry.uncompressedSize) {
      // more than the header declared: never write what the space check did not count
      _Util::Logger::debug("unzip: entry gives more than its %llu bytes",
                           static_cast<unsigned long long>(entry.uncompressedSize));
      return FAIL_TO_READ_ZIP_ITEM;
    }
    crc = crc32Update(crc, data, length);
    return consume(data, length);
  };

  while (!ended) {
    if (canceled()) return USERCANCELED;
    // Stored data ends exactly when its compressed bytes run out. Deflated data must reach END
    // before that, so running out first is an error.
    if (compressedLeft == 0) {
      if (!deflated) break;
      return FAIL_TO_READ_ZIP_ITEM;  // the deflate stream did not end
    }
    // Each read takes at most one input buffer's worth of the entry's remaining compressed bytes.
    const size_t want =
        compressedLeft < inputSize ? static_cast<size_t>(compressedLeft) : inputSize;
    if (!_readAt(fd, readOffset, input, want)) {
      _Util::Logger::debug("unzip: package ends inside an entry");
      return FAIL_TO_READ_ZIP_ITEM;
    }
    readOffset += want;
    compressedLeft -= want;
    if (!deflated) {
      const RESULT_CODE r = deliver(input, want);
      if (r != SUCCESS) return r;
      continue;
    }
    inflater->setInput(input, want);
    // Inflate until the input is used up and no output is left pending; bytes
    // after the end of the stream are left unread.
    do {
      if (canceled()) return USERCANCELED;
      size_t length = 0;
      const CRawInflate::EStep step = inflater->inflate(output, outputSize, length);
      // NEED_INPUT means this chunk is used up with no output pending, so the outer loop reads the
      // next one.
      if (step == CRawInflate::EStep::NEED_INPUT) break;
      if (step == CRawInflate::EStep::CORRUPT) {
        _Util::Logger::debug("unzip: damaged deflate data in the entry at %llu",
                             static_cast<unsigned long long>(entry.localHeaderOffset));
        return FAIL_TO_READ_ZIP_ITEM;
      }
      if (length > 0) {
        const RESULT_CODE r = deliver(output, length);
        if (r != SUCCESS) return r;
      }
      // After END the outer loop stops as well, and any compressed bytes the entry still has are
      // never read.
      ended = step == CRawInflate::EStep::END;
    } while (!ended);
  }
  // Both the byte count and the CRC must equal the central header's; a stream that ended early
  // fails here on the count.
  if (produced != entry.uncompressedSize || crc != entry.crc) {
    _Util::Logger::debug("unzip: entry gave %llu bytes crc %08x, %llu crc %08x expected",
                         static_cast<unsigned long long>(produced), static_cast<unsigned>(crc),
                         static_cast<unsigned long long>(entry.uncompressedSize), entry.crc);
    return FAIL_TO_READ_ZIP_ITEM;
  }
  return SUCCESS;
}

// Copies bytes [begin, begin + length) of a stored entry's data, counted from dataOffset, and
// hands each chunk to `consume` with its offset in the entry. Ranges cut by _storedRanges can
// therefore be copied by different threads, each writing at its own offset. The range's CRC-32
// starts afresh, for _combinedCrc to join.
RESULT_CODE _readStoredRange(
    int fd, const _Zip64Entry& entry, uint64_t begin, uint64_t length, std::vector<char>& buffer,
    const std::function<bool()>& canceled,
    const std::function<RESULT_CODE(uint64_t offset, const char*, size_t)>& consume,
    uint32_t& crc) {
  uint32_t sum = kCrc32Initial;
  uint64_t at = begin;
  const uint64_t end = begin + length;
  while (at < end) {
    if (canceled()) return USERCANCELED;
    // e.g. a 16 MiB range with a 1 MiB buffer takes sixteen reads, the last one being whatever is
    // left.
    const size_t want = end - at < buffer.size() ? static_cast<size_t>(end - at) : buffer.size();
    if (!_readAt(fd, entry.dataOffset + at, buffer.data(), want)) {
      _Util::Logger::debug("unzip: package ends inside an entry");
      return FAIL_TO_READ_ZIP_ITEM;
    }
    sum = crc32Update(sum, buffer.data(), want);
    const RESULT_CODE r = consume(at, buffer.data(), want);
    if (r != SUCCESS) return r;
    at += want;
  }
  // `crc` is written only when the whole range was read and consumed.
  crc = sum;
  return SUCCESS;
}

}  // namespace PatchApply
}  // namespace Launcher
