#include "Manifest.h"

#include <errno.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <stdio.h>

#include "FileErrors.h"
#include "util/Utf8.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

using TWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void _string(TWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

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

bool checkNotes(const std::string& notes, const std::string& where, std::string* error) {
  if (notes.size() > kMaxNotesBytes) {
    *error = where + " hold " + std::to_string(notes.size()) +
             " bytes; release notes are at most " + std::to_string(kMaxNotesBytes) +
             " bytes (launchers ignore longer ones)";
    return false;
  }
  size_t i = 0;
  while (i < notes.size()) {
    const size_t at = i;
    uint32_t cp = 0;
    if (!_Util::decodeUtf8(notes, i, cp)) {
      *error = where + " are not UTF-8 text (byte " + std::to_string(at) + ")";
      return false;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control && cp != '\t' && cp != '\n' && cp != '\r') {
      char code[16];
      snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      *error = where + " hold the control character " + code + " at byte " + std::to_string(at) +
               "; launchers show plain text only";
      return false;
    }
  }
  return true;
}

bool readNotesFile(const std::string& path, std::string* notes, std::string* error) {
  std::string text;
  const int err = _Util::readFileWithLimit(path, kMaxNotesBytes, text);
  if (err == EFBIG) {
    *error = "the notes in '" + path + "' are larger than " + std::to_string(kMaxNotesBytes) +
             " bytes (launchers ignore longer ones)";
    return false;
  }
  if (!fileOk(err, "cannot read notes", path, error) ||
      !checkNotes(text, "the notes in '" + path + "'", error))
    return false;
  *notes = text;
  return true;
}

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
  if (!manifest.notes.empty()) {
    w.Key("notes");
    _string(w, manifest.notes);
  }
  w.Key("full");
  _item(w, manifest.full);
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
