#pragma once
// Helpers over RapidJSON documents (UTF-8, memory-pool allocator). Strings
// added to a document are copied into its allocator; values added to a parent
// are moved in (the source becomes null). A document belongs to one thread at
// a time. Parsing is strict JSON with RapidJSON's default flags: no comments,
// no trailing commas, nothing but whitespace after the root, empty input is an
// error. Parsing never recurses, and a document nested deeper than
// kMaxJsonDepth arrays and objects is a parse error.

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace _Util {

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;
using JsonAllocator = rapidjson::Document::AllocatorType;

// A string value holding a copy of `text` (null gives "").
JsonValue makeValue(const char* text, JsonAllocator& allocator);
JsonValue makeValue(const std::string& text, JsonAllocator& allocator);

// The member's value, or nullptr when it is missing, when `value` is not an
// object, or (pointer forms) when no value is given.
const JsonValue* getMemberPtr(const JsonValue& value, const char* name);
JsonValue* getMemberPtr(JsonValue& value, const char* name);
const JsonValue* getMemberPtr(const JsonValue* value, const char* name);
JsonValue* getMemberPtr(JsonValue* value, const char* name);

// The member's text when it exists and is a string, else `fallback`. The text
// is owned by the document.
const char* getMemberString(const JsonValue& value, const char* name, const char* fallback);
const char* getMemberString(const JsonValue* value, const char* name, const char* fallback);
// The member's truth value when it is a boolean, else `fallback` (numbers and
// strings are not converted).
bool getMemberBool(const JsonValue& value, const char* name, bool fallback);
bool getMemberBool(const JsonValue* value, const char* name, bool fallback);
// The member as unsigned 64 bits: unsigned values as they are, signed ones bit
// for bit (-1 gives all bits set); any non-integer gives `fallback`.
uint64_t getMemberInteger(const JsonValue& value, const char* name, uint64_t fallback);

// The member; when missing, `onAbsent` runs first and must create it.
JsonValue& getMember(JsonValue& value, const char* name, const std::function<void()>& onAbsent);
// The member; when missing it is added as null.
JsonValue& getMember(JsonValue& value, const char* name, JsonAllocator& allocator);
// The member; when missing it is added as an empty object. An existing member
// is returned as it is, whatever its type.
JsonValue& getMemberObject(JsonValue& value, const char* name, JsonAllocator& allocator);

// Adds `name` (copied) with `value` (moved in) to `parent`, which must be an
// object without that member. Adding may move the parent's other members:
// references to them taken earlier are invalid afterwards.
JsonValue& _addMember(JsonValue& parent, const char* name, JsonValue& value,
                      JsonAllocator& allocator);
// Adds a null member.
JsonValue& addMember(JsonValue& parent, const char* name, JsonAllocator& allocator);
// Adds a string member copied from `text`.
JsonValue& addMember(JsonValue& parent, const char* name, const char* text,
                     JsonAllocator& allocator);
JsonValue& addMember(JsonValue& parent, const char* name, const std::string& text,
                     JsonAllocator& allocator);
// Adds a null member to the document's root.
JsonValue& addMember(JsonDocument& document, const char* name);

// Appends `value` (moved in) to `array`, which must be an array; returns the
// new element.
JsonValue& pushBack(JsonValue& array, JsonValue& value, JsonAllocator& allocator);
// Appends a string copied from `text`.
JsonValue& pushBack(JsonValue& array, const char* text, JsonAllocator& allocator);
JsonValue& pushBack(JsonValue& array, const std::string& text, JsonAllocator& allocator);

// Sets the root member `name` (created when missing) to the number or to a
// copy of the text.
JsonValue& updateValue(JsonDocument& document, const char* name, int32_t number);
JsonValue& updateValue(JsonDocument& document, const char* name, const char* text);
JsonValue& updateValue(JsonDocument& document, const char* name, const std::string& text);

// Serialises `value`: compact (no whitespace) or pretty (four-space indent, one
// member or element per line).
std::string stringifyA(const JsonValue& value, bool pretty = false);

// The deepest nesting of arrays and objects a parsed document may have.
constexpr size_t kMaxJsonDepth = 512;

// Parses the small file at `path` (read whole by readSmallFile); true when it
// was read and parsed without error. A missing file, a folder, a FIFO, a
// device (or a link to one), a file of more than kMaxSmallFileBytes and a
// parse error all give false and leave the document as it was.
bool parseFile(JsonDocument& document, const std::string& path);
// Parses an open stream (left open); false for no stream or a parse error.
// On any failure the document keeps what it held before.
bool parse(JsonDocument& document, FILE* stream);
// Parses a text (only read); false for null or a parse error.
bool parse(JsonDocument& document, const char* text);
inline bool parse(JsonDocument& document, const std::string& text) {
  return parse(document, text.c_str());
}

// Writes the serialised root to an open stream; false only for no stream.
bool write(const JsonDocument& document, FILE* stream, bool pretty = false);
// Writes the serialised root to `path`, creating its directory chain; true
// when the file could be opened.
bool writeFile(const JsonDocument& document, const std::string& path, bool pretty = false);

}  // namespace _Util
