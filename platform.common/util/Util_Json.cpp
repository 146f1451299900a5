/*
 * Implements JSON helpers over RapidJSON: lookups that return a fallback for a missing or wrongly
 * typed member, builders that copy strings into the document's allocator and return the member or
 * element just added, and parsing and writing. Both parse overloads feed a stream to _parseStream,
 * which runs RapidJSON's iterative reader through _DepthLimitedHandler inside Document::Populate,
 * so the root is replaced only when the whole text parsed. Writing always serialises to a string
 * with stringifyA first.
 */
#include "Util_Json.h"

#include <rapidjson/filereadstream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cassert>

#include "Util_File.h"

namespace _Util {

namespace {

// Hands the parser's events to the document, refusing a nesting deeper than
// kMaxJsonDepth: a hostile document of a million brackets would otherwise
// build a tree that every recursive walk (writer, copy) overflows the stack on.
class _DepthLimitedHandler {
 public:
  // Holds only a reference, so the handler must not outlive the document; here both live inside
  // one Populate call.
  explicit _DepthLimitedHandler(JsonDocument& document) : _document(document) {}

  bool Null() { return _document.Null(); }
  bool Bool(bool b) { return _document.Bool(b); }
  bool Int(int i) { return _document.Int(i); }
  bool Uint(unsigned i) { return _document.Uint(i); }
  bool Int64(int64_t i) { return _document.Int64(i); }
  bool Uint64(uint64_t i) { return _document.Uint64(i); }
  bool Double(double d) { return _document.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return _document.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return _document.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return _document.Key(text, length, copy);
  }
  // The depth check runs before the document sees the event, so a rejected bracket adds nothing,
  // and returning false makes the reader stop with a termination error.
  bool StartObject() { return _enter() && _document.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    // Only closes of opened containers reach here, so the count returns to its value before the
    // matching StartObject or StartArray.
    --_depth;
    return _document.EndObject(count);
  }
  bool StartArray() { return _enter() && _document.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --_depth;
    return _document.EndArray(count);
  }

 private:
  // Counts the container being opened: with kMaxJsonDepth 512, the 512th nested bracket gives 512
  // and passes, the 513th gives 513 and fails.
  bool _enter() { return ++_depth <= kMaxJsonDepth; }

  JsonDocument& _document;
  size_t _depth = 0;
};

// Parses `input` into `document` without recursion and within the depth
// limit; the document is unchanged on failure.
template <typename Stream>
bool _parseStream(JsonDocument& document, Stream& input) {
  bool parsed = false;
  // Populate returns the document, not whether the generator succeeded, so the lambda records the
  // outcome in `parsed` by reference.
  auto generator = [&input, &parsed](JsonDocument& target) {
    _DepthLimitedHandler handler(target);
    rapidjson::Reader reader;
    // The iterative flag makes the reader keep its own stack instead of recursing; every other
    // rule is RapidJSON's default.
    parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(input, handler).IsError();
    return parsed;
  };
  // Populate moves the finished root into the document only when the generator returns true; on
  // failure the partial values are dropped and the old root stays.
  document.Populate(generator);
  return parsed;
}

}  // namespace

JsonValue makeValue(const char* text, JsonAllocator& allocator) {
  JsonValue value;
  // SetString with an allocator copies the text, so `text` may be freed once this returns.
  value.SetString(text != nullptr ? text : "", allocator);
  return value;
}

JsonValue makeValue(const std::string& text, JsonAllocator& allocator) {
  JsonValue value;
  // Passing the length keeps NUL bytes inside the string instead of stopping at the first.
  value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
  return value;
}

// ---------------------------------------------------------------------------
// Lookups

const JsonValue* getMemberPtr(const JsonValue& value, const char* name) {
  if (!value.IsObject() || name == nullptr) return nullptr;
  // When a key appears more than once, FindMember returns the first match.
  const auto found = value.FindMember(name);
  return found == value.MemberEnd() ? nullptr : &found->value;
}

JsonValue* getMemberPtr(JsonValue& value, const char* name) {
  // Casting back to non-const is well defined because `value` itself is not const.
  return const_cast<JsonValue*>(getMemberPtr(static_cast<const JsonValue&>(value), name));
}

const JsonValue* getMemberPtr(const JsonValue* value, const char* name) {
  return value == nullptr ? nullptr : getMemberPtr(*value, name);
}

JsonValue* getMemberPtr(JsonValue* value, const char* name) {
  return value == nullptr ? nullptr : getMemberPtr(*value, name);
}

const char* getMemberString(const JsonValue& value, const char* name, const char* fallback) {
  const JsonValue* member = getMemberPtr(value, name);
  return member != nullptr && member->IsString() ? member->GetString() : fallback;
}

const char* getMemberString(const JsonValue* value, const char* name, const char* fallback) {
  return value == nullptr ? fallback : getMemberString(*value, name, fallback);
}

bool getMemberBool(const JsonValue& value, const char* name, bool fallback) {
  const JsonValue* member = getMemberPtr(value, name);
  return member != nullptr && member->IsBool() ? member->GetBool() : fallback;
}

bool getMemberBool(const JsonValue* value, const char* name, bool fallback) {
  return value == nullptr ? fallback : getMemberBool(*value, name, fallback);
}

uint64_t getMemberInteger(const JsonValue& value, const char* name, uint64_t fallback) {
  const JsonValue* member = getMemberPtr(value, name);
  if (member == nullptr) return fallback;
  // A value such as 5 passes IsUint64 and returns here; a double such as 5.0 or 1e3 carries no
  // integer flag and falls through to `fallback`.
  if (member->IsUint64()) return member->GetUint64();
  if (member->IsUint()) return member->GetUint();
  // A negative value such as -1 fails the unsigned checks and is cast bit for bit, giving
  // 18446744073709551615.
  if (member->IsInt64()) return static_cast<uint64_t>(member->GetInt64());
  if (member->IsInt()) return static_cast<uint64_t>(static_cast<int64_t>(member->GetInt()));
  return fallback;
}

// ---------------------------------------------------------------------------
// Building

JsonValue& getMember(JsonValue& value, const char* name, const std::function<void()>& onAbsent) {
  // Looks up again after onAbsent instead of keeping a pointer, because the first lookup found
  // nothing and adding may move the parent's members.
  if (getMemberPtr(value, name) == nullptr && onAbsent) onAbsent();
  JsonValue* member = getMemberPtr(value, name);
  assert(member != nullptr && "onAbsent must create the member");
  return *member;
}

JsonValue& getMember(JsonValue& value, const char* name, JsonAllocator& allocator) {
  // The member starts as null; callers set the real value through the returned reference.
  return getMember(value, name, [&] { addMember(value, name, allocator); });
}

JsonValue& getMemberObject(JsonValue& value, const char* name, JsonAllocator& allocator) {
  return getMember(value, name, [&] {
    JsonValue object(rapidjson::kObjectType);
    _addMember(value, name, object, allocator);
  });
}

JsonValue& _addMember(JsonValue& parent, const char* name, JsonValue& value,
                      JsonAllocator& allocator) {
  // A default-constructed document's root is null, not an object, so it needs SetObject before any
  // member is added to it; RapidJSON itself would accept a duplicate name, which lookups would
  // then never reach.
  assert(parent.IsObject() && getMemberPtr(parent, name) == nullptr);
  // Copies `name` into the allocator so it need not outlive the document.
  JsonValue key(name, allocator);
  parent.AddMember(key, value, allocator);
  // AddMember appends at the end and may reallocate the member array, so the new member is located
  // only after adding.
  return (parent.MemberEnd() - 1)->value;
}

JsonValue& addMember(JsonValue& parent, const char* name, JsonAllocator& allocator) {
  JsonValue null;
  return _addMember(parent, name, null, allocator);
}

JsonValue& addMember(JsonValue& parent, const char* name, const char* text,
                     JsonAllocator& allocator) {
  JsonValue value = makeValue(text, allocator);
  return _addMember(parent, name, value, allocator);
}

JsonValue& addMember(JsonValue& parent, const char* name, const std::string& text,
                     JsonAllocator& allocator) {
  JsonValue value = makeValue(text, allocator);
  return _addMember(parent, name, value, allocator);
}

JsonValue& addMember(JsonDocument& document, const char* name) {
  return addMember(document, name, document.GetAllocator());
}

JsonValue& pushBack(JsonValue& array, JsonValue& value, JsonAllocator& allocator) {
  assert(array.IsArray());
  array.PushBack(value, allocator);
  // Pushing may reallocate the elements, so the reference is taken afterwards; references to
  // earlier elements may no longer hold.
  return array[array.Size() - 1];
}

JsonValue& pushBack(JsonValue& array, const char* text, JsonAllocator& allocator) {
  JsonValue value = makeValue(text, allocator);
  return pushBack(array, value, allocator);
}

JsonValue& pushBack(JsonValue& array, const std::string& text, JsonAllocator& allocator) {
  JsonValue value = makeValue(text, allocator);
  return pushBack(array, value, allocator);
}

JsonValue& updateValue(JsonDocument& document, const char* name, int32_t number) {
  JsonValue& member = getMember(document, name, document.GetAllocator());
  // An existing member of any type is overwritten in place.
  member.SetInt(number);
  return member;
}

JsonValue& updateValue(JsonDocument& document, const char* name, const char* text) {
  JsonValue& member = getMember(document, name, document.GetAllocator());
  // A null `text` gives an empty string, as in makeValue.
  member.SetString(text != nullptr ? text : "", document.GetAllocator());
  return member;
}

JsonValue& updateValue(JsonDocument& document, const char* name, const std::string& text) {
  JsonValue& member = getMember(document, name, document.GetAllocator());
  member.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                   document.GetAllocator());
  return member;
}

// ---------------------------------------------------------------------------
// Text and files

std::string stringifyA(const JsonValue& value, bool pretty) {
  rapidjson::StringBuffer buffer;
  if (pretty) {
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
  } else {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
  }
  // Uses the stored size rather than relying on the buffer's terminator.
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool parse(JsonDocument& document, FILE* stream) {
  if (stream == nullptr) return false;
  // FileReadStream refills this buffer from `stream` as the reader advances, so the input is never
  // held whole in memory.
  char buffer[4096];
  rapidjson::FileReadStream input(stream, buffer, sizeof(buffer));
  return _parseStream(document, input);
}

bool parseFile(JsonDocument& document, const std::string& path) {
  std::string text;
  // Parsing runs only when readSmallFile returns 0; the text goes through the const char* parse,
  // so it ends at its first NUL byte.
  return readSmallFile(path, text) == 0 && parse(document, text);
}

bool parse(JsonDocument& document, const char* text) {
  if (text == nullptr) return false;
  rapidjson::StringStream input(text);
  return _parseStream(document, input);
}

bool write(const JsonDocument& document, FILE* stream, bool pretty) {
  if (stream == nullptr) return false;
  // The result of fputs is not inspected; true means only that a stream was given.
  std::fputs(stringifyA(document, pretty).c_str(), stream);
  return true;
}

bool writeFile(const JsonDocument& document, const std::string& path, bool pretty) {
  // Serialises first and returns the result of the writeFile overload that takes the text.
  return writeFile(stringifyA(document, pretty), path);
}

}  // namespace _Util
