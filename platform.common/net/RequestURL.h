#pragma once
// The request object of every launcher download: a CURLWrapper that sends the
// process-wide user agent, measures latency, lets its owner veto a body before
// any byte is delivered, and reports failed requests to telemetry
// ("Request.Failed" for transport failures, "Request.InvalidStatusCode" for a
// completed transfer with a status outside 2xx that is not 304). A cancelled
// request reports nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "UpdateEnvironment.h"
#include "util/CURLWrapper.h"

namespace Launcher {

namespace CURLErrors {
// The CURLcode enumerator name for 0..99, "CURL_LAST" for 100, "[<code>]" for
// anything else. Safe from any thread.
std::string toString(int32_t resultCode);
}  // namespace CURLErrors

class CRequestURL : public _Util::CURLWrapper {
 public:
  using Clock = std::chrono::steady_clock;
  using OnBodyStartFn = std::function<bool(CRequestURL&)>;

  // Telemetry starts on: failed downloads are what the publisher needs to see.
  // The request joins the environment's cancel pool, obeys its stall rule,
  // and cancels itself at the start of a transfer when the environment says
  // the update must stop. It keeps what it needs of `env`.
  explicit CRequestURL(const CUpdateEnvironment& env = CUpdateEnvironment());
  ~CRequestURL() override;

  CRequestURL& enableRUMLog(bool enable);
  bool isRUMLogEnabled() const { return _rumLog; }
  // Asked with this request at the first chunk of a 2xx body; false refuses
  // the body (nothing is delivered) and cancels the request.
  CRequestURL& setOnBodyStart(OnBodyStartFn onBodyStart);

  // "Mozilla/5.0 (<OS full name>; <OS version>; <architecture>) <product>/<version>".
  // Set once at start-up, before the first request; read-only afterwards.
  static void setDefaultUserAgent(const std::string& product, const std::string& version);
  static const std::string& getDefaultUserAgent();
  // The user agent text for the given operating-system texts.
  static std::string formatUserAgent(const std::string& osFullname, const std::string& osVersion,
                                     const std::string& architecture, const std::string& product,
                                     const std::string& version);

  // Whole milliseconds between the start and the end of the last perform.
  int32_t getLatencyMs() const;

 protected:
  void OnPerformBefore() override;
  bool OnBodyStart() override;
  void OnPerformResult(int32_t resultCode) override;

 private:
  void _writeRecord(const char* name, const std::string& result, int32_t statusCode);

  Clock::time_point _start{};
  Clock::time_point _end{};
  bool _rumLog = true;
  OnBodyStartFn _onBodyStart;
  CUpdateEnvironment::CancelCheck _stopping;
};

}  // namespace Launcher
