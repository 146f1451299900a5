/* libexpapply: applies ZIB binary patches to an installed directory tree.
 *
 * A run: open the patch file(s) as a stream, open a channel, optionally set the
 * buffering, apply the whole patch to a directory, close the channel and the
 * stream. Every call returns one of the EXAPATCH_* codes below (0 is success)
 * except ExaPatchApplyOpen, which returns a channel handle (0 on failure).
 *
 * Applying is all-or-nothing: every source file is checked before anything is
 * written, results are written to temporary files beside their targets and
 * verified, and one commit step moves them into place. On any failure, a
 * cancel or a full disk the directory is left as it was.
 *
 * A file of the directory that has other names (hard links, which may lie
 * outside it) never has its mode changed through them: a patch that changes
 * only its mode gives the directory its own copy of the bytes with the new
 * mode, and the other names keep the file as it was.
 *
 * Before the first change a journal (".zibpatch-journal" in the directory)
 * records, durably, everything the run will create, move and change. Should
 * the process die, the next ExaPatchApplyDoEntireFile on that directory reads
 * it before anything else and undoes the interrupted run (the directory then
 * holds the old version again and the patch applies as usual), or, when the
 * commit had completed, only removes the old copies left behind. Temporary
 * names carry ".zibtmp-" and old copies moved aside ".zibold-".
 *
 * Wide paths are UTF-32 (wchar_t is 32 bits on the platforms this library
 * builds for). */
#ifndef EXPAPPLY_H_
#define EXPAPPLY_H_

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(EXPAPPLY_BUILDING)
#define EXPAPPLY_API __attribute__((visibility("default")))
#else
#define EXPAPPLY_API
#endif

/* Result codes. */
#define EXAPATCH_SUCCESS 0
#define EXAPATCH_UNSPECIFIED_ERROR 1
#define EXAPATCH_OUT_OF_MEMORY 2
#define EXAPATCH_READ_FAILED 3
#define EXAPATCH_WRITE_FAILED 4
#define EXAPATCH_DISK_FULL 5
#define EXAPATCH_SEEK_FAILED 6
#define EXAPATCH_OPEN_FAILED 7
#define EXAPATCH_INVALID_PARAMETER 8
#define EXAPATCH_INTERNAL_ERROR 9
#define EXAPATCH_SET_ATTRIB_FAILED 10
#define EXAPATCH_GET_ATTRIB_FAILED 11
#define EXAPATCH_INVALID_HANDLE 12
#define EXAPATCH_BUSY 13
#define EXAPATCH_RESOURCES_UNAVAILABLE 14
#define EXAPATCH_INVALID_PASSWORD 15
#define EXAPATCH_UNEXPECTED_EOF 16
#define EXAPATCH_USER_CANCEL 17
#define EXAPATCH_CHARSET_ERROR 18
#define EXAPATCH_INVALID_FILE_LIST 19
#define EXAPATCH_CORRUPT_PATCH_FILE 20
#define EXAPATCH_INVALID_PATCH_FILE 21
#define EXAPATCH_ENTRY_NOT_FOUND 22
#define EXAPATCH_ENCRYPTION_FAILURE 23
#define EXAPATCH_NOT_HANDLED_BY_USER 24
#define EXAPATCH_FILE_NOT_FOUND 25
#define EXAPATCH_SPAWN_FAILED 26
#define EXAPATCH_CANT_BUILD_TEMPFILE 27
#define EXAPATCH_DELETE_FAILED 28
#define EXAPATCH_RENAME_FAILED 29
#define EXAPATCH_ALREADY_PATCHED 30
#define EXAPATCH_INVALID_FILE_FOUND 31
#define EXAPATCH_FILE_MANIPULATION_FAILED 32
#define EXAPATCH_NOT_SUPPORTED 33
#define EXAPATCH_DEVICE_MAPPING_FAILED 34
#define EXAPATCH_MANDATORY_EH_NOT_HANDLED 35
#define EXAPATCH_INSUFFICIENT_DISK_SPACE 36
#define EXAPATCH_UNABLE_TO_CREATE_DIRECTORY 37
#define EXAPATCH_UNABLE_TO_REMOVE_DIRECTORY 38
#define EXAPATCH_NO_ENTRY_WRITTEN 39
#define EXAPATCH_POST_PATCH_VERIFY_FAILED 40
#define EXAPATCH_MULTITHREADING_ERROR 41
#define EXAPATCH_ADS_ERROR 42
#define EXAPATCH_EA_ERROR 43
#define EXAPATCH_HOOK_ABORT 44
#define EXAPATCH_REGSCRIPT_ERROR 45

/* The name of a result code: "EXAPATCH_SUCCESS" for 0 ... "EXAPATCH_REGSCRIPT_ERROR"
 * for 45, NULL for any other value. Defined here, not in the library. */
static inline const char* ExaPatchResultName(int code) {
  static const char* const kNames[] = {
      "EXAPATCH_SUCCESS",
      "EXAPATCH_UNSPECIFIED_ERROR",
      "EXAPATCH_OUT_OF_MEMORY",
      "EXAPATCH_READ_FAILED",
      "EXAPATCH_WRITE_FAILED",
      "EXAPATCH_DISK_FULL",
      "EXAPATCH_SEEK_FAILED",
      "EXAPATCH_OPEN_FAILED",
      "EXAPATCH_INVALID_PARAMETER",
      "EXAPATCH_INTERNAL_ERROR",
      "EXAPATCH_SET_ATTRIB_FAILED",
      "EXAPATCH_GET_ATTRIB_FAILED",
      "EXAPATCH_INVALID_HANDLE",
      "EXAPATCH_BUSY",
      "EXAPATCH_RESOURCES_UNAVAILABLE",
      "EXAPATCH_INVALID_PASSWORD",
      "EXAPATCH_UNEXPECTED_EOF",
      "EXAPATCH_USER_CANCEL",
      "EXAPATCH_CHARSET_ERROR",
      "EXAPATCH_INVALID_FILE_LIST",
      "EXAPATCH_CORRUPT_PATCH_FILE",
      "EXAPATCH_INVALID_PATCH_FILE",
      "EXAPATCH_ENTRY_NOT_FOUND",
      "EXAPATCH_ENCRYPTION_FAILURE",
      "EXAPATCH_NOT_HANDLED_BY_USER",
      "EXAPATCH_FILE_NOT_FOUND",
      "EXAPATCH_SPAWN_FAILED",
      "EXAPATCH_CANT_BUILD_TEMPFILE",
      "EXAPATCH_DELETE_FAILED",
      "EXAPATCH_RENAME_FAILED",
      "EXAPATCH_ALREADY_PATCHED",
      "EXAPATCH_INVALID_FILE_FOUND",
      "EXAPATCH_FILE_MANIPULATION_FAILED",
      "EXAPATCH_NOT_SUPPORTED",
      "EXAPATCH_DEVICE_MAPPING_FAILED",
      "EXAPATCH_MANDATORY_EH_NOT_HANDLED",
      "EXAPATCH_INSUFFICIENT_DISK_SPACE",
      "EXAPATCH_UNABLE_TO_CREATE_DIRECTORY",
      "EXAPATCH_UNABLE_TO_REMOVE_DIRECTORY",
      "EXAPATCH_NO_ENTRY_WRITTEN",
      "EXAPATCH_POST_PATCH_VERIFY_FAILED",
      "EXAPATCH_MULTITHREADING_ERROR",
      "EXAPATCH_ADS_ERROR",
      "EXAPATCH_EA_ERROR",
      "EXAPATCH_HOOK_ABORT",
      "EXAPATCH_REGSCRIPT_ERROR",
  };
  if (code < 0 || code >= (int)(sizeof kNames / sizeof kNames[0])) return NULL;
  return kNames[code];
}

/* Callback message codes. Only progress is sent. */
#define EXAPATCH_MSG_PROGRESS 3

/* Message data of EXAPATCH_MSG_PROGRESS. `fraction` (at byte offset 4) is the
 * part of the whole run done, in units of 1/32768 (32768 = all done). */
typedef struct ExaPatchProgress {
  uint32_t phase; /* EXAPATCH_PHASE_* */
  uint32_t fraction;
} ExaPatchProgress;

#define EXAPATCH_PHASE_VERIFY 1 /* checking the files the patch starts from */
#define EXAPATCH_PHASE_WRITE 2  /* building the new files beside the old ones */
#define EXAPATCH_PHASE_DONE 3   /* committed */

/* Callback answers. Any answer other than EXAPATCH_ANSWER_CANCEL continues. */
#define EXAPATCH_ANSWER_CONTINUE 0
#define EXAPATCH_ANSWER_CANCEL 1
#define EXAPATCH_ANSWER_DEFAULT 2

/* Called on the thread that called ExaPatchApplyDoEntireFile. `data` is valid
 * only during the call; `userData` is the user pointer given to that call. */
typedef int32_t (*ExaPatchCallback)(uint32_t code, void* data, uint64_t userData);

typedef struct _ExaPatchStream ExaPatchStream;

/* Stream flags. */
#define EXAPATCH_STREAM_READ 1u

/* Opens `count` files, read in order as one patch (a patch may be split into
 * parts), as a stream. `flags` must hold EXAPATCH_STREAM_READ; `reserved` must
 * be 0. On success stores the stream in *stream; close it with
 * ExaPatchApplyCloseStream. A missing file gives EXAPATCH_FILE_NOT_FOUND. */
EXPAPPLY_API int32_t ExaPatchApplyOpenFileArrayAsStreamW(ExaPatchStream** stream,
                                                         const wchar_t* const* files,
                                                         uint32_t count, uint32_t flags,
                                                         uint32_t reserved);

/* Opens an apply channel; returns its handle, 0 when none could be made. */
EXPAPPLY_API uint64_t ExaPatchApplyOpen(void);

/* Sets the size of the reads from the patch stream (0 restores the default of
 * 64 KiB; values are kept between 4 KiB and 64 MiB). `flags` must be 0. */
EXPAPPLY_API int32_t ExaPatchApplySetBuffering(uint64_t channel, uint32_t bufferSize,
                                               uint32_t flags);

/* Applies the whole patch in `stream` to the directory `targetDir` (relative
 * paths are taken from the current directory). `sourceDir` and `backupDir`
 * must be NULL (applying in place, no backup folder: others give
 * EXAPATCH_NOT_SUPPORTED); `reserved` must be NULL and `flags` 0.
 * `progressIntervalKiB` is the most work (KiB read or written) between two
 * progress messages, 0 for the default of 512. `callback` may be NULL.
 *
 * Returns 0 when the directory now holds the new version;
 * EXAPATCH_ALREADY_PATCHED when it held it before the call;
 * EXAPATCH_INVALID_FILE_FOUND when a file does not match the version the patch
 * starts from; EXAPATCH_CORRUPT_PATCH_FILE / EXAPATCH_INVALID_PATCH_FILE for a
 * damaged or unacceptable patch (among others: a path that is absolute or holds
 * "." or ".." components, or a symbolic link whose target is absolute, climbs
 * above the directory, or has ".." anywhere but at its start - the rule the
 * launcher's ZIP unpacker applies to links too); EXAPATCH_USER_CANCEL when the callback
 * answered EXAPATCH_ANSWER_CANCEL; EXAPATCH_INSUFFICIENT_DISK_SPACE when the
 * free-space check before writing fails; EXAPATCH_DISK_FULL when the disk fills
 * while writing; EXAPATCH_BUSY while another run works in the same directory;
 * EXAPATCH_FILE_MANIPULATION_FAILED when an interrupted run left a journal
 * that cannot be trusted or could not be undone (the journal stays for the
 * next try). On every other failure the directory is unchanged. */
EXPAPPLY_API int32_t ExaPatchApplyDoEntireFile(uint64_t channel, ExaPatchStream* stream,
                                               const wchar_t* targetDir, const wchar_t* sourceDir,
                                               const wchar_t* backupDir, const void* reserved,
                                               uint32_t flags, uint32_t progressIntervalKiB,
                                               ExaPatchCallback callback, void* userData);

/* Closes a channel. A channel in use by ExaPatchApplyDoEntireFile answers
 * EXAPATCH_BUSY. */
EXPAPPLY_API int32_t ExaPatchApplyClose(uint64_t channel);

/* Closes a stream opened by ExaPatchApplyOpenFileArrayAsStreamW. */
EXPAPPLY_API int32_t ExaPatchApplyCloseStream(ExaPatchStream* stream);

#ifdef __cplusplus
}
#endif

#endif /* EXPAPPLY_H_ */
