/*
 * Serializes an SManifest into the launcher's update manifest JSON, indented by two spaces. Keys
 * are written in a fixed order, and each optional field is left out when its value marks it unset.
 */
#include "Manifest.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace ZibRelease {
namespace {

using TWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void _string(TWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Item keys are written in the order file, size, type, then sha256 only when it is set.
void _item(TWriter& w, const SManifestItem& item) {
  w.StartObject();
  w.Key("file");
  _string(w, item.file);
  w.Key("size");
  w.Uint64(item.size);
  w.Key("type");
  _string(w, item.type);
  if (!item.sha256.empty()) {
    w.Key("sha256");
    _string(w, item.sha256);
  }
  w.EndObject();
}

}  // namespace

std::string manifestJson(const SManifest& manifest) {
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("update");
  w.StartObject();
  w.Key("name");
  _string(w, manifest.name);
  w.Key("version");
  _string(w, manifest.version);
  w.Key("path");
  _string(w, manifest.path);
  // A serial of 0 is written; only a negative value means none.
  if (manifest.serial >= 0) {
    w.Key("serial");
    w.Int64(manifest.serial);
  }
  if (!manifest.expires.empty()) {
    w.Key("expires");
    _string(w, manifest.expires);
  }
  if (!manifest.channel.empty()) {
    w.Key("channel");
    _string(w, manifest.channel);
  }
  w.Key("full");
  _item(w, manifest.full);
  // The index item is written here rather than through _item because it carries no "type".
  if (!manifest.index.file.empty()) {
    w.Key("index");
    w.StartObject();
    w.Key("file");
    _string(w, manifest.index.file);
    w.Key("size");
    w.Uint64(manifest.index.size);
    if (!manifest.index.sha256.empty()) {
      w.Key("sha256");
      _string(w, manifest.index.sha256);
    }
    w.EndObject();
  }
  w.Key("from");
  w.StartObject();
  // Versions are written in the vector's order; nothing sorts or merges them.
  for (const auto& [version, item] : manifest.from) {
    _string(w, version);
    _item(w, item);
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace ZibRelease
