/*
 * Checks a CDN folder as a launcher would see it, adding each finding to an SVerifyReport rather
 * than stopping at the first. verifyCdn builds one CManifestCheck for each channel manifest of
 * each component. Each check reads the manifest and its signature, checks name, channel, serial
 * and expiry, then hashes every item the manifest names and checks the file index against the full
 * package. It fails outright only when a channel cannot be listed or no manifest exists. Leftovers
 * of a stopped run are added as problems, since an upload would skip them.
 */
#include "CdnVerifier.h"

#include "CdnInventory.h"
#include "CdnLayout.h"
#include "CdnLeftovers.h"
#include "FileErrors.h"
#include "FileIndex.h"
#include "ManifestSigning.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"
#include "util/Util_Sha256.h"

namespace ZibRelease {

namespace {

// 64 MiB cap, used for both the manifest and its signature.
constexpr size_t kMaxManifest = 64 << 20;

// Checks one channel's manifest, adding lines to the shared report. Whether the manifest passed is
// judged by whether the report's problem count grew during run().
class CManifestCheck {
 public:
  CManifestCheck(const std::string& cdnDir, EComponent component, const std::string& channel,
                 const std::vector<_Util::SReleaseKey>& keys, int64_t now, SVerifyReport* report)
      : _cdnDir(cdnDir),
        _component(component),
        _channel(channel),
        _keys(keys),
        _now(now),
        _report(report) {
    _manifest = CdnLayout::manifestFile(cdnDir, component, channel);
  }

  // False when the component has no manifest in the folder.
  bool run() {
    if (!_Util::existsEntry(_manifest)) return false;
    const size_t before = _report->problems.size();
    std::string text, error;
    if (!fileOk(_Util::readFileWithLimit(_manifest, kMaxManifest, text), "cannot read", _manifest,
                &error)) {
      _problem(error);
      return true;
    }
    _checkSignature(text);
    _Util::JsonDocument document;
    const _Util::JsonValue* update = nullptr;
    if (!_Util::parse(document, text) ||
        (update = _Util::getMemberPtr(&document, "update")) == nullptr || !update->IsObject()) {
      _problem(_manifest + ": not a manifest (no \"update\" object)");
      return true;
    }
    _checkFacts(*update);
    _checkItems(*update);
    // The "checked" line is added only when this manifest added no problem. The serial and item
    // count are those read by _checkFacts and _checkItems.
    if (_report->problems.size() == before)
      _report->checked.push_back(_manifest + ": signed, serial " + std::to_string(_serial) + ", " +
                                 std::to_string(_items) + " item(s) match");
    return true;
  }

 private:
  void _problem(const std::string& line) { _report->problems.push_back(line); }

  // A missing, unreadable or invalid signature each add one problem. A valid one adds nothing.
  void _checkSignature(const std::string& text) {
    const std::string sigPath = signaturePath(_manifest);
    std::string signature, error;
    if (!_Util::existsEntry(sigPath)) {
      _problem(sigPath + ": missing (the manifest is not signed)");
      return;
    }
    if (!fileOk(_Util::readFileWithLimit(sigPath, kMaxManifest, signature), "cannot read", sigPath,
                &error)) {
      _problem(error);
      return;
    }
    const _Util::ESignatureCheck check = _Util::checkReleaseSignature(_keys, text, signature);
    if (check == _Util::ESignatureCheck::BAD_SIGNATURE)
      _problem(sigPath +
               ": bad signature (stale: the manifest changed after it was signed, or it was "
               "tampered with)");
    else if (check == _Util::ESignatureCheck::UNKNOWN_KEY)
      _problem(sigPath + ": unknown key (signed by none of the keys given)");
    else if (check == _Util::ESignatureCheck::MALFORMED)
      _problem(sigPath + ": malformed signature document");
  }

  // The serial must be a non-negative 64-bit integer. A manifest whose expiry equals `now` already
  // counts as expired.
  void _checkFacts(const _Util::JsonValue& update) {
    const char* name = _Util::getMemberString(update, "name", "");
    if (std::string(name) != CdnLayout::componentName(_component))
      _problem(_manifest + ": names component '" + name + "'");
    _checkChannel(update);
    const _Util::JsonValue* serial = _Util::getMemberPtr(update, "serial");
    if (serial == nullptr || !serial->IsInt64() || serial->GetInt64() < 0)
      _problem(_manifest + ": no serial");
    else
      _serial = serial->GetInt64();
    const _Util::JsonValue* expires = _Util::getMemberPtr(update, "expires");
    int64_t at = 0;
    if (expires == nullptr || !expires->IsString() ||
        !_Util::parseUtcTime(expires->GetString(), &at))
      _problem(_manifest + ": no expiry (\"expires\" as YYYY-MM-DDTHH:MM:SSZ)");
    else if (_now >= at)
      _problem(_manifest + ": expired at " + expires->GetString() + " (publish it again)");
  }

  // Launchers asking for this channel refuse a signed manifest naming another
  // one, or naming none outside the live channel.
  void _checkChannel(const _Util::JsonValue& update) {
    const _Util::JsonValue* named = _Util::getMemberPtr(update, "channel");
    if (named == nullptr && _channel != _Util::kLiveChannel)
      _problem(_manifest + ": names no channel (launchers asking for channel '" + _channel +
               "' refuse it; publish it again)");
    else if (named != nullptr && !named->IsString())
      _problem(_manifest + ": \"channel\" is not a text");
    else if (named != nullptr && named->GetString() != _channel)
      _problem(_manifest + ": names channel '" + named->GetString() + "' but lies in channel '" +
               _channel + "' (launchers asking for '" + _channel + "' refuse it)");
  }

  // An empty folder means _itemFolder already reported why the items were skipped. The index is
  // checked only together with a full package, and each member of a "from" object is checked as
  // one item.
  void _checkItems(const _Util::JsonValue& update) {
    const std::string folder = _itemFolder(update);
    if (folder.empty()) return;
    const _Util::JsonValue* full = _Util::getMemberPtr(update, "full");
    if (full != nullptr) _checkItem(folder, "full package", *full);
    const _Util::JsonValue* index = _Util::getMemberPtr(update, "index");
    if (index != nullptr && full != nullptr) _checkIndex(folder, *index, *full);
    const _Util::JsonValue* from = _Util::getMemberPtr(update, "from");
    if (from == nullptr || !from->IsObject()) return;
    for (auto m = from->MemberBegin(); m != from->MemberEnd(); ++m)
      _checkItem(folder, std::string("item from ") + m->name.GetString(), m->value);
  }

  // The folder the items lie in; empty (with a problem) for a "path" that
  // needs launcher placeholders this tool cannot fill in.
  std::string _itemFolder(const _Util::JsonValue& update) {
    std::string path = _Util::getMemberString(update, "path", "");
    const std::string version = _Util::getMemberString(update, "version", "");
    _replace(path, "{{currentPath}}",
             std::string(CdnLayout::componentName(_component)) + "/" + CdnLayout::kOs);
    _replace(path, "{{version}}", version);
    if (path.find("{{") != std::string::npos) {
      _problem(_manifest +
               ": \"path\" uses placeholders only a launcher fills in; items not checked");
      return std::string();
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Any "..", even inside a name such as "a..b", is refused.
    if (path.find("..") != std::string::npos) {
      _problem(_manifest + ": \"path\" leaves the CDN folder");
      return std::string();
    }
    return _cdnDir + "/" + path + (path.empty() ? "" : "/");
  }

  // `_items` counts every item object before any check, so failing items are counted too. A size
  // mismatch is reported but hashing still goes on. A "sha256" that does not parse is reported
  // without reading the file, and the digests are compared as parsed values, not as text.
  void _checkItem(const std::string& folder, const std::string& what,
                  const _Util::JsonValue& item) {
    if (!item.IsObject()) return;
    ++_items;
    const std::string file = _Util::getMemberString(item, "file", "");
    const std::string where = _manifest + ": " + what + " '" + file + "'";
    if (file.empty() || file.find("..") != std::string::npos) {
      _problem(where + ": no usable \"file\"");
      return;
    }
    const std::string path = folder + file;
    uint64_t size = 0;
    std::string error, hex;
    if (!fileOk(_Util::fileSizeOf(path, size), "cannot read", path, &error)) {
      _problem(where + ": " + error);
      return;
    }
    if (size != _Util::getMemberInteger(item, "size", 0))
      _problem(where + ": size " + std::to_string(size) + " differs from the manifest's");
    const char* want = _Util::getMemberString(item, "sha256", nullptr);
    _Util::Sha256Digest ignored;
    if (want == nullptr || !_Util::parseSha256Hex(want, &ignored)) {
      _problem(where + ": missing sha256");
      return;
    }
    if (!sha256OfFile(path, &hex, &error)) {
      _problem(where + ": " + error);
      return;
    }
    _Util::Sha256Digest wanted, have;
    if (!_Util::parseSha256Hex(want, &wanted) || !_Util::parseSha256Hex(hex, &have) ||
        wanted != have)
      _problem(where + ": sha256 differs (the file was changed or replaced: tampered)");
  }

  // The file index: a file of its size and SHA-256, in the index format, and
  // describing the full package the manifest names (its name and size).
  void _checkIndex(const std::string& folder, const _Util::JsonValue& item,
                   const _Util::JsonValue& full) {
    --_items;  // counted with the full package
    _checkItem(folder, "file index", item);
    const std::string file = _Util::getMemberString(item, "file", "");
    const std::string where = _manifest + ": file index '" + file + "'";
    std::string text;
    Launcher::FileIndex index;
    if (file.empty() || file.find("..") != std::string::npos ||
        _Util::readFileWithLimit(folder + file, Launcher::kMaxFileIndexBytes, text) != 0)
      return;  // reported as an item
    if (Launcher::readFileIndexFields(text, index) != Launcher::SUCCESS) {
      _problem(where + ": not a file index launchers accept");
      return;
    }
    const std::string package = _Util::getMemberString(full, "file", "");
    if (package.substr(package.rfind('/') + 1) != index.packageFile ||
        index.packageSize != _Util::getMemberInteger(full, "size", 0))
      _problem(where + ": describes '" + index.packageFile + "' of " +
               std::to_string(index.packageSize) + " bytes, not the manifest's full package");
  }

  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  static void _replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }

  std::string _cdnDir;
  EComponent _component;
  std::string _channel;
  // A reference: the key vector must outlive the check, as verifyCdn's argument does.
  const std::vector<_Util::SReleaseKey>& _keys;
  int64_t _now;
  SVerifyReport* _report;
  std::string _manifest;
  // Stays -1 when the serial is missing; the report line is then not written.
  int64_t _serial = -1;
  size_t _items = 0;
};

}  // namespace

// `any` stays false only when no component has a readable channel manifest, which is an error.
// Problems found inside manifests still return true.
bool verifyCdn(const std::string& cdnDir, const std::vector<_Util::SReleaseKey>& keys, int64_t now,
               SVerifyReport* report, std::string* error) {
  bool any = false;
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame}) {
    // every channel's manifest: the live one and those in channel folders
    std::vector<SChannelManifest> channels;
    if (!readChannels(cdnDir, c, &channels, error)) return false;
    for (const SChannelManifest& m : channels)
      any = CManifestCheck(cdnDir, c, m.channel, keys, now, report).run() || any;
  }
  if (!any) {
    *error =
        "'" + cdnDir + "' holds no manifest (<component>/" + CdnLayout::kOs + "/manifest.json)";
    return false;
  }
  // an upload would publish a zib-release's scratch and temporaries too
  std::vector<SLeftover> leftovers;
  if (!findLeftovers(cdnDir, &leftovers, error)) return false;
  // cdnBeingWritten is asked only when there are leftovers, so each warning can say whether a
  // zib-release is writing now.
  const bool writing = !leftovers.empty() && cdnBeingWritten(cdnDir);
  for (const SLeftover& leftover : leftovers)
    report->problems.push_back(leftoverWarning(leftover, writing));
  return true;
}

}  // namespace ZibRelease
