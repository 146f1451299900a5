#pragma once
// Telemetry records. A record is a JSON document whose root is an object:
// "LogClass", "LogName", an optional payload object "~" whose entries are named
// "<tag>@<name>" ("s" text or null, "l" integer), and the header members that
// the reporter stamps at hand-over ("LogVersion", "LogTime", "LogSeq" and one
// member per common value).
//
// A record belongs to the thread that builds it. Handing it over copies its
// text into the reporter's queue; the caller still owns and discards it.

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace RUM {

// The process-wide values every record carries, key -> text. Written during
// start-up, before any other thread hands over records; only read afterwards.
using CommonValueMap = std::map<std::string, std::string>;

CommonValueMap& CommonValues();
// Copies every pair into the common values; existing keys are replaced, other
// keys stay.
void updateCommonValues(const CommonValueMap& values);

class LogBuilder : public rapidjson::Document {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  LogBuilder() = default;
  LogBuilder(LogBuilder&&) = default;
  LogBuilder& operator=(LogBuilder&&) = default;

  // Makes the document an empty object holding "LogClass" and "LogName"
  // (both copied).
  LogBuilder& init(const std::string& logClass, const std::string& logName);

  // Payload entry "s@<name>": a copy of `text`, or null when `text` is null.
  LogBuilder& putValueString(const std::string& name, const char* text);
  LogBuilder& putValueString(const std::string& name, const std::string& text);
  // Payload entry "l@<name>": the low 32 bits of `value`, unsigned.
  LogBuilder& putValueLong(const std::string& name, uint64_t value);
  // Payload entry "l@<name>" for a signed count or code, as a signed 32-bit
  // number.
  LogBuilder& putValueInt(const std::string& name, int32_t value);
  // putValueString for each pair, in list order.
  LogBuilder& putValues(const Pairs& values);

  // The payload entry "<tag>@<name>", created as null (together with "~")
  // when missing. Writing it again overwrites the value.
  rapidjson::Value& _getPayloadMember(const char* tag, const std::string& name);

  // Hands the record to the process-wide reporter; with `flush` the reporter
  // sends at its next wake-up. Never waits for the network.
  LogBuilder& enQueue(bool flush = false);
};

class LogFactory {
 public:
  // A new record of class "track" (progress events).
  static LogBuilder track(const std::string& name);
  // A new record of class "error" (failures).
  static LogBuilder error(const std::string& name);
};

}  // namespace RUM
