/*
 * Reads the executable name out of an application bundle's Info.plist with a small hand-written
 * XML scanner. _PlistScanner hands out one element tag at a time and, when asked, the decoded text
 * of a leaf element. parseBundleExecutable drives it, tracking open dict and array elements so
 * that only the CFBundleExecutable key of the top-level dictionary counts. _decodeEntity turns
 * entity references into characters, numeric ones as UTF-8. Malformed markup ends the search with
 * false.
 */
#include "AppBundle.h"

#include <cstdint>
#include <cstdlib>

#include "Utf8.h"

namespace RESPAWNER {

namespace {

bool _startsWith(const std::string& text, size_t pos, const char* prefix) {
  // pos must be at most text.size(), else compare throws; a prefix running past the end simply
  // does not match.
  return text.compare(pos, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool _isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string _trim(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && _isSpace(s[begin])) ++begin;
  while (end > begin && _isSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// `entity` is the text between '&' and ';'.
bool _decodeEntity(const std::string& entity, std::string& out) {
  static const struct {
    const char* name;
    char ch;
  } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& named : kNamed) {
    if (entity == named.name) {
      out.push_back(named.ch);
      return true;
    }
  }
  // Only the five XML named entities are known; anything else must be '#' with decimal digits or
  // '#x' with hex digits, so "#X41" fails as a decimal number.
  if (entity.size() < 2 || entity[0] != '#') return false;
  const bool hex = entity[1] == 'x';
  const std::string digits = entity.substr(hex ? 2 : 1);
  // Eight digits fit even a 32-bit unsigned long, so strtoul cannot overflow here.
  if (digits.empty() || digits.size() > 8) return false;
  char* end = nullptr;
  const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
  // Rejects trailing text and an explicit sign, both of which strtoul alone would accept.
  if (*end != '\0' || digits[0] == '-' || digits[0] == '+') return false;
  // Zero, values past U+10FFFF and surrogate halves are not characters: "#x41" appends 'A',
  // "#xD800" fails.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  return _Util::appendUtf8(out, static_cast<uint32_t>(cp));
}

// Walks the markup of an XML document one element tag at a time.
class _PlistScanner {
 public:
  // END when no '<' remains, ERROR for unterminated markup or a tag without a name, EMPTY for a
  // self-closing tag such as <true/>.
  enum class Kind { END, ERROR, OPEN, CLOSE, EMPTY };
  struct Tag {
    Kind kind;
    std::string name;
  };

  explicit _PlistScanner(const std::string& text) : _text(text) {}

  // The next element tag; declarations, comments, processing instructions and
  // character data between tags are skipped.
  Tag next() {
    for (;;) {
      const size_t lt = _text.find('<', _pos);
      if (lt == std::string::npos) return {Kind::END, ""};
      if (_startsWith(_text, lt, "<?")) {
        if (!_skipPast(lt, "?>")) return {Kind::ERROR, ""};
      } else if (_startsWith(_text, lt, "<!--")) {
        if (!_skipPast(lt, "-->")) return {Kind::ERROR, ""};
      } else if (_startsWith(_text, lt, "<![CDATA[")) {
        if (!_skipPast(lt, "]]>")) return {Kind::ERROR, ""};
      } else if (_startsWith(_text, lt, "<!")) {
        if (!_skipPast(lt, ">")) return {Kind::ERROR, ""};
      } else {
        const size_t gt = _text.find('>', lt);
        if (gt == std::string::npos) return {Kind::ERROR, ""};
        std::string inner = _text.substr(lt + 1, gt - lt - 1);
        _pos = gt + 1;
        // A close tag's name is trimmed: "</key >" gives "key".
        if (!inner.empty() && inner[0] == '/') return {Kind::CLOSE, _trim(inner.substr(1))};
        // "<string/>" and "<string />" both give EMPTY with name "string"; in the second, the
        // trailing space is cut off by the name scan below.
        const bool empty = !inner.empty() && inner.back() == '/';
        if (empty) inner.pop_back();
        size_t nameEnd = 0;
        while (nameEnd < inner.size() && !_isSpace(inner[nameEnd])) ++nameEnd;
        // "<>" or "< key>" has no name and is an error.
        if (nameEnd == 0) return {Kind::ERROR, ""};
        return {empty ? Kind::EMPTY : Kind::OPEN, inner.substr(0, nameEnd)};
      }
    }
  }

  // Character data up to the end tag of `name`, entities decoded and CDATA
  // taken as it is. False when the content holds other markup or never ends.
  bool readContent(const std::string& name, std::string& out) {
    out.clear();
    while (_pos < _text.size()) {
      const char c = _text[_pos];
      if (c == '&') {
        const size_t semicolon = _text.find(';', _pos);
        if (semicolon == std::string::npos) return false;
        if (!_decodeEntity(_text.substr(_pos + 1, semicolon - _pos - 1), out)) return false;
        _pos = semicolon + 1;
      } else if (c != '<') {
        out.push_back(c);
        ++_pos;
      } else if (_startsWith(_text, _pos, "<![CDATA[")) {
        const size_t end = _text.find("]]>", _pos + 9);
        if (end == std::string::npos) return false;
        out.append(_text, _pos + 9, end - _pos - 9);
        _pos = end + 3;
      } else if (_startsWith(_text, _pos, "<!--")) {
        if (!_skipPast(_pos, "-->")) return false;
      } else if (_startsWith(_text, _pos, "</")) {
        const size_t gt = _text.find('>', _pos);
        if (gt == std::string::npos) return false;
        if (_trim(_text.substr(_pos + 2, gt - _pos - 2)) != name) return false;
        _pos = gt + 1;
        return true;
      } else {
        return false;
      }
    }
    // The text ran out before the end tag.
    return false;
  }

 private:
  bool _skipPast(size_t from, const char* terminator) {
    // The search starts two characters past the '<', so "<?>" alone is not closed by its own "?>".
    const size_t found = _text.find(terminator, from + 2);
    if (found == std::string::npos) return false;
    _pos = found + std::char_traits<char>::length(terminator);
    return true;
  }

  // A reference only: the text must outlive the scanner, as it does inside parseBundleExecutable.
  const std::string& _text;
  // Everything before _pos is consumed; both next() and readContent() advance it.
  size_t _pos = 0;
};

bool _isContainer(const std::string& name) { return name == "dict" || name == "array"; }

}  // namespace

bool parseBundleExecutable(const std::string& plistText, std::string& value) {
  _PlistScanner scanner(plistText);
  std::vector<std::string> open;  // the dict/array elements around the current position
  std::string content;
  for (;;) {
    const _PlistScanner::Tag tag = scanner.next();
    switch (tag.kind) {
      // Running out of tags, or bad markup, before the key is found gives false.
      case _PlistScanner::Kind::END:
      case _PlistScanner::Kind::ERROR:
        return false;
      case _PlistScanner::Kind::EMPTY:
        // Self-closing elements such as <true/> carry no content and need no matching.
        break;
      case _PlistScanner::Kind::CLOSE:
        // End tags of leaves are consumed by readContent, so only container ends and </plist>
        // reach here; </plist> is ignored.
        if (!_isContainer(tag.name)) break;
        if (open.empty() || open.back() != tag.name) return false;
        open.pop_back();
        if (open.empty()) return false;  // the top-level container ended without the key
        break;
      case _PlistScanner::Kind::OPEN:
        if (_isContainer(tag.name)) {
          open.push_back(tag.name);
          break;
        }
        // The plist root is not counted, so the top-level dict sits at depth one.
        if (tag.name == "plist") break;
        // a leaf (key, string, integer, ...): its content is text
        if (!scanner.readContent(tag.name, content)) return false;
        // Every leaf's text is read even when unused, so that the scanner steps past its end tag.
        if (tag.name != "key" || content != "CFBundleExecutable") break;
        if (open.size() != 1 || open[0] != "dict") break;  // a nested dictionary's key
        const _PlistScanner::Tag valueTag = scanner.next();
        // The key must be followed directly by a string element; <string/> yields an empty name.
        if (valueTag.name != "string") return false;
        if (valueTag.kind == _PlistScanner::Kind::EMPTY) {
          value.clear();
          return true;
        }
        if (valueTag.kind != _PlistScanner::Kind::OPEN) return false;
        if (!scanner.readContent("string", content)) return false;
        // The text is not trimmed: "<string> app </string>" gives " app ".
        value = content;
        return true;
    }
  }
}

}  // namespace RESPAWNER
