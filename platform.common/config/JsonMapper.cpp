/*
 * Maps registered std::string members of a derived object to section/key pairs of JSON by storing
 * each member's byte offset from this. regist records the offset, and clear, load and save reach
 * the member again through _field. loadJSON and loadFile parse text and feed load a reader that
 * looks up the section, then the key. A field is seen by load, clear and save only once it is
 * registered.
 */
#include "JsonMapper.h"

namespace Launcher {

std::string& CJsonMapper::_field(std::ptrdiff_t offset) {
  // Valid only for offsets that regist computed on this same object.
  return *reinterpret_cast<std::string*>(reinterpret_cast<char*>(this) + offset);
}

const std::string& CJsonMapper::_field(std::ptrdiff_t offset) const {
  return *reinterpret_cast<const std::string*>(reinterpret_cast<const char*>(this) + offset);
}

bool CJsonMapper::regist(std::string& field, const char* section, const char* key) {
  const std::ptrdiff_t offset =
      reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(this);
  // A second registration of the same field keeps the first names and returns false.
  return _registry.emplace(offset, _Names(section, key)).second;
}

void CJsonMapper::clear() {
  for (const auto& entry : _registry) _field(entry.first).clear();
}

RESULT_CODE CJsonMapper::load(const Reader& reader) {
  // A reader that tests false is rejected before any field changes.
  if (!reader) return INVALID_PARAM;
  for (const auto& entry : _registry) {
    std::string text = reader(entry.second.first, entry.second.second);
    // Empty text leaves the field as it was, so a missing key never erases a value.
    if (!text.empty()) _field(entry.first) = std::move(text);
  }
  return SUCCESS;
}

RESULT_CODE CJsonMapper::loadJSON(const rapidjson::Value& value) {
  return load([&value](const char* section, const char* key) -> std::string {
    const rapidjson::Value* object = _Util::getMemberPtr(value, section);
    // A missing or non-object section, or a missing or non-string value, reads as empty text and
    // so leaves the field unchanged.
    if (object == nullptr || !object->IsObject()) return std::string();
    const rapidjson::Value* text = _Util::getMemberPtr(*object, key);
    if (text == nullptr || !text->IsString()) return std::string();
    // The explicit length keeps strings with embedded NUL bytes whole.
    return std::string(text->GetString(), text->GetStringLength());
  });
}

RESULT_CODE CJsonMapper::loadJSON(const std::string& text) {
  _Util::JsonDocument document;
  // A parse failure returns before any field is touched.
  if (!_Util::parse(document, text)) return FAIL_TO_PARSE_JSON;
  return loadJSON(static_cast<const rapidjson::Value&>(document));
}

RESULT_CODE CJsonMapper::loadFile(const std::string& path) {
  _Util::JsonDocument document;
  if (!_Util::parseFile(document, path)) return FAIL_TO_PARSE_JSON;
  return loadJSON(static_cast<const rapidjson::Value&>(document));
}

RESULT_CODE CJsonMapper::save(const std::string& path) const {
  _Util::JsonDocument document;
  document.SetObject();
  auto& allocator = document.GetAllocator();
  for (const auto& entry : _registry) {
    const std::string& text = _field(entry.first);
    // Empty fields are left out of the file, so loading it back leaves those fields at whatever
    // they held.
    if (text.empty()) continue;
    rapidjson::Value& section = _Util::getMemberObject(document, entry.second.first, allocator);
    _Util::addMember(section, entry.second.second, text, allocator);
  }
  return _Util::writeFile(document, path, true) ? SUCCESS : FAIL_TO_WRITE_FILE;
}

}  // namespace Launcher
