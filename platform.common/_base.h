#pragma once
// Result codes and the small enumerations that cross the whole launcher.
// Everything here is pure and safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace Launcher {

// The one result type of the launcher. Values are positions; names are what
// toString() returns and what log lines, telemetry and error boxes show.
// Values are stored and reported (logs, telemetry, the terminal host's exit
// status): a new code goes at the end, with RESULT_CODE_COUNT and its name in
// _base.cpp, which the build refuses to compile until both match.
// Every function returning it is [[nodiscard]] through the type: a caller
// handles the result or casts it to void with the reason beside it.
enum [[nodiscard]] RESULT_CODE : int32_t {
  SUCCESS = 0,
  USERCANCELED,
  BLACKSWAN,
  NOT_NEED_IMPLEMENT,
  NOT_IMPLEMENT,
  NOT_COMPLETE,
  NOT_EXISTS_RUN_FILE,
  NOT_ASSIGNED,
  NOT_MODIFIED,
  NEED_RERUN,
  NEED_RERUN_IN_APPDATA,
  RESTART,
  RUNNING_GAME,
  NOT_ENOUGH_DISK_FREE_SPACE,
  RESOURCE_ALREADY_EXISTS,
  INVALID_ITEM,
  INVALID_PARAM,
  INVALID_PARAM_DEST,
  INVALID_PARAM_TARGET,
  INVALID_FORMAT,
  INVALID_BRAND,
  INVALID_ENVIRONMENT,
  INVALID_CLIENT_ID,
  INVALID_PATH_ID,
  INVALID_FILE,
  MISMATCH_VERSION_NAME,
  MISMATCH_FILE_SIZE,
  CANT_USE_PATCHLIB,
  FAIL_TO_INIT_STORAGE,
  FAIL_TO_LOAD_URL_CONFIG,
  FAIL_TO_REMOVE_DIRECTORY,
  FAIL_TO_COPY,
  FAIL_TO_CREATE_DIRECTORY,
  FAIL_TO_LOAD,
  FAIL_TO_PARSE_JSON,
  FAIL_TO_DOWNLOAD,
  FAIL_TO_DOWNLOAD_CONFIG,
  FAIL_TO_RESUME_DOWNLOAD,
  FAIL_TO_RENAME_NOT_EXIST_SRC_FILE,
  FAIL_TO_RENAME_INVALID_DST_PATH,
  FAIL_TO_RENAME_DST,
  FAIL_TO_REPLACE_FILE,
  FAIL_TO_DEL_RESERVE,
  FAIL_TO_DEL_RENAME,
  FAIL_TO_OPEN_RTP_STREAM,
  FAIL_TO_OPEN_RTP_CHANNEL,
  FAIL_TO_OPEN_ZIP_FILE,
  FAIL_TO_OPEN_FILE,
  FAIL_TO_WRITE_FILE,
  FAIL_TO_RENAME_FILE,
  FAIL_TO_LOAD_REMOTE_VERSION,
  FAIL_TO_GET_WRITE_FILE,
  FAIL_TO_APPLY_RTP,
  FAIL_TO_UNZIP,
  FAIL_TO_OPEN_ZIP_ITEM,
  FAIL_TO_READ_ZIP_ITEM,
  FAIL_TO_KEEP_LAUNCHER_STORAGE,
  FAIL_TO_RUN_PROCESS,
  FAIL_TO_RUN_RESPAWNER,
  FAIL_TO_FOREGROUND_GAME,
  FAIL_TO_PREPARE_TMP_FILE,
  FAIL_TO_DELTE_INVALID_PATH,
};

constexpr int32_t RESULT_CODE_COUNT = 62;

bool isSuccess(RESULT_CODE c);
// SUCCESS, or a download target that was already in place.
bool isAcceptable(RESULT_CODE c);
bool isCancel(RESULT_CODE c);
// Whether the end of a pass shows this result to the user.
bool isVisibleError(RESULT_CODE c);
// The enumerator's name; "UnknownValue" outside 0..RESULT_CODE_COUNT-1.
// Static text.
const char* toString(RESULT_CODE c);

// An updatable component, in the order the pipeline updates them.
enum class UPDATE : int32_t { NONE = 0, LAUNCHER = 1, APP_LOADER = 2, APP_GAME = 3 };

const char* toString(UPDATE u);
// Components never touched by prefetch or update (the set is empty).
bool isSkip(UPDATE u);

namespace Zone {
enum : int { NONE = 0, LIVE = 1, UAT = 2, TEST = 3 };
// Case-insensitive, untrimmed: "live" 1, "uat" 2, "test" 3, anything else 0.
int toValue(const char* s);
const char* toString(int z);
}  // namespace Zone

namespace FileType {
enum : int { RTP = 0, ZIP = 1 };
// Case-insensitive: "rtp" 0; anything else, null included, 1.
int toValue(const char* s);
const char* toString(int t);
}  // namespace FileType

namespace Privilege {
enum : int { NOT_NEED = 0, NEED = 1 };
bool isNeed(int status);
bool isNotNeed(int status);
}  // namespace Privilege

// Joins in order; a separator goes only between text already written and the
// next element, so leading empty elements add none.
std::string toString(const std::vector<std::string>& list, const char* separator);

}  // namespace Launcher
