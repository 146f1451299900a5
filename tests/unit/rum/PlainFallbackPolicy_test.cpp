// The publisher's switch for the plain-http telemetry fallback: the URL
// configuration's "rum"."allow_plain_fallback" reaches the reporter, which
// then never retries a failed https post in the clear (the key would travel
// unencrypted); absent, the fallback stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RumCollector.h"
#include "URLConfig.h"
#include "rum/LogBuilder.h"
#include "rum/LogReporter.h"

namespace {

using Launcher::URLConfig;

std::string _config(const char* rumExtra) {
  return std::string(R"({"urls":{"vesko":"http://127.0.0.1:1/"},"rum":{"is_enable":true,)") +
         R"("url":"https://rum.example/v1","key":"k")" + rumExtra + "}}";
}

class PlainFallbackPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(URLConfig::load(_config(""))); }
  void TearDown() override { ASSERT_TRUE(URLConfig::load(_config(""))); }

  // The address list a worker builds from the process-wide settings.
  std::vector<std::string> addressesAfterLoading(const std::string& config) {
    EXPECT_TRUE(URLConfig::load(config));
    RUM::LogReporter reporter;
    reporter.setPlainFallbackPolicy([] { return URLConfig::RUM().allowsPlainFallback(); });
    reporter._setSettingsSource([](std::string& url, std::string& key, int32_t& version) {
      return URLConfig::RUM().checkUpdated(url, key, version);
    });
    RUM::_LogWorker worker(reporter);
    worker._updateAPI();
    return worker.addresses();
  }
};

TEST_F(PlainFallbackPolicyTest, ConfigurationDecidesAndAbsentKeepsTheFallback) {
  const std::vector<std::string> both = {"https://rum.example/v1", "http://rum.example/v1"};
  const std::vector<std::string> secureOnly = {"https://rum.example/v1"};
  EXPECT_EQ(addressesAfterLoading(_config(R"(,"allow_plain_fallback":false)")), secureOnly);
  EXPECT_EQ(addressesAfterLoading(_config(R"(,"allow_plain_fallback":true)")), both);
  EXPECT_EQ(addressesAfterLoading(_config("")), both);
  // not a boolean: as if absent
  EXPECT_EQ(addressesAfterLoading(_config(R"(,"allow_plain_fallback":"no")")), both);
}

TEST_F(PlainFallbackPolicyTest, TurningItOffReachesARunningWorker) {
  int32_t version = 0;
  std::string url, key;
  ASSERT_TRUE(URLConfig::RUM().checkUpdated(url, key, version));
  // same url and key, only the switch changes: the worker must rebuild
  ASSERT_TRUE(URLConfig::load(_config(R"(,"allow_plain_fallback":false)")));
  EXPECT_TRUE(URLConfig::RUM().checkUpdated(url, key, version));
  EXPECT_FALSE(URLConfig::RUM().allowsPlainFallback());
}

TEST_F(PlainFallbackPolicyTest, FailedSecurePostIsNotRetriedInTheClear) {
  // the collector speaks plain HTTP only: the https post fails
  RumTest::Collector collector;
  RUM::LogReporter reporter;
  reporter.setPlainFallbackPolicy([] { return false; });
  const std::string secure = collector.url("https://");
  reporter._setSettingsSource([secure](std::string& url, std::string& key, int32_t& version) {
    if (version == 1) return false;
    url = secure;
    key = "secret";
    version = 1;
    return true;
  });
  RUM::_LogWorker worker(reporter);
  RUM::LogBuilder record = RUM::LogFactory::track("one");
  reporter.enQueue(record, false);
  EXPECT_FALSE(worker.exec());
  EXPECT_EQ(worker.addresses(), std::vector<std::string>{secure});
  EXPECT_TRUE(collector.posts().empty());
  EXPECT_FALSE(worker.pendingBody().empty());
}

}  // namespace
