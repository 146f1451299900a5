#pragma once
// Result codes and the small enumerations that cross the whole launcher.
// Everything here is pure and safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace Launcher {

// The result codes, in value order, as one list: the enumeration below and
// the names toString() gives are both made from it, so a name can never be
// missing, doubled or out of place. Values are positions and are stored and
// reported (logs, telemetry): a new code goes at the end.
#define ZIB_RESULT_CODES(X)            \
  X(SUCCESS)                           \
  X(USERCANCELED)                      \
  X(BLACKSWAN)                         \
  X(NOT_NEED_IMPLEMENT)                \
  X(NOT_IMPLEMENT)                     \
  X(NOT_COMPLETE)                      \
  X(NOT_EXISTS_RUN_FILE)               \
  X(NOT_ASSIGNED)                      \
  X(NOT_MODIFIED)                      \
  X(NEED_RERUN)                        \
  X(NEED_RERUN_IN_APPDATA)             \
  X(RESTART)                           \
  X(RUNNING_GAME)                      \
  X(NOT_ENOUGH_DISK_FREE_SPACE)        \
  X(RESOURCE_ALREADY_EXISTS)           \
  X(INVALID_ITEM)                      \
  X(INVALID_PARAM)                     \
  X(INVALID_PARAM_DEST)                \
  X(INVALID_PARAM_TARGET)              \
  X(INVALID_FORMAT)                    \
  X(INVALID_BRAND)                     \
  X(INVALID_ENVIRONMENT)               \
  X(INVALID_CLIENT_ID)                 \
  X(INVALID_PATH_ID)                   \
  X(INVALID_FILE)                      \
  X(MISMATCH_VERSION_NAME)             \
  X(MISMATCH_FILE_SIZE)                \
  X(CANT_USE_PATCHLIB)                 \
  X(FAIL_TO_INIT_STORAGE)              \
  X(FAIL_TO_LOAD_URL_CONFIG)           \
  X(FAIL_TO_REMOVE_DIRECTORY)          \
  X(FAIL_TO_COPY)                      \
  X(FAIL_TO_CREATE_DIRECTORY)          \
  X(FAIL_TO_LOAD)                      \
  X(FAIL_TO_PARSE_JSON)                \
  X(FAIL_TO_DOWNLOAD)                  \
  X(FAIL_TO_DOWNLOAD_CONFIG)           \
  X(FAIL_TO_RESUME_DOWNLOAD)           \
  X(FAIL_TO_RENAME_NOT_EXIST_SRC_FILE) \
  X(FAIL_TO_RENAME_INVALID_DST_PATH)   \
  X(FAIL_TO_RENAME_DST)                \
  X(FAIL_TO_REPLACE_FILE)              \
  X(FAIL_TO_DEL_RESERVE)               \
  X(FAIL_TO_DEL_RENAME)                \
  X(FAIL_TO_OPEN_RTP_STREAM)           \
  X(FAIL_TO_OPEN_RTP_CHANNEL)          \
  X(FAIL_TO_OPEN_ZIP_FILE)             \
  X(FAIL_TO_OPEN_FILE)                 \
  X(FAIL_TO_WRITE_FILE)                \
  X(FAIL_TO_RENAME_FILE)               \
  X(FAIL_TO_LOAD_REMOTE_VERSION)       \
  X(FAIL_TO_GET_WRITE_FILE)            \
  X(FAIL_TO_APPLY_RTP)                 \
  X(FAIL_TO_UNZIP)                     \
  X(FAIL_TO_OPEN_ZIP_ITEM)             \
  X(FAIL_TO_READ_ZIP_ITEM)             \
  X(FAIL_TO_KEEP_LAUNCHER_STORAGE)     \
  X(FAIL_TO_RUN_PROCESS)               \
  X(FAIL_TO_RUN_RESPAWNER)             \
  X(FAIL_TO_FOREGROUND_GAME)           \
  X(FAIL_TO_PREPARE_TMP_FILE)          \
  X(FAIL_TO_DELTE_INVALID_PATH)

// The one result type of the launcher. Values are positions; names are what
// toString() returns and what log lines, telemetry and error boxes show.
// Every function returning it is [[nodiscard]] through the type: a caller
// handles the result or casts it to void with the reason beside it.
enum [[nodiscard]] RESULT_CODE : int32_t{
#define ZIB_RESULT_CODE_ENUMERATOR(name) name,
    ZIB_RESULT_CODES(ZIB_RESULT_CODE_ENUMERATOR)
#undef ZIB_RESULT_CODE_ENUMERATOR
};

#define ZIB_RESULT_CODE_ONE(name) +1
constexpr int32_t RESULT_CODE_COUNT = 0 ZIB_RESULT_CODES(ZIB_RESULT_CODE_ONE);
#undef ZIB_RESULT_CODE_ONE
static_assert(SUCCESS == 0 && FAIL_TO_DELTE_INVALID_PATH == RESULT_CODE_COUNT - 1,
              "result codes are the positions 0..RESULT_CODE_COUNT-1 of their list");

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
