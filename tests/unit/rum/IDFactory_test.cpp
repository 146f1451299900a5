// The run and machine identifiers: generated once, exported, published.

#include "rum/IDFactory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "Util_SysInfo.h"
#include "rum/LogBuilder.h"

namespace {

// Saves the process-wide common values and restores them afterwards, and unsets both exported
// variables, because init writes into all of them.
class IDFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { _saved = RUM::CommonValues(); }
  void TearDown() override {
    RUM::CommonValues() = _saved;
    unsetenv("QV_RUM_PUID");
    unsetenv("QV_RUM_UUID");
  }

 private:
  RUM::CommonValueMap _saved;
};

std::string envOf(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

// Each init makes a new run id, while the machine id comes from the OS and is the same for both.
TEST_F(IDFactoryTest, TwoStartsGiveDifferentRunIdsAndTheSameMachineId) {
  RUM::IDFactory first;
  first.init();
  RUM::IDFactory second;
  second.init();
  EXPECT_NE(first.runId, second.runId);
  EXPECT_EQ(first.machineId, second.machineId);
  EXPECT_EQ(first.machineId, _Util::getOSUUID());
}

TEST_F(IDFactoryTest, RunIdIsBase64OfAVersion4Uuid) {
  RUM::IDFactory factory;
  factory.init();
  const std::string& id = factory.runId;
  // A 16-byte UUID encodes to 24 base64 characters, the last two of them "=" padding.
  ASSERT_EQ(id.size(), 24u) << id;
  EXPECT_EQ(id.substr(22), "==");
  unsigned char bytes[18] = {};
  // EVP_DecodeBlock counts the "=" fill as decoded zero bytes: 18 = 16 + 2.
  ASSERT_EQ(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(id.data()), 24), 18);
  // The high nibble of byte 6 is the UUID version, 4 for a random UUID.
  EXPECT_EQ(bytes[6] >> 4, 4);
}

TEST_F(IDFactoryTest, InitExportsAndPublishesBothIdentifiers) {
  // A run id inherited from a parent process's environment is not reused: init overwrites the
  // variable with a fresh id.
  setenv("QV_RUM_PUID", "inherited-from-parent", 1);
  RUM::IDFactory factory;
  factory.init();
  EXPECT_NE(factory.runId, "inherited-from-parent");
  EXPECT_EQ(envOf("QV_RUM_PUID"), factory.runId);
  EXPECT_EQ(envOf("QV_RUM_UUID"), factory.machineId);
  EXPECT_EQ(RUM::CommonValues()["$PUID"], factory.runId);
  EXPECT_EQ(RUM::CommonValues()["$UUID"], factory.machineId);
  EXPECT_EQ(factory.getPUID(), factory.runId);
  EXPECT_EQ(factory.getUUID(), factory.machineId);
}

// A second init keeps the ids it already has but writes them into the common values again, undoing
// the overwrite.
TEST_F(IDFactoryTest, SecondInitKeepsTheIdentifiersAndRewritesTheCommonValues) {
  RUM::IDFactory factory;
  factory.init();
  const std::string run = factory.runId;
  RUM::CommonValues()["$PUID"] = "overwritten";
  factory.init();
  EXPECT_EQ(factory.runId, run);
  EXPECT_EQ(RUM::CommonValues()["$PUID"], run);
}

// An empty result is still stored, exported and published, and because the target stays empty the
// generator is called again on the next call.
TEST_F(IDFactoryTest, EmptyGeneratorResultIsPublishedAndRetriedNextTime) {
  std::string target;
  int calls = 0;
  RUM::IDFactory::_initUIDValue(target, "QV_RUM_TEST_ID", "$TEST", [&] {
    ++calls;
    return std::string();
  });
  EXPECT_EQ(target, "");
  EXPECT_EQ(envOf("QV_RUM_TEST_ID"), "");
  EXPECT_EQ(RUM::CommonValues()["$TEST"], "");
  RUM::IDFactory::_initUIDValue(target, "QV_RUM_TEST_ID", "$TEST", [&] {
    ++calls;
    return std::string("now");
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(target, "now");
  EXPECT_EQ(envOf("QV_RUM_TEST_ID"), "now");
  unsetenv("QV_RUM_TEST_ID");
}

}  // namespace
