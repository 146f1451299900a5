// The index format: reading its fields and writing it (zibindex).
#include "FileIndex.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <unordered_set>

#include "Util_Json.h"

namespace Launcher {

namespace {

// the fixed part of a ZIP local header, before its name and extra field
constexpr uint64_t kLocalHeaderBytes = 30;
// Permission, set-id and sticky bits only; a mode carrying file-type bits is refused.
constexpr uint32_t kMaxMode = 07777;

// Fails on a missing member and on any value that is not an unsigned 64-bit integer, such as a
// negative number, a fraction or a string.
bool _readUint(const _Util::JsonValue& object, const char* name, uint64_t& out) {
  const _Util::JsonValue* value = _Util::getMemberPtr(object, name);
  if (value == nullptr || !value->IsUint64()) return false;
  out = value->GetUint64();
  return true;
}

// Copies by length, so embedded NUL characters survive.
bool _readString(const _Util::JsonValue& object, const char* name, std::string& out) {
  const _Util::JsonValue* value = _Util::getMemberPtr(object, name);
  if (value == nullptr || !value->IsString()) return false;
  out.assign(value->GetString(), value->GetStringLength());
  return true;
}

// Exactly 64 lowercase hex characters; an uppercase digest is refused.
bool _isLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every kind other than Link or Directory is written as "file", which matches what _readKind
// accepts back.
const char* _kindName(IndexedFile::Kind kind) {
  switch (kind) {
    case IndexedFile::Kind::Link:
      return "link";
    case IndexedFile::Kind::Directory:
      return "dir";
    default:
      return "file";
  }
}

bool _readKind(const std::string& name, IndexedFile::Kind& kind) {
  if (name == "file") {
    kind = IndexedFile::Kind::File;
  } else if (name == "link") {
    kind = IndexedFile::Kind::Link;
  } else if (name == "dir") {
    kind = IndexedFile::Kind::Directory;
  } else {
    return false;
  }
  return true;
}

// The entry's place in the package: its local header, name and data lie
// before the package's end.
bool _withinPackage(const IndexedFile& file, uint64_t packageSize) {
  // The offset is checked against packageSize first, so the subtractions cannot wrap. Example:
  // package 1000, offset 900, path "a/b": fixed = 33, 33 <= 100, so compressed may be at most 67.
  const uint64_t fixed = kLocalHeaderBytes + file.path.size();
  if (file.localHeaderOffset > packageSize || fixed > packageSize - file.localHeaderOffset)
    return false;
  return file.compressedSize <= packageSize - file.localHeaderOffset - fixed;
}

// Checks one JSON entry and fills `file`; on false, `file` may hold fields that were read before
// the failure.
bool _readEntry(const _Util::JsonValue& value, uint64_t packageSize, IndexedFile& file) {
  if (!value.IsObject()) return false;
  std::string type;
  if (!_readString(value, "path", file.path) || file.path.empty()) return false;
  if (!_readString(value, "type", type) || !_readKind(type, file.kind)) return false;
  uint64_t mode = 0;
  // Mode is required unless the entry is a link; a link without a mode keeps mode 0.
  if (_Util::getMemberPtr(value, "mode") != nullptr) {
    if (!_readUint(value, "mode", mode) || mode > kMaxMode) return false;
  } else if (file.kind != IndexedFile::Kind::Link) {
    return false;
  }
  file.mode = static_cast<uint32_t>(mode);
  // Directories carry no data, so their offset, sizes and method keep their defaults.
  if (file.kind == IndexedFile::Kind::Directory) return true;
  uint64_t method = 0;
  if (!_readUint(value, "offset", file.localHeaderOffset) ||
      !_readUint(value, "compressed", file.compressedSize) || !_readUint(value, "method", method))
    return false;
  // Only ZIP method 0 (stored) and 8 (deflate) are accepted.
  if (method != 0 && method != 8) return false;
  file.method = static_cast<uint16_t>(method);
  if (!_withinPackage(file, packageSize)) return false;
  if (file.kind == IndexedFile::Kind::Link)
    return _readString(value, "target", file.linkTarget) && !file.linkTarget.empty();
  if (!_readUint(value, "size", file.size) || !_readString(value, "sha256", file.sha256))
    return false;
  if (!_isLowerHexDigest(file.sha256)) return false;
  // A stored entry must have a compressed size equal to its size; a deflated one may have any.
  return file.method != 0 || file.compressedSize == file.size;
}

}  // namespace

// `out` is reset first, so on failure it may hold a partly read index, not the caller's old one.
RESULT_CODE readFileIndexFields(const std::string& text, FileIndex& out) {
  out = FileIndex();
  // The size cap is checked before parsing, so oversized text is never handed to the JSON parser.
  if (text.size() > kMaxFileIndexBytes) return INVALID_FORMAT;
  _Util::JsonDocument document;
  if (!_Util::parse(document, text)) return FAIL_TO_PARSE_JSON;
  if (!document.IsObject()) return INVALID_FORMAT;
  uint64_t format = 0;
  if (!_readUint(document, "format", format) || format != kFileIndexFormat) return INVALID_FORMAT;
  const _Util::JsonValue* package = _Util::getMemberPtr(document, "package");
  if (!_readString(document, "component", out.component) || out.component.empty() ||
      !_readString(document, "version", out.version) || out.version.empty() || package == nullptr ||
      !_readString(*package, "file", out.packageFile) || out.packageFile.empty() ||
      !_readUint(*package, "size", out.packageSize))
    return INVALID_FORMAT;
  const _Util::JsonValue* files = _Util::getMemberPtr(document, "files");
  if (files == nullptr || !files->IsArray()) return INVALID_FORMAT;
  // The entries are sized up front and filled in place; a bad entry stops the loop, leaving later
  // ones default.
  out.files.resize(files->Size());
  std::unordered_set<std::string> paths;
  paths.reserve(files->Size());
  for (rapidjson::SizeType i = 0; i < files->Size(); ++i) {
    if (!_readEntry((*files)[i], out.packageSize, out.files[i])) return INVALID_FORMAT;
    // A path that appears twice makes the whole index invalid, not just the later entry.
    if (!paths.insert(out.files[i].path).second) return INVALID_FORMAT;
  }
  return SUCCESS;
}

// Writes the head with a RapidJSON writer and leaves the outer object open, then appends the files
// array by hand and closes both with "]}", so each entry sits on its own line.
std::string serializeFileIndex(const FileIndex& index) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> head(buffer);
  head.StartObject();
  head.Key("format");
  head.Int(kFileIndexFormat);
  head.Key("component");
  head.String(index.component.data(), static_cast<rapidjson::SizeType>(index.component.size()));
  head.Key("version");
  head.String(index.version.data(), static_cast<rapidjson::SizeType>(index.version.size()));
  head.Key("package");
  head.StartObject();
  head.Key("file");
  head.String(index.packageFile.data(), static_cast<rapidjson::SizeType>(index.packageFile.size()));
  head.Key("size");
  head.Uint64(index.packageSize);
  head.EndObject();
  // The buffer holds "{…,"package":{…}" with the outer brace still open; the files text continues
  // that object.
  std::string text(buffer.GetString(), buffer.GetSize());
  text += ",\n\"files\": [";
  for (size_t i = 0; i < index.files.size(); ++i) {
    const IndexedFile& file = index.files[i];
    // A RapidJSON Writer takes a single root value, so each entry gets a cleared buffer and a
    // fresh writer.
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> entry(buffer);
    entry.StartObject();
    entry.Key("path");
    entry.String(file.path.data(), static_cast<rapidjson::SizeType>(file.path.size()));
    entry.Key("type");
    entry.String(_kindName(file.kind));
    // Links get no mode, matching the reader, where mode is optional only for links.
    if (file.kind != IndexedFile::Kind::Link) {
      entry.Key("mode");
      entry.Uint(file.mode);
    }
    if (file.kind == IndexedFile::Kind::File) {
      entry.Key("size");
      entry.Uint64(file.size);
      entry.Key("sha256");
      entry.String(file.sha256.data(), static_cast<rapidjson::SizeType>(file.sha256.size()));
    } else if (file.kind == IndexedFile::Kind::Link) {
      entry.Key("target");
      entry.String(file.linkTarget.data(),
                   static_cast<rapidjson::SizeType>(file.linkTarget.size()));
    }
    // Directories get no offset, compressed size or method, which the reader never asks of them.
    if (file.kind != IndexedFile::Kind::Directory) {
      entry.Key("offset");
      entry.Uint64(file.localHeaderOffset);
      entry.Key("compressed");
      entry.Uint64(file.compressedSize);
      entry.Key("method");
      entry.Uint(file.method);
    }
    entry.EndObject();
    // Comma before every entry but the first, keeping the array valid JSON.
    text += i == 0 ? "\n " : ",\n ";
    text.append(buffer.GetString(), buffer.GetSize());
  }
  text += "\n]}\n";
  return text;
}

}  // namespace Launcher
