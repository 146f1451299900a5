// The telemetry reporter against a real collector on 127.0.0.1: batching,
// failed posts, the plain-scheme fallback, late settings, many threads, flush
// and exit.

#include "rum/LogReporter.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestServer.h"
#include "LogCapture.h"
#include "RumCollector.h"
#include "rum/LogBuilder.h"

namespace RumTest {

namespace {

// Installed before main, while the program has one thread.
ZibTest::LogCapture& kLogCapture = ZibTest::LogCapture::instance();

// The access key sent in the request header; one test checks it never appears in any log line.
constexpr char kKey[] = "k-3f9a1c77-secret";

// Settings as the URL configuration would report them; `version` changes
// whenever the test changes the settings.
class FakeSettings {
 public:
  // Turns the settings on and raises the version, so the reporter picks them up on its next read.
  void set(const std::string& url, const std::string& key) {
    std::lock_guard<std::mutex> guard(_mutex);
    _url = url;
    _key = key;
    _enabled = true;
    ++_version;
  }
  // The reporter passes the version it last applied; the source gives false while nothing is set
  // or while that version is current, so each change is delivered once.
  RUM::LogReporter::SettingsSource source() {
    return [this](std::string& url, std::string& key, int32_t& version) {
      std::lock_guard<std::mutex> guard(_mutex);
      if (!_enabled || version == _version) return false;
      url = _url;
      key = _key;
      version = _version;
      return true;
    };
  }

 private:
  std::mutex _mutex;
  std::string _url;
  std::string _key;
  bool _enabled = false;
  int32_t _version = 0;
};

// One parsed post body; fails the test when it is not a JSON array.
std::vector<rapidjson::Document> parseBatch(const std::string& body) {
  // Copies each array element into its own document so the records outlive `doc`.
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  EXPECT_FALSE(doc.HasParseError()) << body;
  EXPECT_TRUE(doc.IsArray()) << body;
  std::vector<rapidjson::Document> records;
  if (doc.HasParseError() || !doc.IsArray()) return records;
  for (auto& element : doc.GetArray()) {
    rapidjson::Document record;
    record.CopyFrom(element, record.GetAllocator());
    records.push_back(std::move(record));
  }
  return records;
}

// Gives "" when LogName is missing or not a string, and seqOf gives -1 in the same case, so a
// malformed record makes a comparison fail rather than crash.
std::string nameOf(const rapidjson::Value& record) {
  auto found = record.FindMember("LogName");
  return found != record.MemberEnd() && found->value.IsString() ? found->value.GetString() : "";
}

int64_t seqOf(const rapidjson::Value& record) {
  auto found = record.FindMember("LogSeq");
  return found != record.MemberEnd() && found->value.IsInt64() ? found->value.GetInt64() : -1;
}

class LogReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _savedCommon = RUM::CommonValues();
    RUM::updateCommonValues({{"LogSource", "ZIB.launcher"}, {"GameCode", "KD"}});
  }
  void TearDown() override { RUM::CommonValues() = _savedCommon; }

  // Each record is a track record named `name` with a "step" entry; `flush` is passed through to
  // enQueue.
  void handOver(RUM::LogReporter& reporter, const std::string& name, bool flush = false) {
    RUM::LogBuilder record = RUM::LogFactory::track(name);
    record.putValueString("step", name);
    reporter.enQueue(record, flush);
  }

  // A local HTTP collector that records each post's body and headers and answers with a status the
  // test can set.
  Collector _collector;
  FakeSettings _settings;

 private:
  RUM::CommonValueMap _savedCommon;
};

// --- the worker, driven by hand ---------------------------------------------

TEST_F(LogReporterTest, FailedPostKeepsBodyAndNextPostCarriesAllRecordsInOneArray) {
  // The collector answers 500 first, so the first post fails.
  _collector.setStatus(500);
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  reporter._setSettingsSource(_settings.source());
  RUM::_LogWorker worker(reporter);

  // The failed exec keeps the built body in pendingBody and empties the queue, so the record is
  // not lost and not queued twice.
  handOver(reporter, "first");
  EXPECT_FALSE(worker.exec());
  ASSERT_EQ(_collector.posts().size(), 1u);
  EXPECT_FALSE(worker.pendingBody().empty());
  EXPECT_EQ(reporter.queuedCount(), 0u);

  _collector.setStatus(200);
  handOver(reporter, "second");
  handOver(reporter, "third");
  // The next post carries the kept record and the two new ones, oldest first, in a single array.
  EXPECT_TRUE(worker.exec());
  EXPECT_TRUE(worker.pendingBody().empty());

  const auto posts = _collector.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(parseBatch(posts[0].body).size(), 1u);
  const auto records = parseBatch(posts[1].body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(nameOf(records[0]), "first");
  EXPECT_EQ(nameOf(records[1]), "second");
  EXPECT_EQ(nameOf(records[2]), "third");
  // The first ']' is the last character, so the kept array was reopened and extended rather than a
  // second array appended to it.
  EXPECT_EQ(posts[1].body.find("]"), posts[1].body.size() - 1) << posts[1].body;
}

// With no settings yet, exec fails, the records stay queued and no body is built; once settings
// arrive, one exec posts all three.
TEST_F(LogReporterTest, NoCollectorConfiguredRecordsWaitThenGoInOnePost) {
  RUM::LogReporter reporter;
  reporter._setSettingsSource(_settings.source());
  RUM::_LogWorker worker(reporter);

  handOver(reporter, "a");
  handOver(reporter, "b");
  EXPECT_FALSE(worker.exec());
  handOver(reporter, "c");
  EXPECT_FALSE(worker.exec());
  EXPECT_EQ(reporter.queuedCount(), 3u);
  EXPECT_TRUE(worker.pendingBody().empty());
  EXPECT_TRUE(_collector.posts().empty());

  _settings.set(_collector.url(), kKey);
  EXPECT_TRUE(worker.exec());
  EXPECT_EQ(reporter.queuedCount(), 0u);
  const auto posts = _collector.posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto records = parseBatch(posts[0].body);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(nameOf(records[0]), "a");
  EXPECT_EQ(nameOf(records[2]), "c");
}

// New settings with an empty URL empty the address list, so records stay queued and nothing is
// posted.
TEST_F(LogReporterTest, SettingsWithAnEmptyUrlStopSendingUntilNewSettingsArrive) {
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  reporter._setSettingsSource(_settings.source());
  RUM::_LogWorker worker(reporter);
  worker._updateAPI();
  ASSERT_EQ(worker.addresses().size(), 1u);

  _settings.set("", "other");
  handOver(reporter, "held");
  EXPECT_FALSE(worker.exec());
  EXPECT_TRUE(worker.addresses().empty());
  // The key header still carries the earlier key, not "other".
  EXPECT_EQ(worker.keyHeader(), std::string("x-api-key: ") + kKey);
  EXPECT_EQ(reporter.queuedCount(), 1u);
  EXPECT_TRUE(_collector.posts().empty());
}

TEST_F(LogReporterTest, AddressListAndKeyHeaderFollowTheSettings) {
  struct Case {
    std::string url;
    std::string key;
    std::vector<std::string> addresses;
    std::string header;
  };
  // Each case changes the settings, so each _updateAPI rebuilds the list and the header.
  const std::vector<Case> cases = {
      {"https://rum.example/v1",
       "k",
       {"https://rum.example/v1", "http://rum.example/v1"},
       "x-api-key: k"},
      {"HTTPS://rum.example/v1",
       "k",
       {"HTTPS://rum.example/v1", "http://rum.example/v1"},
       "x-api-key: k"},
      {"HttpS://rum.example", "k", {"HttpS://rum.example", "http://rum.example"}, "x-api-key: k"},
      {"http://rum.example/v1", "k", {"http://rum.example/v1"}, "x-api-key: k"},
      {"https:/rum.example", "k", {"https:/rum.example"}, "x-api-key: k"},
      // same URL, new key: the header and the list are rebuilt
      {"http://rum.example/v1", "k2", {"http://rum.example/v1"}, "x-api-key: k2"},
      // an empty key is sent as an empty header (libcurl drops "x-api-key: ")
      {"http://rum.example/v1", "", {"http://rum.example/v1"}, "x-api-key;"},
  };
  RUM::LogReporter reporter;
  reporter._setSettingsSource(_settings.source());
  RUM::_LogWorker worker(reporter);
  for (const Case& c : cases) {
    _settings.set(c.url, c.key);
    worker._updateAPI();
    EXPECT_EQ(worker.addresses(), c.addresses) << c.url;
    EXPECT_EQ(worker.keyHeader(), c.header) << c.url;
  }
  // no new settings: nothing changes
  worker._updateAPI();
  EXPECT_EQ(worker.addresses(), cases.back().addresses);
}

// The TLS attempt fails once and the plain address then succeeds and moves to the front, so the
// next post goes to it first with no new failure.
TEST_F(LogReporterTest, SecureUrlFallsBackToPlainAddressWhichIsTriedFirstNextTime) {
  // The collector speaks plain HTTP only, so the TLS handshake on its port fails.
  RUM::LogReporter reporter;
  _settings.set(_collector.url("HTTPS://"), kKey);
  reporter._setSettingsSource(_settings.source());
  RUM::_LogWorker worker(reporter);

  kLogCapture.clear();
  handOver(reporter, "one");
  // exec still succeeds, since the fallback delivered the record within the same call.
  EXPECT_TRUE(worker.exec());
  const std::vector<std::string> expected = {_collector.url("http://"), _collector.url("HTTPS://")};
  EXPECT_EQ(worker.addresses(), expected);
  size_t failures = 0;
  for (const auto& line : kLogCapture.lines()) {
    if (line.find("- failed to perform rum : curl result/status code  ") != std::string::npos)
      ++failures;
  }
  EXPECT_EQ(failures, 1u);

  kLogCapture.clear();
  handOver(reporter, "two");
  // The second post goes straight to the plain address; the log holds no failure line and one
  // success line for it.
  EXPECT_TRUE(worker.exec());
  EXPECT_EQ(worker.addresses(), expected);
  bool failedAgain = false;
  bool sentPlain = false;
  for (const auto& line : kLogCapture.lines()) {
    if (line.find("- failed to perform rum") != std::string::npos) failedAgain = true;
    if (line.find("- success to perform rum : " + _collector.url("http://")) != std::string::npos)
      sentPlain = true;
  }
  EXPECT_FALSE(failedAgain);
  EXPECT_TRUE(sentPlain);

  const auto posts = _collector.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(nameOf(parseBatch(posts[0].body).at(0)), "one");
  EXPECT_EQ(nameOf(parseBatch(posts[1].body).at(0)), "two");
}

// --- the running reporter ----------------------------------------------------

TEST_F(LogReporterTest, PostIsOneArrayOldestFirstWithSequenceCommonValuesAndHeaders) {
  // init starts the worker; flush asks for an early send, and waiting for the post before
  // onExiting shows the flush, not the exit, delivered it.
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  ASSERT_TRUE(reporter.init(_settings.source()));
  kLogCapture.clear();

  handOver(reporter, "launcher.start");
  handOver(reporter, "middle");
  handOver(reporter, "launcher.exit");
  reporter.flush();
  ASSERT_TRUE(_collector.waitForPosts(1));
  reporter.onExiting();

  const auto posts = _collector.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].contentType, "application/json");
  EXPECT_TRUE(posts[0].hasApiKey);
  EXPECT_EQ(posts[0].apiKey, kKey);
  const auto records = parseBatch(posts[0].body);
  ASSERT_EQ(records.size(), 3u);
  const char* names[] = {"launcher.start", "middle", "launcher.exit"};
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    EXPECT_EQ(nameOf(record), names[i]);
    EXPECT_EQ(seqOf(record), static_cast<int64_t>(i + 1));
    EXPECT_EQ(record["LogClass"].GetString(), std::string("track"));
    EXPECT_EQ(record["LogVersion"].GetInt(), 3);
    EXPECT_TRUE(record["LogTime"].IsString());
    for (const auto& common : RUM::CommonValues()) {
      ASSERT_TRUE(record.HasMember(common.first.c_str())) << common.first;
      EXPECT_EQ(record[common.first.c_str()].GetString(), common.second);
    }
    EXPECT_TRUE(record.HasMember("$PUID"));
    EXPECT_TRUE(record.HasMember("$UUID"));
  }
  // the access key never reaches the log
  for (const auto& line : kLogCapture.lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

// The collector tells an empty key from a missing one: the header must reach
// the wire. A bare listener sees it as sent (the test collector's parser drops
// headers without a value).
TEST_F(LogReporterTest, EmptyKeyIsSentAsAnEmptyHeader) {
  // A bare listener that keeps each raw request header block, so a header without a value can be
  // seen.
  ZibTest::RawRequestCapture wire;
  ASSERT_GT(wire.port(), 0);
  RUM::LogReporter reporter;
  _settings.set(wire.url("/rum"), "");
  ASSERT_TRUE(reporter.init(_settings.source()));
  handOver(reporter, "launcher.start", true);
  ASSERT_TRUE(wire.waitFor(1, std::chrono::seconds(10)));
  reporter.onExiting();

  const std::string block = wire.headerBlocks().front();
  EXPECT_EQ(block.rfind("POST /rum ", 0), 0u) << block;
  // The key header appears with nothing between the colon and the line end.
  EXPECT_NE(block.find("\r\nx-api-key:\r\n"), std::string::npos) << block;
}

// 8 threads × 150 records = 1200 records, with a flush on every 50th; onExiting sends the rest.
TEST_F(LogReporterTest, RecordsFromManyThreadsGetDistinctSequenceNumbersAndArriveOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  ASSERT_TRUE(reporter.init(_settings.source()));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and index make each name unique, so the name set must reach 1200 if each
        // record arrives once.
        handOver(reporter, std::to_string(t) + "/" + std::to_string(i), i % 50 == 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  reporter.onExiting();

  std::set<int64_t> sequences;
  std::set<std::string> names;
  size_t total = 0;
  for (const auto& post : _collector.posts()) {
    for (const auto& record : parseBatch(post.body)) {
      ++total;
      sequences.insert(seqOf(record));
      names.insert(nameOf(record));
    }
  }
  const size_t expected = kThreads * kPerThread;
  EXPECT_EQ(total, expected);
  EXPECT_EQ(names.size(), expected);
  // 1200 distinct numbers running from 1 to 1200 leave no gap and no duplicate.
  ASSERT_EQ(sequences.size(), expected);
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), static_cast<int64_t>(expected));
}

// A flushed record must be posted without waiting for a normal batch; the 5 s bound only guards
// against a stalled worker.
TEST_F(LogReporterTest, FlushSendsWithinAboutASecond) {
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  ASSERT_TRUE(reporter.init(_settings.source()));
  const size_t before = _collector.posts().size();

  const auto start = std::chrono::steady_clock::now();
  handOver(reporter, "flushed", true);
  ASSERT_TRUE(_collector.waitForPosts(before + 1, std::chrono::seconds(10)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // about 400 ms in practice; a wide bound keeps a loaded machine from failing
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(nameOf(parseBatch(_collector.posts().back().body).at(0)), "flushed");
  reporter.onExiting();
}

// onExiting sends the queued records itself, as one array in order, before it returns.
TEST_F(LogReporterTest, OnExitingDeliversWhatIsQueued) {
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  ASSERT_TRUE(reporter.init(_settings.source()));
  handOver(reporter, "queued.1");
  handOver(reporter, "queued.2");
  reporter.onExiting();

  // delivered before onExiting returned
  const auto posts = _collector.posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto records = parseBatch(posts[0].body);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(nameOf(records[0]), "queued.1");
  EXPECT_EQ(nameOf(records[1]), "queued.2");
  EXPECT_EQ(reporter.queuedCount(), 0u);
}

// The exit record must not wait for the worker's tick: exiting wakes it. With
// a tick far longer than the bound, a worker left asleep fails the test.
TEST_F(LogReporterTest, OnExitingWakesTheWorkerInsteadOfWaitingForItsTick) {
  // A 120 s tick means only the wake-up from onExiting can deliver the record within the 30 s
  // bound.
  constexpr std::chrono::seconds kTick{120};
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  ASSERT_TRUE(reporter.init(_settings.source(), kTick));
  handOver(reporter, "launcher.exit", true);

  const auto start = std::chrono::steady_clock::now();
  reporter.onExiting();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const auto posts = _collector.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nameOf(parseBatch(posts[0].body).at(0)), "launcher.exit");
}

// An ended worker is not reported as running: init after onExiting starts a
// new one, which delivers the records queued in between.
TEST_F(LogReporterTest, InitAfterOnExitingStartsANewWorkerThatDelivers) {
  RUM::LogReporter reporter;
  _settings.set(_collector.url(), kKey);
  ASSERT_TRUE(reporter.init(_settings.source()));
  reporter.onExiting();
  handOver(reporter, "after.exit");

  ASSERT_TRUE(reporter.init(_settings.source()));
  reporter.onExiting();
  const auto posts = _collector.posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(nameOf(parseBatch(posts.back().body).at(0)), "after.exit");
  EXPECT_EQ(reporter.queuedCount(), 0u);
}

// Without init no worker runs, so onExiting returns at once and the record stays queued.
TEST_F(LogReporterTest, OnExitingWithoutInitReturnsAtOnceAndSendsNothing) {
  RUM::LogReporter reporter;
  reporter._setSettingsSource(_settings.source());
  _settings.set(_collector.url(), kKey);
  handOver(reporter, "never.sent");
  reporter.onExiting();
  EXPECT_EQ(reporter.queuedCount(), 1u);
  EXPECT_TRUE(_collector.posts().empty());
}

// An empty listener is accepted; listeners are called during each hand-over even without init, in
// order, with the stamped sequence numbers 1 and 2.
TEST_F(LogReporterTest, ListenersSeeEveryStampedRecordInOrder) {
  RUM::LogReporter reporter;
  std::vector<std::string> seen;
  reporter.addListener(RUM::LogReporter::Listener());
  reporter.addListener([&](const rapidjson::Document& record) {
    seen.push_back(nameOf(record) + "#" + std::to_string(seqOf(record)));
  });
  handOver(reporter, "x");
  handOver(reporter, "y");
  EXPECT_EQ(seen, (std::vector<std::string>{"x#1", "y#2"}));
}

}  // namespace
}  // namespace RumTest
