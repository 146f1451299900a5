/*
 * Decodes one ZIP entry's data from a CZipSource chunk by chunk. Stored data is copied through and
 * deflated data goes through CRawInflate. Every output chunk is counted against uncompressedSize
 * and folded into the CRC before ZipOutput receives it. pump may be called again with a growing
 * limit: _consumed keeps the position, and SUCCESS with done false means the readable bytes ran
 * out. done becomes true only after _check confirms the size, the CRC and the end of the deflate
 * stream. decodeZipEntry is the single-call form over the whole entry.
 */
#include "ZipEntryDecoder.h"

#include <algorithm>

#include "ZipRecords.h"
#include "util/Logger.h"

namespace Launcher {

using namespace ZipRecords;

CZipEntryDecoder::CZipEntryDecoder(const ZipEntry& entry, uint64_t dataOffset)
    : _entry(entry), _dataOffset(dataOffset) {
  // Only supported deflated entries get an inflater; stored entries leave it empty, and pump
  // copies their bytes through _emit.
  if (supported() && _entry.method == kMethodDeflated) _inflater.emplace();
}

bool CZipEntryDecoder::supported() const {
  return (_entry.flag & kFlagEncrypted) == 0 &&
         (_entry.method == kMethodStored || _entry.method == kMethodDeflated);
}

RESULT_CODE CZipEntryDecoder::pump(const CZipSource& source, uint64_t limit,
                                   std::vector<char>& in, std::vector<char>& out,
                                   const ZipOutput& output, const std::function<bool()>& stop,
                                   bool& done) {
  done = false;
  if (!supported()) {
    _Util::Logger::debug("zip: entry method %u flag %u not supported", _entry.method,
                         _entry.flag);
    return FAIL_TO_OPEN_ZIP_ITEM;
  }
  // Allocating the decoder state can fail; that is reported as an entry that cannot be opened.
  if (_inflater && !_inflater->isReady()) return FAIL_TO_OPEN_ZIP_ITEM;
  // end is capped at limit, so a partly available package is read up to limit and a later pump
  // resumes from _consumed.
  const uint64_t end = std::min(dataEnd(), limit);
  while (_consumed < _entry.compressedSize) {
    if (stop()) return USERCANCELED;
    const uint64_t from = _dataOffset + _consumed;
    // Returning SUCCESS here leaves done false, so the caller knows to call again with a larger
    // limit.
    if (from >= end) return SUCCESS;  // the rest is not readable yet
    const size_t size = static_cast<size_t>(std::min<uint64_t>(in.size(), end - from));
    if (!source.readAt(from, in.data(), size)) {
      _Util::Logger::debug("zip: package ends inside an entry");
      return FAIL_TO_READ_ZIP_ITEM;
    }
    _consumed += size;
    const RESULT_CODE r = _inflater ? _inflate(in.data(), size, out, output, stop)
                                    : _emit(in.data(), size, output);
    if (r != SUCCESS) return r;
  }
  const RESULT_CODE r = _check();
  done = r == SUCCESS;
  return r;
}

RESULT_CODE CZipEntryDecoder::_emit(const char* data, size_t size, const ZipOutput& output) {
  _produced += size;
  // The size test comes before the CRC and the output. If an entry declares 100 bytes and gives
  // chunks of 60 and 50, the second brings _produced to 110 and fails, so those 50 bytes are never
  // written.
  if (_produced > _entry.uncompressedSize) {
    // never write what the space check did not count
    _Util::Logger::debug("zip: entry gives more than its %llu bytes",
                         static_cast<unsigned long long>(_entry.uncompressedSize));
    return FAIL_TO_READ_ZIP_ITEM;
  }
  _crc = crc32Update(_crc, data, size);
  return output(data, size);
}

RESULT_CODE CZipEntryDecoder::_inflate(const char* data, size_t size, std::vector<char>& out,
                                       const ZipOutput& output,
                                       const std::function<bool()>& stop) {
  // Once the stream has ended, any further compressed bytes of the entry lie after it.
  if (_streamEnded) return FAIL_TO_READ_ZIP_ITEM;  // bytes after the deflate stream
  _inflater->setInput(data, size);
  for (;;) {
    if (stop()) return USERCANCELED;
    size_t produced = 0;
    const CRawInflate::EStep step = _inflater->inflate(out.data(), out.size(), produced);
    if (step == CRawInflate::EStep::CORRUPT) {
      _Util::Logger::debug("zip: damaged deflate data in the entry at %llu",
                           static_cast<unsigned long long>(_entry.localHeaderOffset));
      return FAIL_TO_READ_ZIP_ITEM;
    }
    // NEED_INPUT means this chunk is used up, so pump reads the next one.
    if (step == CRawInflate::EStep::NEED_INPUT) return SUCCESS;
    _streamEnded = step == CRawInflate::EStep::END;
    if (produced > 0) {
      const RESULT_CODE r = _emit(out.data(), produced, output);
      if (r != SUCCESS) return r;
    }
    if (_streamEnded) {
      // inputLeft includes whole bytes held in the decoder's bit buffer. Anything left means the
      // entry's compressed size is larger than its stream.
      if (_inflater->inputLeft() == 0) return SUCCESS;
      _Util::Logger::debug("zip: bytes after the deflate stream of the entry at %llu",
                           static_cast<unsigned long long>(_entry.localHeaderOffset));
      return FAIL_TO_READ_ZIP_ITEM;
    }
  }
}

RESULT_CODE CZipEntryDecoder::_check() const {
  // Stored entries compare only size and CRC; deflated ones must also have reached the end of
  // their stream.
  if ((_inflater && !_streamEnded) || _produced != _entry.uncompressedSize ||
      _crc != _entry.crc) {
    _Util::Logger::debug("zip: entry gave %llu bytes crc %08x, %llu crc %08x expected%s",
                         static_cast<unsigned long long>(_produced), static_cast<unsigned>(_crc),
                         static_cast<unsigned long long>(_entry.uncompressedSize), _entry.crc,
                         _inflater && !_streamEnded ? " (the deflate stream did not end)" : "");
    return FAIL_TO_READ_ZIP_ITEM;
  }
  return SUCCESS;
}

RESULT_CODE decodeZipEntry(const CZipSource& source, const ZipEntry& entry, uint64_t dataOffset,
                           std::vector<char>& in, std::vector<char>& out, const ZipOutput& output,
                           const std::function<bool()>& stop) {
  CZipEntryDecoder decoder(entry, dataOffset);
  // dataOffset plus compressedSize must fit in 64 bits before the entry's end is compared with
  // what the source can read.
  if (decoder.supported() && (entry.compressedSize > UINT64_MAX - dataOffset ||
                              decoder.dataEnd() > source.readable())) {
    _Util::Logger::debug("zip: the entry at %llu ends beyond the package",
                         static_cast<unsigned long long>(entry.localHeaderOffset));
    return FAIL_TO_READ_ZIP_ITEM;
  }
  bool done = false;
  const RESULT_CODE r = decoder.pump(source, decoder.dataEnd(), in, out, output, stop, done);
  // With the whole entry in reach, SUCCESS without done is still reported as a read failure.
  return r == SUCCESS && !done ? FAIL_TO_READ_ZIP_ITEM : r;
}

}  // namespace Launcher
