#pragma once
// An update manifest: the JSON document that names a component, the version it
// leads to, where its files lie on the CDN, one full package and any number of
// incremental items (one per older version they upgrade from).
//
// Document format:
//   { "update": { "name": "app_game", "version": "1.2.3",
//                 "path": "{{currentPath}}/{{version}}",
//                 "full": { "file": "full.zip", "size": 123, "type": "zip" },
//                 "from": { "1.2.2": { "file": "p.rtp", "size": 45, "type": "rtp" } },
//                 "notes": "What's new ..." } }
// "notes" (optional) are the release notes of the version, plain text the
// player reads while it downloads; a signed manifest's signature covers them.
//
// A manifest is filled by loadRemote on its prefetcher's thread and read by the
// component update only after that thread was joined; it is never shared by two
// loads at once.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "DownloadUtil.h"
#include "URLConfig.h"
#include "VersionInfo.h"
#include "_base.h"

namespace Launcher {

class CUpdateINFO : public CVersionInfo {
 public:
  // One downloadable file of a manifest.
  class Item {
   public:
    Item() = default;

    // file = `resolvedPath` (empty when null) followed by the object's "file";
    // size = its "size" (0 when the object is null or the value is no integer);
    // type = FileType::toValue of its "type" (ZIP unless "rtp" in any case).
    void init(const rapidjson::Value* item, const char* resolvedPath);
    // Empties the file and the size; the type stays.
    void clear();

    // Downloads the item's file from the CDN to `target`, through
    // `target` + ".part". With `resume`, a non-empty target whose size matches
    // (or any non-empty target when the size is unknown) is accepted without
    // transfer, and an earlier ".part" is continued with a range request;
    // without it the transfer starts from byte 0. A ".part" at least as long as
    // the known size, or one whose range the server refuses (416), is
    // discarded and the file downloaded once more from byte 0. On a broken
    // transfer the ".part" stays for a later resume; bytes proven wrong (see
    // DownloadUtil::downloadCdnFile) are dropped, and on
    // NOT_ENOUGH_DISK_FREE_SPACE the ".part" is deleted. FAIL_TO_OPEN_FILE when
    // the ".part" cannot be opened, the download's code when the transfer
    // fails, tryToRenameFile's code when the finished file cannot be put in
    // place.
    // With a "sha256", the file is hashed while it downloads and a file that
    // does not match is deleted and fails as MISMATCH_FILE_SIZE; an existing
    // target is accepted only when it matches (else it is fetched anew). With
    // release keys in the bundle, an item without a valid "sha256" is refused
    // with INVALID_ITEM before anything is fetched.
    // With `follower`, the transfer hands it the bytes as they are written
    // (DownloadUtil::CDownloadFollower); a target accepted without transfer
    // hands over nothing.
    // The transfer runs in `env`.
    RESULT_CODE download(const CUpdateEnvironment& env, const std::string& target, bool resume,
                         DownloadUtil::CDownloadFollower* follower = nullptr) const;

    // What download appends to its target while the transfer runs.
    static constexpr const char* kPartSuffix = ".part";

    // The file's path relative to a CDN base URL.
    std::string file;
    // Size in bytes; 0 means unknown.
    uint64_t size = 0;
    // FileType::RTP or FileType::ZIP.
    int type = FileType::ZIP;
    // The "sha256" of a signed release (64 hex digits); empty when none.
    std::string sha256;
  };

  using ItemMap = std::unordered_map<std::string, Item>;

  // An empty manifest for no component: no file is read, nothing validated.
  CUpdateINFO();
  ~CUpdateINFO() override;
  CUpdateINFO(const CUpdateINFO&) = default;
  CUpdateINFO(CUpdateINFO&&) = default;

  // Empties name, version, path, the full item, the incremental items, the
  // notes and the current path.
  void clear() override;

  // Loads "update" of a parsed document: the mapped fields, then the items,
  // with the path resolved against the current path and the version.
  // INVALID_FORMAT when the root has no "update"; the mapped load's code when
  // that fails.
  RESULT_CODE loadJSON(const rapidjson::Value& root) override;
  using CVersionInfo::loadJSON;

  // The release notes of "notes", fit to show (displayableNotes); empty when
  // the manifest has none, when they are no text or longer than kMaxNotesBytes.
  const std::string& getNotes() const { return _notes; }

  // Notes longer than this are ignored (the publisher's tool refuses them).
  static constexpr size_t kMaxNotesBytes = 16 * 1024;

  // `raw` as text a window or a terminal shows as it is: malformed UTF-8 turned
  // into U+FFFD, line ends into "\n", every other control character (C0 but
  // tab and line feed, DEL, C1: terminal escapes among them) dropped, and
  // trailing white space removed. Manifests are outside input: nothing in
  // them may steer a terminal.
  static std::string displayableNotes(const std::string& raw);

  // The item that upgrades `installedVersion`; null for an empty version or
  // when no "from" member has exactly that name.
  const Item* getItem(const std::string& installedVersion) const;
  // The full package; its file is empty when the manifest had none.
  const Item& getFullVersion() const { return _full; }
  // The file index of the version ("update"."index": "file" resolved like the
  // full package's, "size", "sha256"); its file is empty when there is none.
  const Item& getIndex() const { return _index; }
  // The text of that index once it was fetched and checked (IndexKeeper), so
  // that the space check, a range update and keeping it fetch it once; empty
  // until then. Set on the update's thread only.
  const std::string& fetchedIndexText() const { return _fetchedIndexText; }
  void setFetchedIndexText(std::string text) const { _fetchedIndexText = std::move(text); }
  const ItemMap& getItems() const { return _items; }

  // current path = the folder part of the manifest's request path, without
  // trailing slashes ("v/launcher/update.json" gives "v/launcher").
  void setJSONPath(const std::string& requestPath);
  const std::string& getCurrentPath() const { return _currentPath; }

  // The "path" text as the items use it: launcher placeholders,
  // "{{currentPath}}" and "{{version}}" replaced, trailing slashes reduced to
  // one (none for an empty text).
  std::string resolvePath(const std::string& rawPath) const;

  // Parses and checks one downloaded document for component `u`. A document
  // that does not load queues "loadRemote.parseError" and returns the load's
  // code; one naming another component (letter case ignored) queues
  // "loadRemote.version_name_mismatch" and returns MISMATCH_VERSION_NAME.
  RESULT_CODE loadRemoteJSON(UPDATE u, const std::string& text, const std::string& fullURL);

  // Fetches the manifest of `u` from the base URLs of `urls` in turn (30
  // seconds per attempt, at most DownloadUtil::kMaxTextBytes); a base URL
  // whose document is rejected (or too long, or stalled) is passed over. With
  // release keys in the bundle, a document must also pass CManifestAdmission
  // (signature from the same base URL, the channel the request path names,
  // serial, expiry). Every downloaded document is loaded into an emptied
  // manifest, so a rejected one leaves nothing behind. Returns the download's
  // result; when no base URL delivered an accepted document (and the load was
  // not cancelled), "loadRemote.fail" is queued as well. The transfers run in
  // `env`.
  RESULT_CODE loadRemote(const CUpdateEnvironment& env, URLConfig::URLs& urls, UPDATE u);

  // Seconds allowed for one manifest download attempt.
  static constexpr int64_t kTimeoutSeconds = 30;

 private:
  Item _full;
  Item _index;
  mutable std::string _fetchedIndexText;
  ItemMap _items;
  std::string _notes;
  std::string _currentPath;
};

}  // namespace Launcher
