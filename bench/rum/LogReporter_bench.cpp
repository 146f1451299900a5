// What a thread pays to hand a telemetry record over, while the reporter's
// worker posts batches to a collector on 127.0.0.1 in the background.
//
//   bench_rum --benchmark_filter=HandOver
//
// Each thread builds a typical "Request.Failed" record and hands it over; every
// 2000th record asks for a flush, so the worker posts while the threads keep
// handing over. Time is per record per thread (8 threads at once).

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "rum/LogBuilder.h"
#include "rum/LogReporter.h"

namespace {

class Collector {
 public:
  Collector() {
    _server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      ++posts;
      bytes += request.body.size();
      response.set_content("{}", "application/json");
    });
    port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Collector() {
    _server.stop();
    _thread.join();
  }

  int port = -1;
  std::atomic<int64_t> posts{0};
  std::atomic<int64_t> bytes{0};

 private:
  httplib::Server _server;
  std::thread _thread;
};

struct Shared {
  std::unique_ptr<Collector> collector;
  std::unique_ptr<RUM::LogReporter> reporter;
};
Shared g_shared;

void _start() {
  RUM::updateCommonValues({{"LogSource", "ZIB.launcher"},
                           {"GameCode", "KD"},
                           {"OS", "LINUX"},
                           {"CIBuildVersion", "0.1.0.0"},
                           {"ClientId", "bench-client"},
                           {"BrandID", "zib"},
                           {"ServerZone", "live"}});
  g_shared.collector = std::make_unique<Collector>();
  g_shared.reporter = std::make_unique<RUM::LogReporter>();
  const std::string url = "http://127.0.0.1:" + std::to_string(g_shared.collector->port) + "/rum";
  g_shared.reporter->init([url](std::string& outUrl, std::string& key, int32_t& version) {
    if (version == 1) return false;
    outUrl = url;
    key = "bench";
    version = 1;
    return true;
  });
}

void _stop(benchmark::State& state) {
  g_shared.reporter->onExiting();
  state.counters["posts"] = static_cast<double>(g_shared.collector->posts.load());
  state.counters["MB_posted"] = static_cast<double>(g_shared.collector->bytes.load()) / 1e6;
  g_shared.reporter.reset();
  g_shared.collector.reset();
}

void BM_HandOver(benchmark::State& state) {
  if (state.thread_index() == 0) _start();
  RUM::LogReporter* reporter = nullptr;
  int64_t n = 0;
  for (auto _ : state) {
    if (reporter == nullptr) reporter = g_shared.reporter.get();
    RUM::LogBuilder record = RUM::LogFactory::error("Request.Failed");
    record.putValueString("url", "https://cdn.example.com/updates/app_game/1.4.2/manifest.json")
        .putValueString("result", "FAIL_TO_DOWNLOAD")
        .putValueInt("statusCode", 503)
        .putValueInt("latency", static_cast<int32_t>(n));
    reporter->enQueue(record, ++n % 2000 == 0);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) _stop(state);
}

}  // namespace

BENCHMARK(BM_HandOver)->Threads(1)->Threads(8)->Iterations(40000)->UseRealTime();

BENCHMARK_MAIN();
