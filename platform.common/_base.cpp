#include "_base.h"

#include <cctype>

namespace Launcher {

namespace {

// One name per code, made from the same list as the enumeration.
constexpr const char* kResultNames[] = {
#define ZIB_RESULT_CODE_NAME(name) #name,
    ZIB_RESULT_CODES(ZIB_RESULT_CODE_NAME)
#undef ZIB_RESULT_CODE_NAME
};
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == RESULT_CODE_COUNT,
              "one name per result code");

// Lower-cases ASCII letters only and compares the whole text.
bool _equalsLowered(const char* s, const char* lowerCandidate) {
  std::string lowered(s);
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lowered == lowerCandidate;
}

}  // namespace

bool isSuccess(RESULT_CODE c) { return c == SUCCESS; }
bool isAcceptable(RESULT_CODE c) { return c == SUCCESS || c == RESOURCE_ALREADY_EXISTS; }
bool isCancel(RESULT_CODE c) { return c == USERCANCELED; }
bool isVisibleError(RESULT_CODE c) {
  return c != SUCCESS && c != USERCANCELED && c != RESTART && c != RUNNING_GAME;
}

const char* toString(RESULT_CODE c) {
  const int32_t v = static_cast<int32_t>(c);
  if (v < 0 || v >= RESULT_CODE_COUNT) return "UnknownValue";
  return kResultNames[v];
}

const char* toString(UPDATE u) {
  switch (u) {
    case UPDATE::LAUNCHER:
      return "launcher";
    case UPDATE::APP_LOADER:
      return "app_loader";
    case UPDATE::APP_GAME:
      return "app_game";
    default:
      return "UnknownType";
  }
}

bool isSkip(UPDATE) { return false; }

namespace Zone {
int toValue(const char* s) {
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
  if (t == RTP) return "rtp";
  if (t == ZIP) return "zip";
  return "";
}
}  // namespace FileType

namespace Privilege {
bool isNeed(int status) { return status == NEED; }
bool isNotNeed(int status) { return status == NOT_NEED; }
}  // namespace Privilege

std::string toString(const std::vector<std::string>& list, const char* separator) {
  std::string joined;
  for (const std::string& element : list) {
    if (!joined.empty()) joined += separator;
    joined += element;
  }
  return joined;
}

}  // namespace Launcher
