/*
 * Reads and writes the two JSON documents of signed releases, the list of trusted Ed25519 keys and
 * the detached signature list, and checks a signature document against trusted keys for given
 * bytes. Each parser fills a local vector and assigns it to the caller's only after every entry
 * passed, so a refused document leaves the output unchanged. Writers pretty-print and end with a
 * newline. A civil-calendar pair converts between UTC text and seconds since 1970.
 */
#include "ReleaseSigning.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>

#include "Util_Crypto.h"
#include "Util_Ed25519.h"
#include "Util_Json.h"
#include "Util_Sha256.h"

namespace _Util {

namespace {

using TWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Passing the length keeps any bytes after an embedded NUL.
void _string(TWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Null unless the root is an object whose member is an array; a non-object root never reaches the
// member lookup.
const JsonValue* _array(const JsonDocument& document, const char* name) {
  if (!document.IsObject()) return nullptr;
  const JsonValue* member = getMemberPtr(document, name);
  return member != nullptr && member->IsArray() ? member : nullptr;
}

bool _text(const JsonValue& object, const char* name, std::string* out) {
  const JsonValue* member = getMemberPtr(object, name);
  if (member == nullptr || !member->IsString()) return false;
  out->assign(member->GetString(), member->GetStringLength());
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t _daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day ends a year; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds toward negative infinity, so years before 0 fall into the right 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool _leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The caller must keep the range inside `text`; parseUtcTime checks the length of 20 first.
bool _digits(const std::string& text, size_t at, size_t count, int64_t* out) {
  int64_t v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string releaseKeyId(const std::string& publicKey) {
  // The first 16 hex digits are the first 8 of the 32 digest bytes.
  return toHex(sha256(publicKey.data(), publicKey.size())).substr(0, 16);
}

bool parseReleaseKeys(const std::string& text, std::vector<SReleaseKey>* keys, std::string* error) {
  JsonDocument document;
  if (!parse(document, text)) {
    *error = "not a JSON document";
    return false;
  }
  const JsonValue* list = _array(document, "keys");
  if (list == nullptr) {
    *error = "no \"keys\" array";
    return false;
  }
  std::vector<SReleaseKey> read;
  for (const JsonValue& entry : list->GetArray()) {
    // Entries are numbered from 1 in messages, so a failing third entry reports "key 3".
    const std::string where = "key " + std::to_string(read.size() + 1);
    std::string encoded, raw, id;
    if (!entry.IsObject() || !_text(entry, "ed25519", &encoded) || !decodeBase64(encoded, &raw) ||
        raw.size() != kEd25519PublicKeySize) {
      *error = where + ": \"ed25519\" is not the base64 of a 32-byte public key";
      return false;
    }
    const std::string computed = releaseKeyId(raw);
    // An absent id is accepted; a present one must be text equal to the computed id, so a numeric
    // id fails.
    if (getMemberPtr(entry, "id") != nullptr && (!_text(entry, "id", &id) || id != computed)) {
      *error = where + ": \"id\" is not the key's id " + computed;
      return false;
    }
    // The stored id is always the computed one; duplicate keys are kept and each is tried in turn.
    read.push_back({computed, raw});
  }
  *keys = read;
  return true;
}

std::string releaseKeysJson(const std::vector<SReleaseKey>& keys) {
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.SetIndent(' ', 4);
  w.StartObject();
  w.Key("keys");
  w.StartArray();
  for (const SReleaseKey& key : keys) {
    w.StartObject();
    w.Key("id");
    _string(w, key.id);
    w.Key("ed25519");
    _string(w, encodeBase64(reinterpret_cast<const uint8_t*>(key.publicKey.data()),
                            key.publicKey.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

bool parseSignatureDocument(const std::string& text, std::vector<SReleaseSignature>* signatures) {
  JsonDocument document;
  if (!parse(document, text)) return false;
  const JsonValue* list = _array(document, "signatures");
  // The cap is checked before any entry is decoded.
  if (list == nullptr || list->Size() > kMaxReleaseSignatures) return false;
  std::vector<SReleaseSignature> read;
  for (const JsonValue& entry : list->GetArray()) {
    SReleaseSignature s;
    std::string encoded;
    if (!entry.IsObject() || !_text(entry, "keyid", &s.keyId) || !_text(entry, "sig", &encoded) ||
        !decodeBase64(encoded, &s.signature) || s.signature.size() != kEd25519SignatureSize)
      return false;
    read.push_back(s);
  }
  *signatures = read;
  return true;
}

std::string signatureDocumentJson(const std::vector<SReleaseSignature>& signatures) {
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("signatures");
  w.StartArray();
  for (const SReleaseSignature& s : signatures) {
    w.StartObject();
    w.Key("keyid");
    _string(w, s.keyId);
    w.Key("sig");
    _string(w,
            encodeBase64(reinterpret_cast<const uint8_t*>(s.signature.data()), s.signature.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

const char* toString(ESignatureCheck check) {
  switch (check) {
    case ESignatureCheck::VALID:
      return "valid";
    case ESignatureCheck::MALFORMED:
      return "malformed signature";
    case ESignatureCheck::UNKNOWN_KEY:
      return "unknown key";
    case ESignatureCheck::BAD_SIGNATURE:
      return "bad signature";
  }
  // Reached only for a value outside the enumerators, which reads as a failure.
  return "bad signature";
}

ESignatureCheck checkReleaseSignature(const std::vector<SReleaseKey>& keys, const std::string& body,
                                      const std::string& signatureText) {
  std::vector<SReleaseSignature> signatures;
  if (!parseSignatureDocument(signatureText, &signatures)) return ESignatureCheck::MALFORMED;
  // Tells BAD_SIGNATURE from UNKNOWN_KEY: set once any signature names a trusted key.
  bool listedKey = false;
  for (const SReleaseSignature& s : signatures) {
    for (const SReleaseKey& key : keys) {
      if (key.id != s.keyId) continue;
      listedKey = true;
      // Every key with the matching id is tried, and the first that verifies returns, so a bad or
      // unknown extra signature cannot spoil a good one.
      if (verifyEd25519(key.publicKey, body.data(), body.size(), s.signature))
        return ESignatureCheck::VALID;
    }
  }
  // Example: signatures by a listed key over other bytes and by an unlisted key give
  // BAD_SIGNATURE; the unlisted one alone, or an empty array, gives UNKNOWN_KEY.
  return listedKey ? ESignatureCheck::BAD_SIGNATURE : ESignatureCheck::UNKNOWN_KEY;
}

bool parseUtcTime(const std::string& text, int64_t* seconds) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return false;
  int64_t y, mo, d, h, mi, s;
  if (!_digits(text, 0, 4, &y) || !_digits(text, 5, 2, &mo) || !_digits(text, 8, 2, &d) ||
      !_digits(text, 11, 2, &h) || !_digits(text, 14, 2, &mi) || !_digits(text, 17, 2, &s))
    return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Seconds stop at 59, so 23:59:60 is refused; no field can be negative because each comes from
  // digits.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  // Example: 2024-02-29 passes (28 + 1) and 2023-02-29 fails; 1900 is no leap year, 2000 is.
  if (d > kDays[mo - 1] + (mo == 2 && _leap(y) ? 1 : 0)) return false;
  *seconds = _daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

std::string formatUtcTime(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so -1 first gives days 0 and rest -1; this step makes it day
  // -1 at 86399, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // civil from days
  const int64_t z = days + 719468;
  // Floor division into 146097-day eras, the inverse of _daysFromCivil.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the era's leap days so that dividing by 365 gives the year of the era, from 0 to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp values 10 and 11 are January and February, which belong to the following year, added on the
  // next step.
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  // 96 bytes holds any year that an int64 count of seconds can reach.
  char text[96];
  snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
           static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
           static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
           static_cast<long long>(rest % 60));
  return text;
}

}  // namespace _Util
