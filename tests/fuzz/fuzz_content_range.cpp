// libFuzzer target for what a server says about a range answer: any bytes as
// a Content-Range value, checked against a range and a package size taken
// from the input's first 16 bytes, and the same bytes read as a list of ranges
// to merge. Aborts when a value is accepted that does not name the asked
// range, or when the merged ranges overlap, leave the package, or lose a
// byte that was asked for.

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RangeFetch.h"

namespace {

using Launcher::RangeFetch::ByteRange;

uint64_t _take(const uint8_t*& data, size_t& size) {
  uint64_t value = 0;
  const size_t n = size < 8 ? size : 8;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint8_t* at = data;
  size_t left = size;
  const uint64_t packageSize = (_take(at, left) % (1ull << 40)) + 1;
  const uint64_t offset = _take(at, left) % packageSize;
  const ByteRange asked{offset, packageSize - offset};
  if (Launcher::RangeFetch::contentRangeIs(text, asked, packageSize)) {
    const std::string named =
        std::to_string(asked.offset) + "-" + std::to_string(asked.offset + asked.length - 1) + "/";
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos || text.compare(start + 6, named.size(), named) != 0) ::abort();
  }

  std::vector<ByteRange> ranges;
  while (left >= 4) {
    const uint64_t start = _take(at, left) % (packageSize + 10);
    const uint64_t length = left >= 2 ? _take(at, left) % 100000 : 0;
    ranges.push_back(ByteRange{start, length});
  }
  const uint64_t gap = packageSize % 70000;
  const auto merged = Launcher::RangeFetch::mergeRanges(ranges, packageSize, gap);
  for (size_t i = 0; i < merged.size(); ++i) {
    if (merged[i].length == 0 || merged[i].offset + merged[i].length > packageSize) ::abort();
    if (i > 0 && merged[i - 1].offset + merged[i - 1].length + gap > merged[i].offset) ::abort();
  }
  for (const ByteRange& range : ranges) {
    if (range.offset >= packageSize || range.length == 0) continue;
    bool covered = false;
    for (const ByteRange& m : merged) {
      covered = covered || (m.offset <= range.offset && range.offset < m.offset + m.length);
    }
    if (!covered) ::abort();
  }
  return 0;
}
