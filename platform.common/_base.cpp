/*
 * Names the launcher's result codes and converts its small enumerations to and from text. A
 * compile-time switch maps each RESULT_CODE to its own spelling, and a static_assert checks
 * RESULT_CODE_COUNT against that switch. toString range-checks before using it. Zone and FileType
 * parse text case-insensitively through one lowering comparison, and a list join builds log text.
 */
#include "_base.h"

#include <cctype>

namespace Launcher {

namespace {

// The name of each code, spelled by the compiler from the enumerator itself.
// A code without its case is a compile error (-Wswitch made an error here),
// so is a case written twice; values outside the enumeration give null.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr const char* _nameOf(RESULT_CODE c) {
  switch (c) {
// The macro exists only inside this switch: #undef right after keeps it from leaking into later
// code.
#define ZIB_RESULT_NAME(code) \
  case code:                  \
    return #code;
    ZIB_RESULT_NAME(SUCCESS)
    ZIB_RESULT_NAME(USERCANCELED)
    ZIB_RESULT_NAME(BLACKSWAN)
    ZIB_RESULT_NAME(NOT_NEED_IMPLEMENT)
    ZIB_RESULT_NAME(NOT_IMPLEMENT)
    ZIB_RESULT_NAME(NOT_COMPLETE)
    ZIB_RESULT_NAME(NOT_EXISTS_RUN_FILE)
    ZIB_RESULT_NAME(NOT_ASSIGNED)
    ZIB_RESULT_NAME(NOT_MODIFIED)
    ZIB_RESULT_NAME(NEED_RERUN)
    ZIB_RESULT_NAME(NEED_RERUN_IN_APPDATA)
    ZIB_RESULT_NAME(RESTART)
    ZIB_RESULT_NAME(RUNNING_GAME)
    ZIB_RESULT_NAME(NOT_ENOUGH_DISK_FREE_SPACE)
    ZIB_RESULT_NAME(RESOURCE_ALREADY_EXISTS)
    ZIB_RESULT_NAME(INVALID_ITEM)
    ZIB_RESULT_NAME(INVALID_PARAM)
    ZIB_RESULT_NAME(INVALID_PARAM_DEST)
    ZIB_RESULT_NAME(INVALID_PARAM_TARGET)
    ZIB_RESULT_NAME(INVALID_FORMAT)
    ZIB_RESULT_NAME(INVALID_BRAND)
    ZIB_RESULT_NAME(INVALID_ENVIRONMENT)
    ZIB_RESULT_NAME(INVALID_CLIENT_ID)
    ZIB_RESULT_NAME(INVALID_PATH_ID)
    ZIB_RESULT_NAME(INVALID_FILE)
    ZIB_RESULT_NAME(MISMATCH_VERSION_NAME)
    ZIB_RESULT_NAME(MISMATCH_FILE_SIZE)
    ZIB_RESULT_NAME(CANT_USE_PATCHLIB)
    ZIB_RESULT_NAME(FAIL_TO_INIT_STORAGE)
    ZIB_RESULT_NAME(FAIL_TO_LOAD_URL_CONFIG)
    ZIB_RESULT_NAME(FAIL_TO_REMOVE_DIRECTORY)
    ZIB_RESULT_NAME(FAIL_TO_COPY)
    ZIB_RESULT_NAME(FAIL_TO_CREATE_DIRECTORY)
    ZIB_RESULT_NAME(FAIL_TO_LOAD)
    ZIB_RESULT_NAME(FAIL_TO_PARSE_JSON)
    ZIB_RESULT_NAME(FAIL_TO_DOWNLOAD)
    ZIB_RESULT_NAME(FAIL_TO_DOWNLOAD_CONFIG)
    ZIB_RESULT_NAME(FAIL_TO_RESUME_DOWNLOAD)
    ZIB_RESULT_NAME(FAIL_TO_RENAME_NOT_EXIST_SRC_FILE)
    ZIB_RESULT_NAME(FAIL_TO_RENAME_INVALID_DST_PATH)
    ZIB_RESULT_NAME(FAIL_TO_RENAME_DST)
    ZIB_RESULT_NAME(FAIL_TO_REPLACE_FILE)
    ZIB_RESULT_NAME(FAIL_TO_DEL_RESERVE)
    ZIB_RESULT_NAME(FAIL_TO_DEL_RENAME)
    ZIB_RESULT_NAME(FAIL_TO_OPEN_RTP_STREAM)
    ZIB_RESULT_NAME(FAIL_TO_OPEN_RTP_CHANNEL)
    ZIB_RESULT_NAME(FAIL_TO_OPEN_ZIP_FILE)
    ZIB_RESULT_NAME(FAIL_TO_OPEN_FILE)
    ZIB_RESULT_NAME(FAIL_TO_WRITE_FILE)
    ZIB_RESULT_NAME(FAIL_TO_RENAME_FILE)
    ZIB_RESULT_NAME(FAIL_TO_LOAD_REMOTE_VERSION)
    ZIB_RESULT_NAME(FAIL_TO_GET_WRITE_FILE)
    ZIB_RESULT_NAME(FAIL_TO_APPLY_RTP)
    ZIB_RESULT_NAME(FAIL_TO_UNZIP)
    ZIB_RESULT_NAME(FAIL_TO_OPEN_ZIP_ITEM)
    ZIB_RESULT_NAME(FAIL_TO_READ_ZIP_ITEM)
    ZIB_RESULT_NAME(FAIL_TO_KEEP_LAUNCHER_STORAGE)
    ZIB_RESULT_NAME(FAIL_TO_RUN_PROCESS)
    ZIB_RESULT_NAME(FAIL_TO_RUN_RESPAWNER)
    ZIB_RESULT_NAME(FAIL_TO_FOREGROUND_GAME)
    ZIB_RESULT_NAME(FAIL_TO_PREPARE_TMP_FILE)
    ZIB_RESULT_NAME(FAIL_TO_DELTE_INVALID_PATH)
#undef ZIB_RESULT_NAME
  }
  // Reached only for values with no enumerator; _countMatches depends on this null.
  return nullptr;
}
#pragma GCC diagnostic pop

// Whether every value below RESULT_CODE_COUNT has a name and the next one none:
// the count matches the enumeration.
constexpr bool _countMatches() {
  for (int32_t v = 0; v < RESULT_CODE_COUNT; ++v)
    if (_nameOf(static_cast<RESULT_CODE>(v)) == nullptr) return false;
  // Example: with 62 codes, values 0..61 must each have a name and 62 none; an enumerator added
  // without bumping the count, or a count bumped without one, fails the assert.
  return _nameOf(static_cast<RESULT_CODE>(RESULT_CODE_COUNT)) == nullptr;
}
static_assert(_countMatches(), "RESULT_CODE_COUNT is the number of result codes");

// Lower-cases ASCII letters only and compares the whole text.
bool _equalsLowered(const char* s, const char* lowerCandidate) {
  std::string lowered(s);
  // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range;
  // since the whole text is compared, "LIVE " with a trailing space does not match "live".
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lowered == lowerCandidate;
}

}  // namespace

bool isSuccess(RESULT_CODE c) { return c == SUCCESS; }
bool isAcceptable(RESULT_CODE c) { return c == SUCCESS || c == RESOURCE_ALREADY_EXISTS; }
bool isCancel(RESULT_CODE c) { return c == USERCANCELED; }
bool isVisibleError(RESULT_CODE c) {
  // Every code except these four counts as visible, RESOURCE_ALREADY_EXISTS and NOT_MODIFIED
  // included.
  return c != SUCCESS && c != USERCANCELED && c != RESTART && c != RUNNING_GAME;
}

const char* toString(RESULT_CODE c) {
  const int32_t v = static_cast<int32_t>(c);
  // The range check comes first because _nameOf gives null for unnamed values; this way toString
  // never returns null.
  if (v < 0 || v >= RESULT_CODE_COUNT) return "UnknownValue";
  return _nameOf(c);
}

const char* toString(UPDATE u) {
  switch (u) {
    case UPDATE::LAUNCHER:
      return "launcher";
    case UPDATE::APP_LOADER:
      return "app_loader";
    case UPDATE::APP_GAME:
      return "app_game";
    // UPDATE::NONE also lands here and reads as "UnknownType".
    default:
      return "UnknownType";
  }
}

bool isSkip(UPDATE) { return false; }

namespace Zone {
int toValue(const char* s) {
  // Null maps to NONE, like any unrecognised text.
  if (s == nullptr) return NONE;
  if (_equalsLowered(s, "live")) return LIVE;
  if (_equalsLowered(s, "uat")) return UAT;
  if (_equalsLowered(s, "test")) return TEST;
  return NONE;
}
const char* toString(int z) {
  switch (z) {
    case LIVE:
      return "live";
    case UAT:
      return "uat";
    case TEST:
      return "test";
    // NONE and any unknown value give an empty string; Config::load rejects NONE before it ever
    // stores this text.
    default:
      return "";
  }
}
}  // namespace Zone

namespace FileType {
int toValue(const char* s) {
  if (s != nullptr && _equalsLowered(s, "rtp")) return RTP;
  return ZIP;
}
const char* toString(int t) {
  // Values other than 0 and 1 give an empty string, although toValue itself always yields one of
  // the two.
  if (t == RTP) return "rtp";
  if (t == ZIP) return "zip";
  return "";
}
}  // namespace FileType

namespace Privilege {
// Each tests one exact value, so a status other than 0 or 1 is neither needed nor not needed.
bool isNeed(int status) { return status == NEED; }
bool isNotNeed(int status) { return status == NOT_NEED; }
}  // namespace Privilege

std::string toString(const std::vector<std::string>& list, const char* separator) {
  std::string joined;
  for (const std::string& element : list) {
    // The test is on joined, not the index, so later empty elements still add a separator: {"a",
    // "", "b"} with ", " gives "a, , b", while {"", "a"} gives "a".
    if (!joined.empty()) joined += separator;
    joined += element;
  }
  return joined;
}

}  // namespace Launcher
