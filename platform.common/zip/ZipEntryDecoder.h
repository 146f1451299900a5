#pragma once
// The data of one entry, stored or deflated, decoded from a package source
// with one rule for every reader: the data is the entry's compressed size in
// bytes, a deflate stream must end exactly at its last byte (bytes after the
// end of the stream are damage), the output may never exceed the declared
// size (it fails as soon as it would: nothing the space check did not count
// is written), and at the end the byte count and the CRC-32 must match.
//
// The decoder follows a growing source: pump() decodes what lies below a
// limit and can be called again once more bytes are readable. A complete
// package is decoded with one pump() whose limit is the end of the data.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Crc32.h"
#include "RawInflate.h"
#include "ZipHeaders.h"
#include "ZipSource.h"
#include "_base.h"

namespace Launcher {

// Receives each piece of an entry's output; a code other than SUCCESS stops
// the decoding with that code.
using ZipOutput = std::function<RESULT_CODE(const char* data, size_t size)>;

class CZipEntryDecoder {
 public:
  // `entry` gives method, flags, sizes and CRC (the central values when the
  // directory was read); its data starts at `dataOffset`.
  CZipEntryDecoder(const ZipEntry& entry, uint64_t dataOffset);
  CZipEntryDecoder(const CZipEntryDecoder&) = delete;
  CZipEntryDecoder& operator=(const CZipEntryDecoder&) = delete;

  // Whether the decoder can read this entry: not encrypted, stored or
  // deflated. pump() gives FAIL_TO_OPEN_ZIP_ITEM otherwise.
  bool supported() const;

  // Decodes what lies below `limit` (a source offset), reading into `in` and
  // inflating into `out` (each at least 2 bytes; their sizes set the read and
  // output block sizes), polling `stop` before every read and every output
  // block. `done` once the data is complete and checked. SUCCESS;
  // USERCANCELED; FAIL_TO_OPEN_ZIP_ITEM (unsupported entry, no memory for the
  // inflater); FAIL_TO_READ_ZIP_ITEM (read error, damaged data, bytes after
  // the deflate stream, wrong CRC or size); or the first code `output` gives.
  RESULT_CODE pump(const CZipSource& source, uint64_t limit, std::vector<char>& in,
                   std::vector<char>& out, const ZipOutput& output,
                   const std::function<bool()>& stop, bool& done);

  // Where the entry's data ends in the package.
  uint64_t dataEnd() const { return _dataOffset + _entry.compressedSize; }

 private:
  RESULT_CODE _emit(const char* data, size_t size, const ZipOutput& output);
  RESULT_CODE _inflate(const char* data, size_t size, std::vector<char>& out,
                       const ZipOutput& output, const std::function<bool()>& stop);
  RESULT_CODE _check() const;

  const ZipEntry _entry;
  const uint64_t _dataOffset;
  std::optional<CRawInflate> _inflater;  // deflated entries only
  bool _streamEnded = false;
  uint64_t _consumed = 0;
  uint64_t _produced = 0;
  uint32_t _crc = kCrc32Initial;
};

// Decodes the whole entry from a complete package with one pump() (`in` and
// `out` as there). The codes of pump(), and FAIL_TO_READ_ZIP_ITEM when the
// data lies beyond the end of the source. Safe from several threads at once on one
// source that allows it (CPackageFile).
RESULT_CODE decodeZipEntry(const CZipSource& source, const ZipEntry& entry, uint64_t dataOffset,
                           std::vector<char>& in, std::vector<char>& out, const ZipOutput& output,
                           const std::function<bool()>& stop);

}  // namespace Launcher
