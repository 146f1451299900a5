#pragma once
// Base of every object persisted as a two-level JSON file of strings:
//   { "<section>": { "<key>": "<text>", ... }, ... }
// A derived class registers its string fields (members of itself) in its
// constructor; the base fills them from a file, a text or a parsed value,
// clears them and saves them. Copies and moves of a derived object keep
// working registrations, because a field is remembered by its place inside the
// object. One object belongs to one thread at a time during load, clear and
// save.
//
// A derived class that overrides one loadJSON overload hides the other: add
// `using CJsonMapper::loadJSON;` there.

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "Util_Json.h"
#include "_base.h"

namespace Launcher {

class CJsonMapper {
 public:
  // Answers the text stored under (section, key); "" when there is none.
  using Reader = std::function<std::string(const char* section, const char* key)>;

  CJsonMapper() = default;
  CJsonMapper(const CJsonMapper&) = default;
  CJsonMapper& operator=(const CJsonMapper&) = default;
  virtual ~CJsonMapper() = default;

  // Sets every registered field to "".
  virtual void clear();
  // INVALID_PARAM for an empty reader (nothing changes). Otherwise each
  // registered field takes the reader's non-empty answer for its (section,
  // key) and keeps its value on an empty one; SUCCESS.
  virtual RESULT_CODE load(const Reader& reader);
  // load() with a reader over value[section][key]; anything that is not an
  // object, a missing member or a non-string key reads as "".
  virtual RESULT_CODE loadJSON(const rapidjson::Value& value);
  // FAIL_TO_PARSE_JSON for malformed text (nothing changes); else
  // loadJSON(root).
  virtual RESULT_CODE loadJSON(const std::string& text);
  // As loadJSON(text) with the file's content (_Util::parseFile); a missing or
  // unreadable file, one of more than kMaxSmallFileBytes and a folder, a FIFO
  // or a device in its place are FAIL_TO_PARSE_JSON too.
  virtual RESULT_CODE loadFile(const std::string& path);

  // Writes every non-empty field, pretty-printed, creating the directory chain
  // of `path`. SUCCESS, or FAIL_TO_WRITE_FILE when the file cannot be opened
  // (an earlier file there is then untouched). Section and key order is not
  // fixed.
  RESULT_CODE save(const std::string& path) const;

  // Registers `field`, a string member of the derived object, under (section,
  // key); both texts must outlive the object (literals). False, keeping the
  // first pair, when the field is already registered.
  bool regist(std::string& field, const char* section, const char* key);

 private:
  using _Names = std::pair<const char*, const char*>;

  std::string& _field(std::ptrdiff_t offset);
  const std::string& _field(std::ptrdiff_t offset) const;

  // Field place (byte offset from this base object) -> (section, key).
  std::unordered_map<std::ptrdiff_t, _Names> _registry;
};

}  // namespace Launcher
