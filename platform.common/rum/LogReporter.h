#pragma once
// The telemetry reporter: collects the serialised records of the whole
// process and posts them, batched as one JSON array, from one background
// worker thread. Any thread may hand over a record at any time without waiting
// for the network.
//
// The worker sends every 30 seconds, at its next wake-up (400 ms) after a
// flush, and once more when the process exits: onExiting wakes it at once, so
// the last post starts without waiting for a tick. A post that fails keeps its
// body; the next attempt resends it together with the newer records. An
// exception inside the worker ends it (logged); the launcher goes on and the
// records queued after that are not sent.

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Util.h"

namespace RUM {

class LogReporter;

// The worker's own state. Created by the worker thread and used by it alone.
class _LogWorker {
 public:
  explicit _LogWorker(LogReporter& reporter);

  // One delivery attempt: new settings, queued records into the pending
  // body, then the addresses in order until one delivers. True when a post
  // was delivered.
  bool exec();

  // Takes new collector settings, when the settings source has any.
  void _updateAPI();
  // Moves the queued records into the pending body (one JSON array, oldest
  // first). False when nothing was taken.
  bool _deQueue();
  // Posts the pending body to `url`. An empty body counts as delivered, an
  // empty url as not delivered. Delivered: the body is cleared.
  bool _exec(const std::string& url, bool verifySSL);

  const std::string& pendingBody() const { return _body; }
  const std::vector<std::string>& addresses() const { return _addresses; }
  const std::string& keyHeader() const { return _keyHeader; }

 private:
  LogReporter& _reporter;
  std::string _body;
  std::vector<std::string> _addresses;
  std::string _keyHeader;
  int32_t _version = 0;
};

class LogReporter : public _Util::TSingletone<LogReporter> {
 public:
  // Reports new collector settings: fills `url` and `key`, stores its own
  // version into `version` and returns true when the settings differ from
  // `version`; otherwise returns false and changes nothing. Called on the
  // worker thread.
  using SettingsSource = std::function<bool(std::string& url, std::string& key, int32_t& version)>;
  using Listener = std::function<void(const rapidjson::Document& record)>;
  // Whether a failed https post may be retried over plain http (which sends
  // the key in the clear). Asked on the worker thread when new settings
  // arrive.
  using PlainFallbackPolicy = std::function<bool()>;

  // The launcher uses the process-wide instance (getInstance()); separate
  // instances serve tests.
  LogReporter() = default;
  LogReporter(const LogReporter&) = delete;
  LogReporter& operator=(const LogReporter&) = delete;
  // Stops a running worker as onExiting does.
  ~LogReporter();

  // How often the worker wakes to send when nothing wakes it earlier.
  static constexpr std::chrono::milliseconds kDefaultWakeUpInterval{400};

  // Initialises the telemetry identifiers, stores `source` and starts the
  // worker, which wakes every `wakeUpInterval`. Does nothing when a worker is
  // running (the first source and interval stay); after onExiting it starts a
  // new one. False, with no worker, when the thread cannot be created.
  bool init(SettingsSource source,
            std::chrono::milliseconds wakeUpInterval = kDefaultWakeUpInterval);

  // Sets the plain-http fallback policy; without one (or an empty one) the
  // fallback address is always added. Set it before init().
  void setPlainFallbackPolicy(PlainFallbackPolicy policy);

  // Appends a listener called with every record handed over (on the calling
  // thread, after stamping). An empty callable is ignored. Add listeners
  // before records are handed over from other threads.
  void addListener(Listener listener);

  // Stamps the record ("LogVersion", "LogTime", "LogSeq", common values),
  // queues its compact text and calls the listeners. `flush` asks the worker
  // to send at its next wake-up.
  void enQueue(rapidjson::Document& record, bool flush = false);

  // The worker sends at its next wake-up.
  void flush();

  // Wakes the worker, which makes one last delivery attempt and ends, and
  // waits for it. The worker is never waited for on its tick: a flushed exit
  // record goes out as soon as the worker finishes what it is doing. Returns
  // at once when no worker runs. Records queued afterwards wait for the next
  // init.
  void onExiting();

  // Number of records queued and not yet taken by the worker.
  size_t queuedCount();

  // Sets the settings source of a reporter whose worker is not running, so a
  // `_LogWorker` can be driven by hand. A running worker keeps its source.
  void _setSettingsSource(SettingsSource source);

 private:
  friend class _LogWorker;

  void _workerMain();
  // Sleeps until the next tick or until onExiting; true when exiting.
  bool _sleepUntilTickOrExit();
  bool _askSettings(std::string& url, std::string& key, int32_t& version);
  bool _plainFallbackAllowed();
  // Appends the queued texts to `body` (see _LogWorker::_deQueue).
  bool _takeQueued(std::string& body);

  std::list<std::string> _queue;
  std::vector<Listener> _listeners;
  std::atomic<bool> _exiting{false};
  // The worker sleeps on it between ticks; onExiting sets _exiting under
  // _wakeMutex and notifies, so a wake-up is never lost.
  std::mutex _wakeMutex;
  std::condition_variable _wakeUp;
  std::chrono::milliseconds _wakeUpInterval = kDefaultWakeUpInterval;
  std::thread _worker;
  std::mutex _mutex;
  std::atomic<int64_t> _nextSend{0};
  SettingsSource _settingsSource;
  PlainFallbackPolicy _plainFallbackPolicy;
  // Guards the policy alone: onExiting holds the init lock while it joins the
  // worker, which may still ask the policy.
  std::mutex _policyMutex;
  std::atomic<int64_t> _sequence{0};
  std::mutex _initMutex;
  bool _started = false;
};

}  // namespace RUM
