#pragma once
// Every server address the launcher uses, as read from "url_config.json": the
// API service (Vesko) and CDN base URLs as ordered fallback lists, the
// telemetry endpoint (RUM), the in-game resource images and the paths of the
// three update manifests. All state is process-wide and created on first use.
//
// The lists, the image map and the manifest paths have no lock: they are
// written by load() during start-up and on the update worker before the
// manifest prefetch starts; a thread that rotates a list in parallel with
// others works on its own copy. The telemetry endpoint has its own lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "_base.h"
#include "rapidjson/fwd.h"

namespace Launcher {
class CUpdateEnvironment;
}  // namespace Launcher

namespace Launcher {

class URLConfig {
 public:
  // An ordered set of distinct, non-empty candidates with one current
  // candidate and a queue of those not yet tried. Copied by value where a
  // thread needs a rotation of its own.
  template <typename T>
  class TFallbacks {
   public:
    TFallbacks() = default;
    TFallbacks(const TFallbacks&) = default;
    TFallbacks& operator=(const TFallbacks&) = default;
    virtual ~TFallbacks() = default;

    // Makes `value` current (when it is a candidate): the old current goes back
    // to the front of the queue. With `recoverFirst`, recover() runs first.
    virtual TFallbacks& setCurrent(const T& value, bool recoverFirst) {
      if (value == T() || !_has(value)) return *this;
      if (recoverFirst) recover();
      if (value == _current) return *this;
      if (_current != T()) _pending.push_front(_current);
      _current = value;
      for (auto it = _pending.begin(); it != _pending.end(); ++it) {
        if (*it == value) {
          _pending.erase(it);
          break;
        }
      }
      return *this;
    }

    // Appends a new candidate to the end of the list and of the queue; an
    // empty or known value changes nothing. `makeCurrent` then selects it.
    virtual TFallbacks& add(const T& value, bool makeCurrent) {
      if (value == T()) return *this;
      if (!_has(value)) {
        _all.push_back(value);
        _pending.push_back(value);
      }
      if (makeCurrent) setCurrent(value, false);
      return *this;
    }

    // Takes the next untried candidate as current; false (current unchanged)
    // when none is left.
    bool setNext() {
      while (!_pending.empty()) {
        T next = _pending.front();
        _pending.pop_front();
        if (next == T()) continue;
        _current = next;
        return true;
      }
      return false;
    }

    // Starts over (everything untried, nothing current) once a candidate has
    // been used up; before that nothing changes.
    void recover() {
      size_t used = _all.size() - _pending.size();
      if (used == (_current == T() ? 0u : 1u)) return;
      _pending.assign(_all.begin(), _all.end());
      _current = T();
    }

    bool _has(const T& value) const {
      for (const T& item : _all)
        if (item == value) return true;
      return false;
    }

    void clear() {
      _pending.clear();
      _current = T();
      _all.clear();
    }

    const std::deque<T>& pending() const { return _pending; }
    const T& current() const { return _current; }
    const std::vector<T>& all() const { return _all; }
    bool empty() const { return _all.empty(); }

   private:
    std::deque<T> _pending;
    T _current{};
    std::vector<T> _all;
  };

  // Base URLs; placeholders are expanded when a URL is added, so duplicates
  // are detected after expansion.
  class URLs : public TFallbacks<std::string> {
   public:
    TFallbacks& add(const std::string& value, bool makeCurrent) override;
    // The current base URL immediately followed by `path` (taking the next
    // base URL when none is current); empty when there is no base URL left.
    std::string resolve(const std::string& path);
  };

  // The telemetry endpoint, shared with the telemetry reporter's thread.
  class API {
   public:
    // Stores url and key (null key: empty); true when either changed, which
    // also bumps the version. A null url changes nothing and gives false.
    bool update(const char* url, const char* key);
    // When enabled and `version` differs from the stored one: copies url and
    // key out, brings `version` up to date and returns true.
    bool checkUpdated(std::string& url, std::string& key, int32_t& version);
    bool empty();
    void setEnable(bool enable) { _enabled = enable; }
    bool isEnabled() const { return _enabled; }
    // "rum"."allow_plain_fallback": whether a failed https post may be retried
    // over plain http (true unless a configuration says false). A change
    // bumps the version, so the reporter rebuilds its address list.
    void setPlainFallback(bool allowed);
    bool allowsPlainFallback();

   private:
    std::mutex _lock;
    std::string _url;
    std::string _key;
    int32_t _version = 0;
    bool _plainFallback = true;
    std::atomic<bool> _enabled{false};
  };

  // Local file name -> CDN path.
  using ImageMap = std::map<std::string, std::string>;

  URLConfig() = delete;

  static URLs& Vesko();
  static URLs& CDN();
  static API& RUM();
  static ImageMap& InGameResources();

  // Loads the saved copy in the launcher configuration folder, else the copy
  // shipped in the bundle; a copy that does not load is passed over, as is one
  // that is no regular file (a folder, a FIFO, a device) or holds more than
  // kMaxSmallFileBytes. True when one was accepted.
  static bool load();
  // False, with nothing changed, for text that does not parse.
  static bool load(const std::string& text);
  // Applies a parsed document; true when the API-service list is non-empty
  // afterwards. A document that fails may still have replaced the CDN list,
  // the telemetry endpoint, image entries and manifest paths. Publishes the
  // "rum" object to child processes as QV_RUM_CONFIG_JSON (never logged). An
  // object replaces offlineStart() (off when it lacks the member).
  static bool load(const rapidjson::Value& root);

  // The top-level "offline_start" of the document loaded last: true only for
  // the JSON value true. Whether a launcher that cannot check for updates may
  // start the installed game as it is. Safe from any thread.
  static bool offlineStart();

  // The manifest path of LAUNCHER, APP_LOADER or APP_GAME; empty otherwise.
  static std::string resolveUpdateJSON(UPDATE u);

  // Fetches a fresh document from the API service (Vesko base URL +
  // `remotePath` as sent, placeholders already filled in, e.g.
  // FileItem::url_config().Remote(); `timeoutSeconds` per attempt). The first base URL that
  // delivers a non-empty body of at most DownloadUtil::kMaxTextBytes ends the walk; when load(body)
  // accepts it, the body is written unchanged to `savePath` for the next start. Returns the walk's
  // result; a failure leaves the configuration already loaded in force. The
  // transfers run in `env`.
  static RESULT_CODE downloadAndLoad(const CUpdateEnvironment& env, const char* remotePath,
                                     const std::string& savePath, int64_t timeoutSeconds = 5);

  // Tests only (see ProcessState.h): empties the lists, the image map and the
  // manifest paths, turns the telemetry endpoint off with no address and
  // offline start off.
  static void _resetForTest();
};

}  // namespace Launcher
