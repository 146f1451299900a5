#pragma once
// Background prefetch of the update manifests. Step 2 of the pipeline starts
// one prefetcher per component; each component step waits for its own before
// it reads the manifest; the end of the pass clears them all.
//
// Prefetchers live in a process-wide map keyed by component, used only by the
// update worker thread. Each loading thread works on its own copy of the CDN
// base URL list, so a fallback in one prefetcher moves neither the shared list
// nor the others.

#include <cstdint>
#include <string>
#include <thread>

#include "DownloadUtil.h"
#include "URLConfig.h"
#include "UpdateInfo.h"
#include "_base.h"

namespace Launcher {

class CUpdateInfoLoader {
 public:
  // The prefetcher of `u`, created (unstarted) on first request; the same
  // object until clearInstances.
  static CUpdateInfoLoader& getInstance(UPDATE u);
  // Destroys every prefetcher, joining each loading thread still running.
  // Call cancelAll on the main process first so that running loads end soon.
  static void clearInstances();

  // Passes everything unchanged to DownloadUtil::downloadText.
  static RESULT_CODE downloadText(const CUpdateEnvironment& env, URLConfig::URLs& urls,
                                  const std::string& path, const DownloadUtil::TextHandler& handler,
                                  int64_t seconds);

  // False, doing nothing, for UPDATE::NONE or a skipped component; otherwise
  // starts the load in a copy of `env` (once; a second call starts nothing
  // and returns true).
  bool start(const CUpdateEnvironment& env);
  // The load's result: joins the loading thread first when needed. NOT_COMPLETE
  // when the load was never started; BLACKSWAN when an exception ended the
  // prefetcher's load. May be called again.
  RESULT_CODE wait();

  UPDATE getComponent() const { return _update; }
  // The manifest; read it only after wait() returned SUCCESS.
  CUpdateINFO& getManifest() { return _info; }
  const CUpdateINFO& getManifest() const { return _info; }

 protected:
  explicit CUpdateInfoLoader(UPDATE u);
  CUpdateInfoLoader(CUpdateInfoLoader&&) = default;
  // Only ever destroyed as its derived class.
  ~CUpdateInfoLoader() = default;

  // The plain loader loads only when waited for.
  virtual bool _start();
  // Loads synchronously over URLConfig::CDN().
  virtual RESULT_CODE _wait();

  UPDATE _update;
  CUpdateINFO _info;
  // what the load runs in, kept by the first start()
  CUpdateEnvironment _env;
  bool _envKept = false;
};

namespace _UpdateLoader {

// The prefetcher in use: loads on a thread of its own.
class Async : public CUpdateInfoLoader {
 public:
  explicit Async(UPDATE u);
  // For the holder only: moves an unstarted prefetcher into place. A started
  // one must never move (its thread works on this object).
  Async(Async&& other);
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  // Joins the loading thread when it was started and not yet joined.
  virtual ~Async();

 protected:
  // Copies URLConfig::CDN() and starts the thread, once. Always true.
  bool _start() override;
  // Joins the thread when joinable; then the stored result.
  RESULT_CODE _wait() override;

 private:
  void _run();

  URLConfig::URLs _urls;
  RESULT_CODE _result = NOT_COMPLETE;
  std::thread _thread;
  bool _started = false;
};

}  // namespace _UpdateLoader
}  // namespace Launcher
