// Pipeline step 2 (fresh URL configuration) against an in-process API server.

#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "PatchManager.h"
#include "PathResolver.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"

using namespace Launcher;
using namespace ZibTest;

namespace {

// Sets up a first server that serves `body` on the launcher route. It loads a shipped
// configuration that lists that server ahead of a second one, so any request to the second shows
// the walk moved past the first.
class PipelineUrlConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads `body` when a request arrives, so each test sets it after SetUp and before
    // running the step.
    api.server().Get(R"(/api/v1\.3/zib/launcher)",
                     [this](const httplib::Request&, httplib::Response& res) {
                       res.set_content(body, "application/json");
                     });
    ASSERT_TRUE(api.start());
    const std::string shipped = R"({"urls":{"vesko":[")" + api.url("/api") + R"(",")" +
                                second.url("/api") + R"("],"cdn":")" + api.url("/cdn") + R"("}})";
    // The list is cleared before loading so that base URLs left by an earlier test do not stay in
    // it.
    URLConfig::Vesko().clear();
    ASSERT_TRUE(URLConfig::load(shipped));
    ASSERT_TRUE(second.start());
  }
  void TearDown() override {
    host.cancelAll();
    CUpdateInfoLoader::clearInstances();
  }

  // Runs the pipeline's second step alone.
  RESULT_CODE runStep2() { return PatchManager::defaultSteps(ZibTest::updateEnv()).at(1)(); }

  // The accepted configuration is written here, while the copy in the storage folder is a stale
  // one that the step is expected to delete.
  std::string savedPath() { return PathResolver::LauncherConfigPath() + "url_config.json"; }
  std::string staleStorageCopy() { return PathResolver::LauncherStoragePath() + "url_config.json"; }

  HttpTestServer api, second;
  std::string body;
  TestBundle bundle;
  TestHost host;
};

}  // namespace

TEST_F(PipelineUrlConfigTest, AcceptedConfigurationIsSavedUnchanged) {
  body = R"({"urls":{"vesko":")" + api.url("/api") + R"(","cdn":"http://127.0.0.1:9/cdn"}})";
  writeText(staleStorageCopy(), "{}");
  EXPECT_EQ(runStep2(), SUCCESS);
  // The body must be saved byte for byte, not re-serialised.
  EXPECT_EQ(readText(savedPath()), body);
  EXPECT_FALSE(pathExists(staleStorageCopy()));
  EXPECT_EQ(second.requests().size(), 0u);
  const std::vector<std::string> loading = {"setLoading(1)", "setLoading(0)"};
  // The step only turns the loading indicator on and then off, making no other host call.
  EXPECT_EQ(host.calls(), loading);
}

TEST_F(PipelineUrlConfigTest, RejectedConfigurationIsNotWrittenAndEndsTheWalk) {
  body = "<html>maintenance</html>";  // not a URL configuration: rejected
  writeText(staleStorageCopy(), "{}");
  // A rejected body still lets the step succeed; it just writes nothing, and the stale copy goes
  // anyway.
  EXPECT_EQ(runStep2(), SUCCESS);
  EXPECT_FALSE(pathExists(savedPath()));
  EXPECT_FALSE(pathExists(staleStorageCopy()));
  EXPECT_EQ(second.requests().size(), 0u) << "a delivered body ends the walk";
}

// With no server answering, the step still succeeds and the configuration loaded in SetUp stays in
// force.
TEST_F(PipelineUrlConfigTest, UnreachableServersLeaveTheLoadedConfigurationInForce) {
  api.stop();
  second.stop();
  EXPECT_EQ(runStep2(), SUCCESS);
  EXPECT_FALSE(pathExists(savedPath()));
  EXPECT_FALSE(URLConfig::Vesko().empty());
}
