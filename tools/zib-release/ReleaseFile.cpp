/*
 * Reads a release description from a JSON file into one SReleaseFile. The top-level members fill a
 * set of default publish options and the key file. Each entry of "components" then starts from a
 * copy of those defaults and overrides them with its own members. A CReader built with the
 * description's folder does every member check. On the first failure it writes a message naming
 * the member into one shared string and returns false. The && chains stop at that first false, so
 * only the first offence is reported, and the result reaches the caller only when every check
 * passes.
 */
#include "ReleaseFile.h"

#include <set>
#include <utility>

#include "FileErrors.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"

namespace ZibRelease {
namespace {

// The description is read whole into memory, so a larger file fails at the read and is never
// parsed.
constexpr size_t kMaxReleaseFile = 1 << 20;
// This is the only text form "from" accepts; any other text is an error, and an object lists the
// source versions one by one.
const char* const kAllPublished = "all published";

using _Util::JsonValue;

// `path` taken from the folder `base` unless absolute.
std::string _resolve(const std::string& base, const std::string& path) {
  // An absolute path, or an empty base, leaves the path as written; for example base "rel" turns
  // "cdn" into "rel/cdn", while "/srv/cdn" stays as it is.
  if (path.empty() || path[0] == '/' || base.empty()) return path;
  return base + "/" + path;
}

// Holds the folder used to resolve paths and the error string that every check writes to. Each
// method returns true and leaves its output untouched when an optional member is absent, so
// defaults already in the output survive.
class CReader {
 public:
  CReader(const std::string& base, std::string* error) : _base(base), _error(error) {}

  // A text member; `required` ones must be there. False on a wrong type.
  bool text(const JsonValue& object, const char* name, const std::string& where, bool required,
            std::string* out) {
    const JsonValue* v = _Util::getMemberPtr(object, name);
    if (v == nullptr && !required) return true;
    // A member that is present but empty fails even when it is optional; only a missing member
    // counts as absent.
    if (v == nullptr || !v->IsString() || v->GetStringLength() == 0)
      return _fail(where + "\"" + name + "\" must be a non-empty text");
    *out = v->GetString();
    return true;
  }

  bool path(const JsonValue& object, const char* name, const std::string& where, bool required,
            std::string* out) {
    std::string value;
    if (!text(object, name, where, required, &value)) return false;
    // An absent optional path leaves the output, such as an inherited default, as it was; only a
    // given path is resolved against the description's folder.
    if (!value.empty()) *out = _resolve(_base, value);
    return true;
  }

  bool number(const JsonValue& object, const char* name, const std::string& where, int lo, int hi,
              int* out) {
    const JsonValue* v = _Util::getMemberPtr(object, name);
    // An absent number keeps the default. The range is inclusive: "level": 23 against 1..22 fails,
    // and so does a value that is not an int.
    if (v == nullptr) return true;
    if (!v->IsInt() || v->GetInt() < lo || v->GetInt() > hi)
      return _fail(where + "\"" + name + "\" must be a number from " + std::to_string(lo) + " to " +
                   std::to_string(hi));
    *out = v->GetInt();
    return true;
  }

  bool flag(const JsonValue& object, const char* name, const std::string& where, bool* out) {
    const JsonValue* v = _Util::getMemberPtr(object, name);
    if (v == nullptr) return true;
    if (!v->IsBool()) return _fail(where + "\"" + name + "\" must be true or false");
    *out = v->GetBool();
    return true;
  }

  bool channel(const JsonValue& object, const std::string& where, std::string* out) {
    std::string value;
    if (!text(object, "channel", where, false, &value)) return false;
    // An absent channel keeps the inherited value, which for a component is the top-level channel.
    if (value.empty()) return true;
    if (!CdnLayout::isValidChannel(value))
      return _fail(where + "\"channel\" '" + value +
                   "' is not a channel name (lower-case letters, digits, '-')");
    *out = value;
    return true;
  }

  bool from(const JsonValue& object, const std::string& where, SPublishOptions* o) {
    const JsonValue* v = _Util::getMemberPtr(object, "from");
    if (v == nullptr) return true;
    if (v->IsString() && std::string(v->GetString()) == kAllPublished) {
      o->fromAllPublished = true;
      return true;
    }
    if (!v->IsObject())
      return _fail(where + "\"from\" must be \"all published\" or an object of version: folder");
    for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) {
      const std::string version = m->name.GetString();
      // This compares against o->version, so "version" must be read first; readReleaseFile does
      // so, which lets a component refuse itself as a source.
      if (!CdnLayout::isValidVersion(version) || version == o->version)
        return _fail(where + "\"from\" names '" + version +
                     "', which is not an earlier version's name");
      if (!m->value.IsString() || m->value.GetStringLength() == 0)
        return _fail(where + "\"from\" \"" + version + "\" must name a folder");
      // Each source folder is resolved against the description's folder and appended in the
      // object's member order.
      o->from.emplace_back(version, _resolve(_base, m->value.GetString()));
    }
    return true;
  }

  // "notes": the text itself, or {"file": PATH} naming a file (relative to
  // the description's folder) that holds it.
  bool notes(const JsonValue& object, const std::string& where, SPublishOptions* o) {
    const JsonValue* v = _Util::getMemberPtr(object, "notes");
    if (v == nullptr) return true;
    if (v->IsString()) {
      const std::string value(v->GetString(), v->GetStringLength());
      // checkNotes writes its own message into the shared error string.
      if (!checkNotes(value, where + "\"notes\"", _error)) return false;
      o->notes = value;
      return true;
    }
    std::string file;
    // The object must hold exactly one member, "file". An extra member or a wrong type gives this
    // generic message, which replaces what text() wrote.
    if (!v->IsObject() || v->MemberCount() != 1 ||
        !text(*v, "file", where + "\"notes\": ", true, &file))
      return _fail(where + "\"notes\" must be a text or {\"file\": \"notes.md\"}");
    // readNotesFile reports its own failures into the shared error string.
    return readNotesFile(_resolve(_base, file), &o->notes, _error);
  }

  bool incremental(const JsonValue& object, const std::string& where, SPublishOptions* o) {
    std::string value;
    if (!text(object, "incremental", where, false, &value)) return false;
    // An absent value or "patch" leaves o->incremental as it was; only "zip" changes it.
    if (value.empty() || value == "patch") return true;
    if (value == "zip") {
      o->incremental = EIncremental::Zip;
      return true;
    }
    return _fail(where + "\"incremental\" must be \"patch\" or \"zip\"");
  }

  // Public so that readReleaseFile can report its own checks through the same string and with the
  // same false result.
  bool _fail(const std::string& why) {
    *_error = why;
    return false;
  }

 private:
  std::string _base;
  std::string* _error;
};

}  // namespace

bool readReleaseFile(const std::string& path, SReleaseFile* out, std::string* error) {
  std::string text;
  // fileOk turns a failed or oversized read into a "cannot read" message naming the path.
  if (!fileOk(_Util::readFileWithLimit(path, kMaxReleaseFile, text), "cannot read", path, error))
    return false;
  _Util::JsonDocument document;
  if (!_Util::parse(document, text) || !document.IsObject()) {
    *error = "'" + path + "' is not a JSON object";
    return false;
  }
  const size_t slash = path.rfind('/');
  // For example, "rel/release.json" gives the base "rel". With "release.json" or "/release.json"
  // the base is empty, so relative members are kept as written.
  const std::string base = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string top = "'" + path + "': ";
  std::string why;
  CReader read(base, &why);
  SPublishOptions defaults;
  SReleaseFile release;
  const JsonValue* components = _Util::getMemberPtr(document, "components");
  // "cdn" is required and everything else here is optional, keeping the SPublishOptions defaults.
  // "key" goes into release.keyFile rather than into the defaults.
  bool ok = read.path(document, "cdn", top, true, &defaults.cdnDir) &&
            read.channel(document, top, &defaults.channel) &&
            read.path(document, "key", top, false, &release.keyFile) &&
            read.number(document, "expires_days", top, 1, 3650, &defaults.expiresDays) &&
            read.number(document, "level", top, 1, 22, &defaults.patchLevel) &&
            read.number(document, "zip_level", top, 0, 9, &defaults.zipLevel) &&
            read.number(document, "max_incremental", top, 1, kMaxMaxIncremental,
                        &defaults.maxIncremental);
  // When an earlier check failed, ok is already false, and the loop below tests ok before
  // components->Size(), so a missing "components" is never dereferenced.
  if (ok && (components == nullptr || !components->IsArray() || components->Empty()))
    ok = read._fail(top + "\"components\" must be a non-empty array");
  std::set<std::pair<int, std::string>> seen;
  for (rapidjson::SizeType i = 0; ok && i < components->Size(); ++i) {
    const JsonValue& c = (*components)[i];
    // Components are numbered from 1 in messages, so the first array element is "component 1".
    const std::string where = top + "component " + std::to_string(i + 1) + ": ";
    if (!c.IsObject()) {
      ok = read._fail(where + "must be an object");
      break;
    }
    // Each component starts from a copy of the defaults. It gets the release-wide key file, and
    // reuse of published versions is switched on for every component.
    SPublishOptions o = defaults;
    o.keyFile = release.keyFile;
    o.reusePublished = true;
    std::string name;
    ok = read.text(c, "component", where, true, &name);
    if (ok && !CdnLayout::parseComponent(name, &o.component))
      ok = read._fail(where + "\"component\" must be launcher, app_loader or app_game");
    // "version" is read before "from" so that from() can reject the component's own version as a
    // source.
    ok = ok && read.text(c, "version", where, true, &o.version);
    if (ok && !CdnLayout::isValidVersion(o.version))
      ok = read._fail(where + "\"version\" '" + o.version + "' is not a valid version");
    ok = ok && read.path(c, "dir", where, true, &o.newDir) && read.channel(c, where, &o.channel) &&
         read.from(c, where, &o) && read.incremental(c, where, &o) &&
         read.flag(c, "force_incremental", where, &o.forceIncremental) &&
         read.number(c, "max_incremental", where, 1, kMaxMaxIncremental, &o.maxIncremental) &&
         read.notes(c, where, &o);
    // The key is the component together with its final channel. The same component may therefore
    // appear on two channels, but a second app_game on "beta" fails.
    if (ok && !seen.insert({static_cast<int>(o.component), o.channel}).second)
      ok = read._fail(where + name + " comes twice for channel " + o.channel);
    if (ok) release.components.push_back(o);
  }
  // *out is written only on success, so a caller's SReleaseFile is untouched after any failure.
  if (!ok) {
    *error = why;
    return false;
  }
  *out = release;
  return true;
}

}  // namespace ZibRelease
