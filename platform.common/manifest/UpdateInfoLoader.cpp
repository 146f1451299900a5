/*
 * Loads one component's update manifest through a process-wide holder keyed by component that
 * creates Async prefetchers. start() keeps the first environment and calls the virtual _start();
 * wait() calls the virtual _wait(). The base class loads only inside _wait(), over the shared CDN
 * list. Async copies that list in _start() and loads on its own thread, so its _wait() just joins
 * and returns the stored result.
 */
#include "UpdateInfoLoader.h"

#include <system_error>
#include <utility>

#include "util/LastResort.h"
#include "util/Logger.h"
#include "util/Util.h"

namespace Launcher {

namespace {

using _Holder = _Util::TKeyInstance<UPDATE, _UpdateLoader::Async, UPDATE::NONE>;

}  // namespace

// The holder's type is _UpdateLoader::Async, so every instance handed out here is a threaded
// prefetcher.
CUpdateInfoLoader& CUpdateInfoLoader::getInstance(UPDATE u) { return _Holder::getInstance(u); }

void CUpdateInfoLoader::clearInstances() { _Holder::_getMAP().clear(); }

RESULT_CODE CUpdateInfoLoader::downloadText(const CUpdateEnvironment& env, URLConfig::URLs& urls,
                                            const std::string& path,
                                            const DownloadUtil::TextHandler& handler,
                                            int64_t seconds) {
  return DownloadUtil::downloadText(env, urls, path.c_str(), handler, seconds);
}

CUpdateInfoLoader::CUpdateInfoLoader(UPDATE u) : _update(u) {}

bool CUpdateInfoLoader::start(const CUpdateEnvironment& env) {
  if (_update == UPDATE::NONE || isSkip(_update)) return false;
  // the load that is already running keeps its own
  if (!_envKept) {
    _env = env;
    _envKept = true;
  }
  return _start();
}

RESULT_CODE CUpdateInfoLoader::wait() { return _wait(); }

bool CUpdateInfoLoader::_start() { return false; }

RESULT_CODE CUpdateInfoLoader::_wait() { return _info.loadRemote(_env, URLConfig::CDN(), _update); }

namespace _UpdateLoader {

Async::Async(UPDATE u) : CUpdateInfoLoader(u) {}

Async::Async(Async&& other)
    : CUpdateInfoLoader(std::move(other)),
      _urls(other._urls),
      _result(other._result),
      _thread(std::move(other._thread)),
      _started(other._started) {}

Async::~Async() {
  if (_thread.joinable()) _thread.join();
}

bool Async::_start() {
  if (_started) return true;
  _started = true;
  // taken here, on the caller's thread: the loading thread never touches the
  // shared list
  _urls = URLConfig::CDN();
  try {
    // The thread holds `this`, so the object must not move or be destroyed before the join in
    // _wait() or the destructor.
    _thread = std::thread(&Async::_run, this);
  } catch (const std::system_error& error) {
    _Util::Logger::debug("fail to start manifest prefetch of %s : %s", toString(_update),
                         error.what());
    // Without a thread, the load runs here on the caller's thread. _wait() then finds nothing
    // joinable and returns this result.
    _run();
  }
  return true;
}

RESULT_CODE Async::_wait() {
  // After the first join the thread is no longer joinable, so repeated waits return the same
  // stored result.
  if (_thread.joinable()) _thread.join();
  return _result;
}

void Async::_run() {
  // the loading thread's last stop: an exception is this load's failure
  _result = _Util::resultCatching("manifest prefetch",
                                  [this] { return _info.loadRemote(_env, _urls, _update); });
}

}  // namespace _UpdateLoader
}  // namespace Launcher
