#include "_base.h"

#include <cctype>

namespace Launcher {

namespace {

const char* const kResultNames[RESULT_CODE_COUNT] = {
    "SUCCESS",
    "USERCANCELED",
    "BLACKSWAN",
    "NOT_NEED_IMPLEMENT",
    "NOT_IMPLEMENT",
    "NOT_COMPLETE",
    "NOT_EXISTS_RUN_FILE",
    "NOT_ASSIGNED",
    "NOT_MODIFIED",
    "NEED_RERUN",
    "NEED_RERUN_IN_APPDATA",
    "RESTART",
    "RUNNING_GAME",
    "NOT_ENOUGH_DISK_FREE_SPACE",
    "RESOURCE_ALREADY_EXISTS",
    "INVALID_ITEM",
    "INVALID_PARAM",
    "INVALID_PARAM_DEST",
    "INVALID_PARAM_TARGET",
    "INVALID_FORMAT",
    "INVALID_BRAND",
    "INVALID_ENVIRONMENT",
    "INVALID_CLIENT_ID",
    "INVALID_PATH_ID",
    "INVALID_FILE",
    "MISMATCH_VERSION_NAME",
    "MISMATCH_FILE_SIZE",
    "CANT_USE_PATCHLIB",
    "FAIL_TO_INIT_STORAGE",
    "FAIL_TO_LOAD_URL_CONFIG",
    "FAIL_TO_REMOVE_DIRECTORY",
    "FAIL_TO_COPY",
    "FAIL_TO_CREATE_DIRECTORY",
    "FAIL_TO_LOAD",
    "FAIL_TO_PARSE_JSON",
    "FAIL_TO_DOWNLOAD",
    "FAIL_TO_DOWNLOAD_CONFIG",
    "FAIL_TO_RESUME_DOWNLOAD",
    "FAIL_TO_RENAME_NOT_EXIST_SRC_FILE",
    "FAIL_TO_RENAME_INVALID_DST_PATH",
    "FAIL_TO_RENAME_DST",
    "FAIL_TO_REPLACE_FILE",
    "FAIL_TO_DEL_RESERVE",
    "FAIL_TO_DEL_RENAME",
    "FAIL_TO_OPEN_RTP_STREAM",
    "FAIL_TO_OPEN_RTP_CHANNEL",
    "FAIL_TO_OPEN_ZIP_FILE",
    "FAIL_TO_OPEN_FILE",
    "FAIL_TO_WRITE_FILE",
    "FAIL_TO_RENAME_FILE",
    "FAIL_TO_LOAD_REMOTE_VERSION",
    "FAIL_TO_GET_WRITE_FILE",
    "FAIL_TO_APPLY_RTP",
    "FAIL_TO_UNZIP",
    "FAIL_TO_OPEN_ZIP_ITEM",
    "FAIL_TO_READ_ZIP_ITEM",
    "FAIL_TO_KEEP_LAUNCHER_STORAGE",
    "FAIL_TO_RUN_PROCESS",
    "FAIL_TO_RUN_RESPAWNER",
    "FAIL_TO_FOREGROUND_GAME",
    "FAIL_TO_PREPARE_TMP_FILE",
    "FAIL_TO_DELTE_INVALID_PATH",
};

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
