// Records as they leave the process: members, payload tags, stamping.

#include "rum/LogBuilder.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <set>
#include <string>
#include <thread>

#include "rum/LogReporter.h"

namespace {

// Starts each test with no common values, so the stamped records carry only the ones the test
// sets.
class LogBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _saved = RUM::CommonValues();
    RUM::CommonValues().clear();
  }
  void TearDown() override { RUM::CommonValues() = _saved; }

  // Hands `record` to a reporter of its own and returns the stamped document
  // its listener saw.
  rapidjson::Document stamp(RUM::LogBuilder& record) {
    rapidjson::Document seen;
    // The listener copies the document into `seen`; returning `seen` right after enQueue relies on
    // listeners being called before enQueue returns.
    _reporter.addListener([&seen](const rapidjson::Document& stamped) {
      seen.CopyFrom(stamped, seen.GetAllocator());
    });
    _reporter.enQueue(record, false);
    return seen;
  }

  // Reads one tagged entry from the record's "~" payload.
  static const rapidjson::Value& payload(const rapidjson::Value& record, const char* entry) {
    return record["~"][entry];
  }

  RUM::LogReporter _reporter;

 private:
  RUM::CommonValueMap _saved;
};

// A fresh reporter gives sequence number 1; the record holds the creation members, the version,
// time and sequence added on stamping, and each common value.
TEST_F(LogBuilderTest, RecordWithoutPayloadHasExactlyTheHeaderMembersAndCommonValues) {
  RUM::updateCommonValues({{"LogSource", "ZIB.launcher"}, {"$PUID", "run"}});
  RUM::LogBuilder record = RUM::LogFactory::error("Request.Failed");
  const rapidjson::Document stamped = stamp(record);

  std::set<std::string> members;
  for (const auto& member : stamped.GetObject()) members.insert(member.name.GetString());
  EXPECT_EQ(members, (std::set<std::string>{"LogClass", "LogName", "LogVersion", "LogTime",
                                            "LogSeq", "LogSource", "$PUID"}));
  EXPECT_STREQ(stamped["LogClass"].GetString(), "error");
  EXPECT_STREQ(stamped["LogName"].GetString(), "Request.Failed");
  EXPECT_EQ(stamped["LogVersion"].GetInt(), 3);
  EXPECT_EQ(stamped["LogSeq"].GetInt64(), 1);
  EXPECT_STREQ(stamped["$PUID"].GetString(), "run");
  // 2024-05-01T09:30:05.123
  const std::string time = stamped["LogTime"].GetString();
  // 23 characters: the date, 'T' at index 10, the time, '.' at index 19 and then milliseconds.
  ASSERT_EQ(time.size(), 23u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time[19], '.');
}

TEST_F(LogBuilderTest, PayloadEntriesCarryTheirTypeTag) {
  RUM::LogBuilder record = RUM::LogFactory::track("launcher.start");
  // A null string is stored as JSON null, a second value under the same name replaces the first,
  // and an empty putValues adds nothing.
  record.putValueString("absent", static_cast<const char*>(nullptr))
      .putValueString("text", "a")
      .putValueString("text", std::string("b"))
      .putValueLong("cut", 4294967297ull)
      .putValueLong("max", 0xffffffffull)
      .putValueInt("signed", -2)
      .putValues({{"v1", "x"}, {"v2", "y"}})
      .putValues({});

  const auto& entries = record["~"];
  // Seven entries: absent, text, cut, max, signed, v1 and v2.
  EXPECT_EQ(entries.MemberCount(), 7u);
  EXPECT_TRUE(payload(record, "s@absent").IsNull());
  EXPECT_STREQ(payload(record, "s@text").GetString(), "b");
  // putValueLong keeps the low 32 bits: 4294967297 is 2^32 + 1, so 1 remains, while 0xffffffff
  // fits and stays whole.
  EXPECT_EQ(payload(record, "l@cut").GetUint(), 1u);
  EXPECT_EQ(payload(record, "l@max").GetUint(), 0xffffffffu);
  EXPECT_EQ(payload(record, "l@signed").GetInt(), -2);
  EXPECT_STREQ(payload(record, "s@v1").GetString(), "x");
  EXPECT_STREQ(payload(record, "s@v2").GetString(), "y");
  // "~" follows the creation members
  auto it = record.MemberBegin();
  EXPECT_STREQ((it++)->name.GetString(), "LogClass");
  EXPECT_STREQ((it++)->name.GetString(), "LogName");
  EXPECT_STREQ((it++)->name.GetString(), "~");
}

// Common values are applied after the header fields, so one named LogTime replaces the stamped
// time.
TEST_F(LogBuilderTest, CommonValueNamedLikeAHeaderOverwritesIt) {
  RUM::updateCommonValues({{"LogTime", "fixed"}});
  RUM::LogBuilder record = RUM::LogFactory::track("t");
  EXPECT_STREQ(stamp(record)["LogTime"].GetString(), "fixed");
}

// Each hand-over stamps again: the sequence number moves to 2, a common value added in between
// appears, and the queue holds two entries.
TEST_F(LogBuilderTest, HandingOverAgainRestampsTheRecord) {
  RUM::LogBuilder record = RUM::LogFactory::track("t");
  _reporter.enQueue(record, false);
  RUM::updateCommonValues({{"GameCode", "KD"}});
  _reporter.enQueue(record, false);
  EXPECT_EQ(record["LogSeq"].GetInt64(), 2);
  EXPECT_STREQ(record["GameCode"].GetString(), "KD");
  EXPECT_EQ(_reporter.queuedCount(), 2u);
}

TEST_F(LogBuilderTest, UpdateCommonValuesReplacesGivenKeysAndKeepsOthers) {
  RUM::updateCommonValues({{"A", "1"}, {"B", "2"}});
  RUM::updateCommonValues({{"B", "3"}, {"C", "4"}});
  EXPECT_EQ(RUM::CommonValues(), (RUM::CommonValueMap{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
}

// Concurrent hand-overs get 1 and 2 in either order but never the same number.
TEST_F(LogBuilderTest, HandOversFromTwoThreadsGetDifferentSequenceNumbers) {
  RUM::LogBuilder first = RUM::LogFactory::track("one");
  RUM::LogBuilder second = RUM::LogFactory::track("two");
  std::thread a([&] { _reporter.enQueue(first, false); });
  std::thread b([&] { _reporter.enQueue(second, false); });
  a.join();
  b.join();
  const std::set<int64_t> seqs = {first["LogSeq"].GetInt64(), second["LogSeq"].GetInt64()};
  EXPECT_EQ(seqs, (std::set<int64_t>{1, 2}));
}

// Enqueuing through the record itself goes to the process-wide reporter, which grows by one and
// stamps the record.
TEST(LogBuilderProcessTest, EnQueueHandsTheRecordToTheProcessWideReporter) {
  RUM::LogReporter& reporter = RUM::LogReporter::getInstance();
  const size_t before = reporter.queuedCount();
  RUM::LogBuilder record = RUM::LogFactory::track("to.singleton");
  record.putValueString("k", "v").enQueue(false);
  EXPECT_EQ(reporter.queuedCount(), before + 1);
  EXPECT_TRUE(record.HasMember("LogSeq"));
}

}  // namespace
