/*
 * Records every telemetry record the reporter emits for the rest of the test program. The listener
 * installed by the constructor serializes each record compactly, copies its LogClass and LogName
 * when they are strings, and appends it under the mutex. records() and named() return copies, so
 * tests read without holding the lock.
 */
#include "RecordCapture.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "rum/LogReporter.h"

namespace ZibTest {

std::string CapturedRecord::text(const std::string& name) const {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  const std::string key = "s@" + name;
  // Reparses the stored JSON on each call. A missing "~" object, a missing "s@<name>" key, or a
  // value that is not a string all give "(absent)".
  if (!doc.IsObject() || !doc.HasMember("~")) return "(absent)";
  const rapidjson::Value& payload = doc["~"];
  if (!payload.IsObject() || !payload.HasMember(key.c_str())) return "(absent)";
  const rapidjson::Value& value = payload[key.c_str()];
  return value.IsString() ? value.GetString() : "(absent)";
}

RecordCapture& RecordCapture::instance() {
  // Allocated and never deleted, because the listener captures this and can never be removed; the
  // object must stay alive as long as the reporter can call it.
  static RecordCapture* capture = new RecordCapture();
  return *capture;
}

RecordCapture::RecordCapture() {
  RUM::LogReporter::getInstance().addListener([this](const rapidjson::Document& record) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    record.Accept(writer);
    CapturedRecord captured;
    if (record.IsObject() && record.HasMember("LogClass") && record["LogClass"].IsString())
      captured.logClass = record["LogClass"].GetString();
    if (record.IsObject() && record.HasMember("LogName") && record["LogName"].IsString())
      captured.logName = record["LogName"].GetString();
    captured.json = buffer.GetString();
    // Serializing happens outside the lock; only the append is guarded.
    std::lock_guard<std::mutex> lock(_mutex);
    _records.push_back(std::move(captured));
  });
}

void RecordCapture::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _records.clear();
}

std::vector<CapturedRecord> RecordCapture::records() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _records;
}

std::vector<CapturedRecord> RecordCapture::named(const std::string& logName) {
  std::vector<CapturedRecord> matching;
  // Filters a snapshot from records() by exact LogName; the lock is not held while filtering.
  for (const CapturedRecord& r : records())
    if (r.logName == logName) matching.push_back(r);
  return matching;
}

}  // namespace ZibTest
