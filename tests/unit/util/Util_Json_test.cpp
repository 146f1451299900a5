/*
 * Exercises the JSON helpers: strict parsing from text, a stream or a file, with a size cap and a
 * nesting limit that leave the target document as it was on failure; typed member lookups that
 * fall back to a default instead of converting; builders that create, copy or move members; and
 * compact and pretty writers to strings, streams and files. Each test builds its own documents,
 * and file tests work inside a ScopedTempDir so their paths belong to that test alone. The parsed
 * helper lets lookup tests start from literal text while still reporting a failed parse as a test
 * failure.
 */
#include "Util_Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "NotAFile.h"
#include "TestDirs.h"
#include "Util_File.h"

using namespace _Util;
using ZibTest::readText;
using ZibTest::ScopedTempDir;
using ZibTest::writeText;

namespace {

// Parses text the caller expects to be valid; a failure is recorded with the offending text, but
// the test goes on, so later checks report their own failures.
JsonDocument parsed(const char* text) {
  JsonDocument document;
  EXPECT_TRUE(parse(document, text)) << text;
  return document;
}

}  // namespace

TEST(UtilJsonParse, StrictJsonWithDefaultFlags) {
  struct Case {
    const char* text;
    bool ok;
  };
  // With the default flags, blank input, trailing content, trailing commas, comments, NaN or
  // Infinity, single quotes and truncated text all fail, while surrounding whitespace and a bare
  // top-level string pass.
  const Case cases[] = {
      {"", false},         {"   ", false},        {"{}", true},          {"  [1, 2]\n", true},
      {"{} x", false},     {"{} {}", false},      {"{\"a\":1,}", false}, {"[1,]", false},
      {"// c\n{}", false}, {"/* c */ {}", false}, {"NaN", false},        {"[Infinity]", false},
      {"{'a':1}", false},  {"\"text\"", true},    {"{\"a\":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument document;
    EXPECT_EQ(c.ok, parse(document, c.text));
  }
  JsonDocument document;
  // Both overloads must reject a null source; the casts choose the text overload and the FILE*
  // overload.
  EXPECT_FALSE(parse(document, static_cast<const char*>(nullptr)));
  EXPECT_FALSE(parse(document, static_cast<FILE*>(nullptr)));
}

TEST(UtilJsonParse, FilesParseThroughTheBufferAndStreamsStayOpen) {
  ScopedTempDir temp;
  JsonDocument document;
  // A missing file and a file holding invalid JSON both give false.
  EXPECT_FALSE(parseFile(document, temp.sub("missing.json")));
  writeText(temp.sub("bad.json"), "{\"a\": }");
  EXPECT_FALSE(parseFile(document, temp.sub("bad.json")));

  // Larger than one 4096-byte buffer.
  std::string big = "{\"items\":[";
  // Joins 2000 quoted numbers with commas, the first without one, so the array runs from "0" to
  // "1999" and the whole text spans more than three buffers.
  for (int i = 0; i < 2000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "],\"end\":true}";
  ASSERT_GT(big.size(), 3u * 4096);
  writeText(temp.sub("big.json"), big);
  ASSERT_TRUE(parseFile(document, temp.sub("big.json")));
  // The count and the last element together show that no item was lost or repeated where reads
  // cross a buffer boundary.
  EXPECT_EQ(2000u, document["items"].Size());
  EXPECT_STREQ("1999", document["items"][1999].GetString());
  EXPECT_TRUE(getMemberBool(document, "end", false));

  // The same text parsed from an already open stream must also succeed, and the stream stays
  // usable afterwards.
  FilePtr file(fopen(temp.sub("big.json"), FMODE::READ), false);
  JsonDocument again;
  EXPECT_TRUE(parse(again, file.get()));
  EXPECT_NE(-1, std::ftell(file.get()));  // not closed here
}

// A record, configuration or key file that is no regular file, or one past
// the cap even when it holds valid JSON, is a parse failure at once and leaves
// the document as it was.
TEST(UtilJsonParse, FilesThatAreNoRegularFileOrTooLargeDoNotParse) {
  ScopedTempDir temp;
  std::vector<std::pair<std::string, std::string>> paths;  // label, path
  for (ZibTest::NotAFile kind : ZibTest::allNotAFiles()) {
    // Each planted path is named by the current count, so every path is distinct, and the kind's
    // name becomes the trace label.
    const std::string path = temp.sub(std::string("record-") + std::to_string(paths.size()));
    ZibTest::plantNotAFile(kind, path);
    paths.emplace_back(ZibTest::toString(kind), path);
  }
  std::string padded = "{\"a\":1}";
  // Pads valid JSON with spaces to one byte past kMaxSmallFileBytes, so only the size, not the
  // content, can make it fail.
  padded.resize(kMaxSmallFileBytes + 1, ' ');
  writeText(temp.sub("padded.json"), padded);
  paths.emplace_back("valid JSON over the cap", temp.sub("padded.json"));

  // Bounds the loop, so a parseFile call that blocks on one of the planted entries fails the test
  // instead of hanging it.
  ZibTest::Watchdog watchdog(60);
  for (const auto& entry : paths) {
    SCOPED_TRACE(entry.first);
    JsonDocument document;
    // Seeding a known member lets the check after the failed parseFile prove the document was not
    // touched.
    ASSERT_TRUE(parse(document, "{\"kept\":true}"));
    EXPECT_FALSE(parseFile(document, entry.second));
    EXPECT_TRUE(getMemberBool(document, "kept", false));
  }

  // Exactly kMaxSmallFileBytes bytes is still accepted, which pins the cap as inclusive.
  padded.resize(kMaxSmallFileBytes, ' ');
  writeText(temp.sub("padded.json"), padded);
  JsonDocument document;
  EXPECT_TRUE(parseFile(document, temp.sub("padded.json")));
  EXPECT_EQ(1u, getMemberInteger(document, "a", 0));
}

// A hostile document nested far deeper than any real one is a parse error,
// from text and from a file alike, and never overflows the stack.
TEST(UtilJsonParse, NestingDeeperThanTheLimitIsAnError) {
  // Builds depth copies of open, then 1, then depth copies of close; with an empty close the text
  // is left unclosed.
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()));
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    const char* label;
    size_t depth;
    const char* open;
    const char* close;
    bool ok;
  };
  // The objects-at-the-limit case is built one level short and then wrapped in one more object
  // below, so it also reaches kMaxJsonDepth nested objects.
  const Case cases[] = {
      {"arrays at the limit", kMaxJsonDepth, "[", "]", true},
      {"objects at the limit", kMaxJsonDepth - 1, "{\"a\":", "}", true},
      {"arrays past the limit", kMaxJsonDepth + 1, "[", "]", false},
      {"objects past the limit", kMaxJsonDepth + 1, "{\"a\":", "}", false},
      {"a million arrays", 1000000, "[", "]", false},
      {"a million objects", 1000000, "{\"a\":", "}", false},
      {"a million unclosed arrays", 1000000, "[", "", false},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    std::string text = nested(c.depth, c.open, c.close);
    // Only the label containing "objects at" gets the extra outer object.
    if (std::string(c.label).find("objects at") != std::string::npos) {
      text = "{\"a\":" + text + "}";
    }
    JsonDocument document;
    // Starting from an object means a failed parse that changed the document would show up as a
    // non-object.
    document.SetObject();
    EXPECT_EQ(c.ok, parse(document, text)) << c.label;
    if (!c.ok) {
      EXPECT_TRUE(document.IsObject()) << c.label << ": the document must stay as it was";
    }
    // The same text also goes through a file, so both paths must agree on every case.
    const std::string path = dir.sub("deep.json");
    writeText(path, text);
    JsonDocument fromFile;
    EXPECT_EQ(c.ok, parseFile(fromFile, path)) << c.label;
  }
}

TEST(UtilJsonLookup, IntegerConversionTable) {
  const JsonDocument document = parsed(
      "{\"five\":5,\"minus\":-1,\"float\":5.0,\"text\":\"5\",\"yes\":true,\"null\":null,"
      "\"big\":18446744073709551615,\"wide\":4294967296,\"negWide\":-4294967296,"
      "\"obj\":{},\"arr\":[5]}");
  struct Case {
    const char* name;
    uint64_t expected;
  };
  const uint64_t fallback = 77;
  // Non-negative integers of any width come back as they are and negatives as their
  // two's-complement uint64_t, so -1 gives UINT64_MAX; a float, even 5.0, a string, a bool, null,
  // an object, an array or an absent key all give the fallback.
  const Case cases[] = {
      {"five", 5},
      {"minus", UINT64_MAX},
      {"float", fallback},
      {"text", fallback},
      {"yes", fallback},
      {"null", fallback},
      {"big", UINT64_MAX},
      {"wide", 4294967296ull},
      {"negWide", static_cast<uint64_t>(INT64_C(-4294967296))},
      {"obj", fallback},
      {"arr", fallback},
      {"missing", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, getMemberInteger(document, c.name, fallback));
  }
  EXPECT_EQ(fallback, getMemberInteger(document["arr"], "five", fallback));  // not an object
}

TEST(UtilJsonLookup, BoolsAndStringsAreNeverConverted) {
  const JsonDocument document =
      parsed("{\"one\":1,\"t\":true,\"f\":false,\"s\":\"true\",\"name\":\"zib\",\"n\":3}");
  // A number is never read as a bool: whichever default is passed comes back.
  EXPECT_FALSE(getMemberBool(document, "one", false));
  EXPECT_TRUE(getMemberBool(document, "one", true));
  // The string "true" is not a bool either.
  EXPECT_FALSE(getMemberBool(document, "s", false));
  EXPECT_TRUE(getMemberBool(document, "t", false));
  EXPECT_FALSE(getMemberBool(document, "f", true));
  // A null value pointer gives the default.
  EXPECT_TRUE(getMemberBool(static_cast<const JsonValue*>(nullptr), "t", true));

  EXPECT_STREQ("zib", getMemberString(document, "name", "d"));
  EXPECT_STREQ("d", getMemberString(document, "n", "d"));
  EXPECT_STREQ("d", getMemberString(document, "missing", "d"));
  // A null default is passed through, so a caller can tell an absent member from an empty string.
  EXPECT_EQ(nullptr, getMemberString(document, "missing", nullptr));
  EXPECT_STREQ("d", getMemberString(static_cast<const JsonValue*>(nullptr), "name", "d"));
  EXPECT_STREQ("d", getMemberString(document["n"], "name", "d"));  // not an object
}

TEST(UtilJsonLookup, MemberPointers) {
  JsonDocument document = parsed("{\"a\":{\"b\":1}}");
  ASSERT_NE(nullptr, getMemberPtr(document, "a"));
  EXPECT_EQ(nullptr, getMemberPtr(document, "b"));
  // A null result fed back in gives null again, so lookups chain without checks in between.
  EXPECT_NE(nullptr, getMemberPtr(getMemberPtr(document, "a"), "b"));
  EXPECT_EQ(nullptr, getMemberPtr(getMemberPtr(document, "x"), "b"));
  EXPECT_EQ(nullptr, getMemberPtr(static_cast<const JsonValue*>(nullptr), "a"));
  EXPECT_EQ(nullptr, getMemberPtr(document["a"]["b"], "c"));
}

TEST(UtilJsonBuild, GetOrCreateMembers) {
  JsonDocument document;
  document.SetObject();
  auto& allocator = document.GetAllocator();

  // Creates the object member when absent; the later call finds this same member, since the key
  // added through the first reference is visible there.
  JsonValue& created = getMemberObject(document, "section", allocator);
  EXPECT_TRUE(created.IsObject());
  addMember(created, "key", "value", allocator);
  EXPECT_STREQ("value", getMemberObject(document, "section", allocator)["key"].GetString());

  addMember(document, "text", "not an object", allocator);
  EXPECT_TRUE(getMemberObject(document, "text", allocator).IsString());  // returned as it is

  // A missing member with no creator comes back as a null value.
  EXPECT_TRUE(getMember(document, "nothing", allocator).IsNull());
  int runs = 0;
  // The callback runs only when the member is absent; the first call adds it, so the second finds
  // it and runs stays at 1.
  getMember(document, "made", [&] {
    ++runs;
    addMember(document, "made", "yes", allocator);
  });
  getMember(document, "made", [&] { ++runs; });
  EXPECT_EQ(1, runs);
  EXPECT_STREQ("yes", document["made"].GetString());
}

TEST(UtilJsonBuild, AddedTextIsCopiedAndValuesAreMoved) {
  JsonDocument document;
  document.SetObject();
  auto& allocator = document.GetAllocator();
  std::string name = "key";
  std::string text = "original";
  addMember(document, name.c_str(), text, allocator);
  // Both sources change after adding, so the stored key and value must be copies.
  name[0] = 'X';
  text[0] = 'X';
  EXPECT_STREQ("original", document["key"].GetString());

  JsonValue list(rapidjson::kArrayType);
  JsonValue& first = pushBack(list, "a", allocator);
  EXPECT_STREQ("a", first.GetString());
  // Pushing a JsonValue moves it, leaving the source null, and the returned reference is the new
  // element.
  JsonValue number(42);
  EXPECT_EQ(42, pushBack(list, number, allocator).GetInt());
  EXPECT_TRUE(number.IsNull());
  // The whole array is moved in, so list is null afterwards and moved holds both elements.
  JsonValue& moved = _addMember(document, "list", list, allocator);
  EXPECT_TRUE(list.IsNull());
  EXPECT_EQ(2u, moved.Size());
  // A name alone adds a null member; the compact output that follows keeps members in insertion
  // order.
  EXPECT_TRUE(addMember(document, "empty").IsNull());
  EXPECT_EQ("{\"key\":\"original\",\"list\":[\"a\",42],\"empty\":null}", stringifyA(document));
}

TEST(UtilJsonBuild, UpdateValueCreatesThenOverwrites) {
  JsonDocument document;
  document.SetObject();
  // updateValue adds v when missing and then replaces its value in place, so v stays first;
  // clearing the std::string afterwards shows its text was copied.
  updateValue(document, "v", 7);
  EXPECT_EQ(7, document["v"].GetInt());
  std::string text = "seven";
  updateValue(document, "v", text);
  text.clear();
  EXPECT_STREQ("seven", document["v"].GetString());
  updateValue(document, "w", "lit");
  EXPECT_EQ("{\"v\":\"seven\",\"w\":\"lit\"}", stringifyA(document, false));
}

TEST(UtilJsonText, CompactAndPrettyWriters) {
  const JsonDocument document = parsed("{ \"a\" : 1, \"b\" : [ true, null ], \"c\" : { } }");
  EXPECT_EQ("{\"a\":1,\"b\":[true,null],\"c\":{}}", stringifyA(document, false));
  // Pretty output indents four spaces per level and still prints an empty object as {}.
  EXPECT_EQ("{\n    \"a\": 1,\n    \"b\": [\n        true,\n        null\n    ],\n    \"c\": {}\n}",
            stringifyA(document, true));
  // A sub-value can be written on its own, compact by default.
  EXPECT_EQ("[true,null]", stringifyA(document["b"]));
}

TEST(UtilJsonText, WriteToStreamsAndFiles) {
  ScopedTempDir temp;
  const JsonDocument document = parsed("{\"a\":1}");
  // A null stream is refused.
  EXPECT_FALSE(write(document, nullptr));
  {
    FilePtr file(fopen(temp.sub("out.json"), FMODE::WRITE), true);
    // The true flag asks for pretty output; the stream is closed when the block ends, before the
    // file is read back.
    EXPECT_TRUE(write(document, file.get(), true));
  }
  EXPECT_EQ("{\n    \"a\": 1\n}", readText(temp.sub("out.json")));

  // writeFile creates the missing parent directories.
  EXPECT_TRUE(writeFile(document, temp.sub("new/chain/doc.json")));
  EXPECT_EQ("{\"a\":1}", readText(temp.sub("new/chain/doc.json")));
  EXPECT_FALSE(writeFile(document, temp.sub("new")));  // a directory
}
