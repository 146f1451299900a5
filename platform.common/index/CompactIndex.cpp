// The compact form of a kept index: encoding and the checked decoding.
#include "CompactIndex.h"

#include <cstring>

#include "Crc32.h"
#include "util/LinkTarget.h"

namespace Launcher {

namespace {

// "ZIBKIDX" and the layout's version; a change of the layout changes it.
constexpr char kMagic[8] = {'Z', 'I', 'B', 'K', 'I', 'D', 'X', '1'};
// kind, method, mode, size, offset, compressed, and two string lengths
constexpr size_t kMinEntryBytes = 1 + 2 + 4 + 8 + 8 + 8 + 4 + 4;

template <typename T>
void _put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void _putText(std::string& out, const std::string& text) {
  _put(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Reads from [at, end) and never past it; a read past the end fails this and
// every later read.
class _Reader {
 public:
  _Reader(const char* begin, const char* end) : _at(begin), _end(end) {}
  template <typename T>
  bool get(T& value) {
    if (static_cast<size_t>(_end - _at) < sizeof(T)) return false;
    std::memcpy(&value, _at, sizeof(T));
    _at += sizeof(T);
    return true;
  }
  bool getText(std::string& text) {
    uint32_t size = 0;
    if (!get(size) || static_cast<size_t>(_end - _at) < size) return false;
    text.assign(_at, size);
    _at += size;
    return true;
  }
  size_t left() const { return static_cast<size_t>(_end - _at); }

 private:
  const char* _at;
  const char* _end;
};

bool _readEntry(_Reader& in, IndexedFile& file) {
  uint8_t kind = 0;
  std::string second;
  if (!in.get(kind) || !in.get(file.method) || !in.get(file.mode) || !in.get(file.size) ||
      !in.get(file.localHeaderOffset) || !in.get(file.compressedSize) || !in.getText(file.path) ||
      !in.getText(second))
    return false;
  if (kind > static_cast<uint8_t>(IndexedFile::Kind::Directory)) return false;
  file.kind = static_cast<IndexedFile::Kind>(kind);
  // the rule every stat of the quick check relies on: beneath the install folder
  if (!_Util::isContainedLinkTarget(file.path, 0)) return false;
  if (file.kind == IndexedFile::Kind::File) {
    if (second.size() != 64) return false;
    file.sha256 = std::move(second);
  } else if (file.kind == IndexedFile::Kind::Link) {
    file.linkTarget = std::move(second);
  } else if (!second.empty()) {
    return false;
  }
  return true;
}

}  // namespace

std::string compactIndexPath(const std::string& recordPath) { return recordPath + ".index.bin"; }

std::string encodeCompactIndex(const FileIndex& index, const IndexFileIdentity& source) {
  std::string out(kMagic, sizeof(kMagic));
  size_t bytes = 0;
  for (const IndexedFile& file : index.files)
    bytes += kMinEntryBytes + file.path.size() + file.sha256.size() + file.linkTarget.size();
  out.reserve(128 + index.component.size() + index.version.size() + index.packageFile.size() +
              bytes);
  _put(out, source.size);
  _put(out, source.modifiedSeconds);
  _put(out, source.modifiedNanoseconds);
  _put(out, source.inode);
  _put(out, source.device);
  _putText(out, index.component);
  _putText(out, index.version);
  _putText(out, index.packageFile);
  _put(out, index.packageSize);
  _put(out, static_cast<uint64_t>(index.files.size()));
  for (const IndexedFile& file : index.files) {
    _put(out, static_cast<uint8_t>(file.kind));
    _put(out, file.method);
    _put(out, file.mode);
    _put(out, file.size);
    _put(out, file.localHeaderOffset);
    _put(out, file.compressedSize);
    _putText(out, file.path);
    _putText(out, file.kind == IndexedFile::Kind::Link ? file.linkTarget : file.sha256);
  }
  _put(out, crc32Update(kCrc32Initial, out.data(), out.size()));
  return out;
}

bool decodeCompactIndex(const std::string& bytes, const IndexFileIdentity& source, FileIndex& out) {
  out = FileIndex();
  if (bytes.size() < sizeof(kMagic) + sizeof(uint32_t) ||
      std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
    return false;
  const size_t body = bytes.size() - sizeof(uint32_t);
  uint32_t crc = 0;
  std::memcpy(&crc, bytes.data() + body, sizeof(crc));
  if (crc32Update(kCrc32Initial, bytes.data(), body) != crc) return false;
  _Reader in(bytes.data() + sizeof(kMagic), bytes.data() + body);
  IndexFileIdentity made;
  uint64_t count = 0;
  if (!in.get(made.size) || !in.get(made.modifiedSeconds) || !in.get(made.modifiedNanoseconds) ||
      !in.get(made.inode) || !in.get(made.device) || !(made == source) ||
      !in.getText(out.component) || !in.getText(out.version) || !in.getText(out.packageFile) ||
      !in.get(out.packageSize) || !in.get(count) || count > in.left() / kMinEntryBytes)
    return false;
  out.files.resize(static_cast<size_t>(count));
  for (IndexedFile& file : out.files) {
    if (!_readEntry(in, file)) return false;
  }
  return in.left() == 0;
}

}  // namespace Launcher
