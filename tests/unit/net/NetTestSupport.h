#pragma once
// Helpers shared by the network tests: telemetry records and debug lines
// captured process-wide, and small readers of captured records.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "rum/LogReporter.h"
#include "util/Logger.h"

namespace ZibTest {

// Every telemetry record and debug line of the process, from the first use on.
// Listeners cannot be removed, so one capture serves all tests; clear() at the
// start of a test.
class NetCapture {
 public:
  static NetCapture& get() {
    static NetCapture* capture = new NetCapture();
    return *capture;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
    _lines.clear();
  }

  // Compact JSON texts of the records named `name`.
  std::vector<std::string> records(const std::string& name) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> found;
    for (const auto& record : _records) {
      rapidjson::Document document;
      document.Parse(record.c_str());
      if (document.IsObject() && document.HasMember("LogName") &&
          name == document["LogName"].GetString()) {
        found.push_back(record);
      }
    }
    return found;
  }

  // Names of all records ("LogName"), in order.
  std::vector<std::string> recordNames() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> names;
    for (const auto& record : _records) {
      rapidjson::Document document;
      document.Parse(record.c_str());
      if (document.IsObject() && document.HasMember("LogName")) {
        names.push_back(document["LogName"].GetString());
      }
    }
    return names;
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

  bool hasLineContaining(const std::string& text) {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  NetCapture() {
    RUM::LogReporter::getInstance().addListener([this](const rapidjson::Document& record) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      record.Accept(writer);
      std::lock_guard<std::mutex> lock(_mutex);
      _records.push_back(buffer.GetString());
    });
    _Util::Logger::getInstance().on([this](_Util::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back(line);
    });
  }

  std::mutex _mutex;
  std::vector<std::string> _records;
  std::vector<std::string> _lines;
};

// The payload entry "<tag>@<name>" of a record's JSON text.
inline std::string payloadString(const std::string& record, const std::string& name) {
  rapidjson::Document document;
  document.Parse(record.c_str());
  const std::string key = "s@" + name;
  if (!document.IsObject() || !document.HasMember("~")) return "<none>";
  const auto& payload = document["~"];
  if (!payload.HasMember(key.c_str()) || !payload[key.c_str()].IsString()) return "<none>";
  return payload[key.c_str()].GetString();
}

inline int64_t payloadNumber(const std::string& record, const std::string& name) {
  rapidjson::Document document;
  document.Parse(record.c_str());
  const std::string key = "l@" + name;
  if (!document.IsObject() || !document.HasMember("~")) return INT64_MIN;
  const auto& payload = document["~"];
  if (!payload.HasMember(key.c_str()) || !payload[key.c_str()].IsNumber()) return INT64_MIN;
  return payload[key.c_str()].IsInt64() ? payload[key.c_str()].GetInt64()
                                        : static_cast<int64_t>(payload[key.c_str()].GetUint64());
}

}  // namespace ZibTest
