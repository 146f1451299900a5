#include "rum/LogReporter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "CURLWrapper.h"
#include "LastResort.h"
#include "Logger.h"
#include "Util_Json.h"
#include "Util_String.h"
#include "rum/IDFactory.h"
#include "rum/LogBuilder.h"

namespace RUM {

namespace {

constexpr int64_t kSendIntervalSeconds = 30;
constexpr int64_t kPostTimeOutSeconds = 30;
constexpr char kSecureScheme[] = "https://";
constexpr char kPlainScheme[] = "http://";

int64_t _nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The root member `name`, added (as null) when absent.
rapidjson::Value& _rootMember(rapidjson::Document& doc, const char* name) {
  auto found = doc.FindMember(name);
  if (found != doc.MemberEnd()) return found->value;
  doc.AddMember(rapidjson::Value(name, doc.GetAllocator()), rapidjson::Value(), doc.GetAllocator());
  return (doc.MemberEnd() - 1)->value;
}

void _stamp(rapidjson::Document& record, int64_t sequence) {
  if (!record.IsObject()) record.SetObject();
  auto& allocator = record.GetAllocator();
  _rootMember(record, "LogVersion").SetInt(3);
  const std::string time = _Util::getTimeString();
  _rootMember(record, "LogTime")
      .SetString(time.c_str(), static_cast<rapidjson::SizeType>(time.size()), allocator);
  _rootMember(record, "LogSeq").SetInt64(sequence);
  for (const auto& common : CommonValues()) {
    _rootMember(record, common.first.c_str())
        .SetString(common.second.c_str(), static_cast<rapidjson::SizeType>(common.second.size()),
                   allocator);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// LogReporter

LogReporter::~LogReporter() { onExiting(); }

bool LogReporter::init(SettingsSource source, std::chrono::milliseconds wakeUpInterval) {
  std::lock_guard<std::mutex> guard(_initMutex);
  if (_started) return true;
  IDFactory::getInstance().init();
  _settingsSource = std::move(source);
  _wakeUpInterval = wakeUpInterval;
  _exiting = false;
  // Set before the thread starts, so that a flush right after init is kept.
  _nextSend = _nowSeconds() + kSendIntervalSeconds;
  try {
    _worker = std::thread(&LogReporter::_workerMain, this);
  } catch (const std::system_error& e) {
    _Util::Logger::debug("LogReporter::init - thread constructor failed : %s", e.what());
    return false;
  }
  _started = true;
  return true;
}

void LogReporter::addListener(Listener listener) {
  if (listener) _listeners.push_back(std::move(listener));
}

void LogReporter::enQueue(rapidjson::Document& record, bool flush) {
  if (_Util::Logger::hasListeners())
    _Util::Logger::debug("LogReporter::enQueue\r\n%s", _Util::stringifyA(record, true).c_str());
  _stamp(record, ++_sequence);
  // The caller owns the document, so it is serialised before taking the lock;
  // the lock only covers the append.
  std::string text = _Util::stringifyA(record, false);
  {
    std::lock_guard<std::mutex> guard(_mutex);
    _queue.push_back(std::move(text));
  }
  for (const auto& listener : _listeners) listener(record);
  if (flush) this->flush();
}

void LogReporter::flush() { _nextSend = 0; }

void LogReporter::onExiting() {
  std::lock_guard<std::mutex> guard(_initMutex);
  {
    std::lock_guard<std::mutex> wake(_wakeMutex);
    _exiting = true;
    _nextSend = 0;
  }
  _wakeUp.notify_all();
  if (_worker.joinable()) _worker.join();
  // the worker has ended: a later init starts another instead of reporting a
  // worker that no longer runs
  _started = false;
}

size_t LogReporter::queuedCount() {
  std::lock_guard<std::mutex> guard(_mutex);
  return _queue.size();
}

void LogReporter::_setSettingsSource(SettingsSource source) {
  std::lock_guard<std::mutex> guard(_initMutex);
  if (!_started) _settingsSource = std::move(source);
}

bool LogReporter::_sleepUntilTickOrExit() {
  std::unique_lock<std::mutex> lock(_wakeMutex);
  return _wakeUp.wait_for(lock, _wakeUpInterval, [this] { return _exiting.load(); });
}

void LogReporter::_workerMain() {
  // the thread's last stop: an exception ends the sending, never the launcher;
  // records queued afterwards stay unsent
  (void)_Util::runCatching("telemetry worker", [this] {
    _LogWorker worker(*this);
    while (!_exiting) {
      int64_t due = _nextSend.load();
      if (_nowSeconds() >= due) {
        // A flush that arrives during the attempt replaces the marker with 0
        // and is kept for the next wake-up instead of being overwritten.
        constexpr int64_t kSending = std::numeric_limits<int64_t>::max();
        _nextSend.compare_exchange_strong(due, kSending);
        worker.exec();
        int64_t sending = kSending;
        _nextSend.compare_exchange_strong(sending, _nowSeconds() + kSendIntervalSeconds);
      }
      if (_sleepUntilTickOrExit()) break;
    }
    worker.exec();
  });
}

void LogReporter::setPlainFallbackPolicy(PlainFallbackPolicy policy) {
  std::lock_guard<std::mutex> guard(_policyMutex);
  _plainFallbackPolicy = std::move(policy);
}

bool LogReporter::_plainFallbackAllowed() {
  PlainFallbackPolicy policy;
  {
    std::lock_guard<std::mutex> guard(_policyMutex);
    policy = _plainFallbackPolicy;
  }
  return !policy || policy();
}

bool LogReporter::_askSettings(std::string& url, std::string& key, int32_t& version) {
  if (!_settingsSource) return false;
  return _settingsSource(url, key, version);
}

bool LogReporter::_takeQueued(std::string& body) {
  std::list<std::string> taken;
  {
    std::lock_guard<std::mutex> guard(_mutex);
    if (_queue.empty()) return false;
    taken.swap(_queue);
  }
  // Built outside the lock: hand-overs never wait for a large batch.
  if (!body.empty()) _Util::trimR(body, ']');
  size_t size = body.size() + 1;
  for (const std::string& text : taken) size += text.size() + 1;
  body.reserve(size);
  for (const std::string& text : taken) {
    body += body.empty() ? "[" : ",";
    body += text;
  }
  if (!body.empty()) body += "]";
  return true;
}

// ---------------------------------------------------------------------------
// _LogWorker

_LogWorker::_LogWorker(LogReporter& reporter) : _reporter(reporter) {}

bool _LogWorker::exec() {
  _updateAPI();
  _deQueue();
  for (size_t i = 0; i < _addresses.size(); ++i) {
    if (!_exec(_addresses[i], true)) continue;
    // The address that delivered goes first; those that failed before it go
    // to the back in their order.
    std::rotate(_addresses.begin(), _addresses.begin() + i, _addresses.end());
    return true;
  }
  return false;
}

void _LogWorker::_updateAPI() {
  std::string url;
  std::string key;
  if (!_reporter._askSettings(url, key, _version)) return;
  _addresses.clear();
  if (url.empty()) return;
  // libcurl drops a header line without a value; "name;" sends it empty
  _keyHeader =
      key.empty() ? std::string("x-api-key;") : _Util::formatString("x-api-key: %s", key.c_str());
  _addresses.push_back(url);
  const size_t secureLength = sizeof(kSecureScheme) - 1;
  if (url.size() >= secureLength &&
      _Util::strnicmp(url.c_str(), kSecureScheme, secureLength) == 0 &&
      _reporter._plainFallbackAllowed()) {
    _addresses.push_back(kPlainScheme + url.substr(secureLength));
  }
}

bool _LogWorker::_deQueue() {
  if (_addresses.empty()) return false;
  return _reporter._takeQueued(_body);
}

bool _LogWorker::_exec(const std::string& url, bool verifySSL) {
  if (_body.empty()) return true;
  if (url.empty()) return false;

  _Util::CURLWrapper curl(nullptr);
  curl.addHttpHeader("Content-Type: application/json")
      .setMethod(_Util::CURLWrapper::POST)
      .setTimeOut(kPostTimeOutSeconds);
  if (!_keyHeader.empty()) curl.addHttpHeader(_keyHeader.c_str());
  // The collector's answer is not used; it must not reach standard output.
  curl.enableVerifySSL(verifySSL)
      .setURL(url)
      .setPostBody(_body.c_str())
      .setOutput([](const char*, size_t) { return true; });
  const int32_t result = curl.perform();
  const int32_t status = curl.getHttpStatusCode();
  if (!_Util::CURLWrapper::isSuccessResultCode(result) ||
      !_Util::CURLWrapper::isSuccessStatusCode(status)) {
    _Util::Logger::debug("- failed to perform rum : curl result/status code  %d/%d", result,
                         status);
    return false;
  }
  _Util::Logger::debug("- success to perform rum : %s", url.c_str());
  _body.clear();
  return true;
}

}  // namespace RUM
