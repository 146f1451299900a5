/*
 * Builds telemetry records as rapidjson documents: init sets the class and name, every put method
 * writes a payload entry through _getPayloadMember, and enQueue hands the record to the
 * LogReporter singleton, which stamps header members into it in place. The common values live in a
 * function-local static map that the reporter reads while stamping. Member names and texts are
 * copied into the document's allocator.
 */
#include "rum/LogBuilder.h"

#include "Util_String.h"
#include "rum/LogReporter.h"

namespace RUM {

namespace {

constexpr char kPayload[] = "~";

// Overwrites an existing member's value, otherwise appends the member.
void _setString(rapidjson::Document& doc, const char* name, const std::string& text) {
  auto& allocator = doc.GetAllocator();
  auto found = doc.FindMember(name);
  if (found != doc.MemberEnd()) {
    found->value.SetString(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    return;
  }
  doc.AddMember(rapidjson::Value(name, allocator), rapidjson::Value(text.c_str(), allocator),
                allocator);
}

}  // namespace

CommonValueMap& CommonValues() {
  // Constructed on first call, so the map is ready even when first reached from another static's
  // initialisation.
  static CommonValueMap values;
  return values;
}

void updateCommonValues(const CommonValueMap& values) {
  CommonValueMap& common = CommonValues();
  for (const auto& pair : values) common[pair.first] = pair.second;
}

LogBuilder& LogBuilder::init(const std::string& logClass, const std::string& logName) {
  // SetObject drops any earlier content, payload included, so a reused builder starts empty.
  SetObject();
  _setString(*this, "LogClass", logClass);
  _setString(*this, "LogName", logName);
  return *this;
}

LogBuilder& LogBuilder::putValueString(const std::string& name, const char* text) {
  rapidjson::Value& entry = _getPayloadMember("s", name);
  if (text == nullptr) {
    // A null pointer becomes a JSON null rather than an empty string.
    entry.SetNull();
  } else {
    entry.SetString(text, GetAllocator());
  }
  return *this;
}

LogBuilder& LogBuilder::putValueString(const std::string& name, const std::string& text) {
  _getPayloadMember("s", name).SetString(
      text.c_str(), static_cast<rapidjson::SizeType>(text.size()), GetAllocator());
  return *this;
}

LogBuilder& LogBuilder::putValueLong(const std::string& name, uint64_t value) {
  // Only the low 32 bits survive: 4,294,967,301 is stored as 5.
  _getPayloadMember("l", name).SetUint(static_cast<uint32_t>(value));
  return *this;
}

LogBuilder& LogBuilder::putValueInt(const std::string& name, int32_t value) {
  _getPayloadMember("l", name).SetInt(value);
  return *this;
}

LogBuilder& LogBuilder::putValues(const Pairs& values) {
  for (const auto& pair : values) putValueString(pair.first, pair.second);
  return *this;
}

rapidjson::Value& LogBuilder::_getPayloadMember(const char* tag, const std::string& name) {
  if (!IsObject()) SetObject();
  auto& allocator = GetAllocator();
  auto payload = FindMember(kPayload);
  if (payload == MemberEnd()) {
    AddMember(rapidjson::Value(kPayload, allocator), rapidjson::Value(rapidjson::kObjectType),
              allocator);
    // AddMember appends, so the new "~" is the last member.
    payload = MemberEnd() - 1;
  } else if (!payload->value.IsObject()) {
    // A "~" that is not an object is replaced by an empty object, losing its content.
    payload->value.SetObject();
  }
  std::string key(tag);
  key += '@';
  key += name;
  rapidjson::Value& object = payload->value;
  auto entry = object.FindMember(key.c_str());
  if (entry != object.MemberEnd()) return entry->value;
  object.AddMember(rapidjson::Value(key.c_str(), allocator), rapidjson::Value(), allocator);
  // The new entry is null until the caller sets it. The returned reference holds only until the
  // payload object's next AddMember, which may move its members.
  return (object.MemberEnd() - 1)->value;
}

LogBuilder& LogBuilder::enQueue(bool flush) {
  // The reporter stamps LogVersion, LogTime, LogSeq and the common values into this document
  // before copying its text.
  LogReporter::getInstance().enQueue(*this, flush);
  return *this;
}

LogBuilder LogFactory::track(const std::string& name) {
  LogBuilder record;
  record.init("track", name);
  return record;
}

LogBuilder LogFactory::error(const std::string& name) {
  LogBuilder record;
  record.init("error", name);
  return record;
}

}  // namespace RUM
