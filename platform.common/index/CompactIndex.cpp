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
  bool getText(std::string_view& text) {
    uint32_t size = 0;
    if (!get(size) || static_cast<size_t>(_end - _at) < size) return false;
    text = std::string_view(_at, size);
    _at += size;
    return true;
  }
  bool getText(std::string& text) {
    std::string_view view;
    if (!getText(view)) return false;
    text.assign(view.data(), view.size());
    return true;
  }
  size_t left() const { return static_cast<size_t>(_end - _at); }

 private:
  const char* _at;
  const char* _end;
};

// The checks every entry passes, whichever way it is read. `scratch` is the
// caller's, reused so that no entry allocates.
bool _entryIsSound(uint8_t kind, std::string_view path, std::string_view second,
                   std::string& scratch) {
  if (kind > static_cast<uint8_t>(IndexedFile::Kind::Directory)) return false;
  // the rule every stat of the quick check relies on: beneath the install folder
  scratch.assign(path.data(), path.size());
  if (!_Util::isContainedLinkTarget(scratch, 0)) return false;
  switch (static_cast<IndexedFile::Kind>(kind)) {
    case IndexedFile::Kind::File:
      return second.size() == 64;
    case IndexedFile::Kind::Link:
      return true;
    default:
      return second.empty();
  }
}

// One entry's fields up to its texts, as views.
bool _readEntryView(_Reader& in, uint8_t& kind, IndexedFile& file, std::string_view& path,
                    std::string_view& second) {
  return in.get(kind) && in.get(file.method) && in.get(file.mode) && in.get(file.size) &&
         in.get(file.localHeaderOffset) && in.get(file.compressedSize) && in.getText(path) &&
         in.getText(second);
}

bool _readEntry(_Reader& in, IndexedFile& file, std::string& scratch) {
  uint8_t kind = 0;
  std::string_view path, second;
  if (!_readEntryView(in, kind, file, path, second) || !_entryIsSound(kind, path, second, scratch))
    return false;
  file.kind = static_cast<IndexedFile::Kind>(kind);
  file.path.assign(path.data(), path.size());
  if (file.kind == IndexedFile::Kind::File)
    file.sha256.assign(second.data(), second.size());
  else if (file.kind == IndexedFile::Kind::Link)
    file.linkTarget.assign(second.data(), second.size());
  return true;
}

// The checked head of a compact form, up to its entries: the reader then
// stands on the first entry and `count` is how many follow.
bool _readHead(const std::string& bytes, const IndexFileIdentity& source, _Reader& in,
               std::string_view& component, std::string_view& version,
               std::string_view& packageFile, uint64_t& packageSize, uint64_t& count) {
  if (bytes.size() < sizeof(kMagic) + sizeof(uint32_t) ||
      std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
    return false;
  const size_t body = bytes.size() - sizeof(uint32_t);
  uint32_t crc = 0;
  std::memcpy(&crc, bytes.data() + body, sizeof(crc));
  if (crc32Update(kCrc32Initial, bytes.data(), body) != crc) return false;
  in = _Reader(bytes.data() + sizeof(kMagic), bytes.data() + body);
  IndexFileIdentity made;
  return in.get(made.size) && in.get(made.modifiedSeconds) && in.get(made.modifiedNanoseconds) &&
         in.get(made.inode) && in.get(made.device) && made == source && in.getText(component) &&
         in.getText(version) && in.getText(packageFile) && in.get(packageSize) && in.get(count) &&
         count <= in.left() / kMinEntryBytes;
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
  _Reader in(nullptr, nullptr);
  std::string_view component, version, packageFile;
  uint64_t count = 0;
  if (!_readHead(bytes, source, in, component, version, packageFile, out.packageSize, count))
    return false;
  out.component.assign(component.data(), component.size());
  out.version.assign(version.data(), version.size());
  out.packageFile.assign(packageFile.data(), packageFile.size());
  out.files.resize(static_cast<size_t>(count));
  std::string scratch;
  for (IndexedFile& file : out.files) {
    if (!_readEntry(in, file, scratch)) return false;
  }
  return in.left() == 0;
}

bool viewCompactIndex(const std::string& bytes, const IndexFileIdentity& source,
                      CompactIndexView& out) {
  out = CompactIndexView();
  _Reader in(nullptr, nullptr);
  std::string_view component, packageFile;
  uint64_t packageSize = 0, count = 0;
  if (!_readHead(bytes, source, in, component, out.version, packageFile, packageSize, count))
    return false;
  out.files.resize(static_cast<size_t>(count));
  std::string scratch;
  IndexedFile fields;  // the numbers of one entry; its texts stay empty
  for (CompactEntryView& file : out.files) {
    uint8_t kind = 0;
    std::string_view second;
    if (!_readEntryView(in, kind, fields, file.path, second) ||
        !_entryIsSound(kind, file.path, second, scratch))
      return false;
    file.kind = static_cast<IndexedFile::Kind>(kind);
    file.size = fields.size;
  }
  return in.left() == 0;
}

}  // namespace Launcher
