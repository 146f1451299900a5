/*
 * Turns a RESULT_CODE and the facts noted for it into the text a player reads. One table maps each
 * code to a sentence and to the kind of fact that makes it concrete. _find looks codes up there
 * once isVisibleError admits them. describeFailure sets the title and chooses between the table
 * sentence and a standing release-check refusal. It adds a fact line through _factLine, whose
 * paths are rewritten by playerFile and playerPath, then appends the support details. messageText
 * joins the parts into one text.
 */
#include "ErrorText.h"

#include "UpdateStatus.h"

namespace Launcher {

namespace {

// Which remembered facts make a failure concrete.
enum class Facts { NONE, SERVER, FILE, DISK };

// One row of kExplanations: the code it answers, the kind of fact _factLine renders for it, and
// its fixed sentence.
struct Explanation {
  RESULT_CODE code;
  Facts facts;
  const char* sentence;
};

// Shared sentences let codes that differ inside the launcher but share one remedy point at the
// same text.
constexpr const char* kDamagedPackage =
    "The downloaded package is damaged and could not be unpacked. Start the launcher again to "
    "download it anew.";
constexpr const char* kFileInUse =
    "A file of the installation could not be replaced or removed. Close the game and any program "
    "using its files, then start the launcher again.";
constexpr const char* kBadPatch =
    "The update patch could not be applied to the installed files. Start the launcher again; it "
    "then installs the full version.";
constexpr const char* kCannotWrite =
    "A file could not be written. Check that the disk is not full and that you may write to the "
    "launcher's folder.";
constexpr const char* kReinstall =
    "The launcher's own files are incomplete or damaged. Reinstall the launcher.";
constexpr const char* kRestartFailed =
    "The launcher needed to restart itself and could not. Start it again.";

// One entry per result a player can be shown.
const Explanation kExplanations[] = {
    {BLACKSWAN, Facts::NONE,
     "Something unexpected went wrong inside the launcher. Start it again; if this repeats, "
     "reinstall it."},
    {NOT_NEED_IMPLEMENT, Facts::NONE,
     "The update uses a package this launcher cannot install. Get the current launcher from the "
     "publisher."},
    {NOT_IMPLEMENT, Facts::NONE,
     "The update uses a package this launcher cannot install. Get the current launcher from the "
     "publisher."},
    {NOT_COMPLETE, Facts::NONE, "The update did not finish. Start the launcher again to continue."},
    {NOT_EXISTS_RUN_FILE, Facts::FILE,
     "The game client's program file is missing. Start the launcher again to reinstall it."},
    {NOT_ASSIGNED, Facts::NONE, kReinstall},
    {NOT_MODIFIED, Facts::SERVER,
     "The server sent no data where new data was needed. Try again later."},
    {NEED_RERUN, Facts::NONE, kRestartFailed},
    {NEED_RERUN_IN_APPDATA, Facts::NONE, kRestartFailed},
    {NOT_ENOUGH_DISK_FREE_SPACE, Facts::DISK,
     "There is not enough free disk space for the update. Free some space, then start the "
     "launcher again."},
    {RESOURCE_ALREADY_EXISTS, Facts::FILE, kFileInUse},
    {INVALID_ITEM, Facts::NONE,
     "The server offers no package that can update this installation. Try again later; the "
     "release may still be in preparation."},
    {INVALID_PARAM, Facts::NONE, kReinstall},
    {INVALID_PARAM_DEST, Facts::NONE, kReinstall},
    {INVALID_PARAM_TARGET, Facts::NONE, kReinstall},
    {INVALID_FORMAT, Facts::SERVER,
     "A downloaded file is not in the expected format. Start the launcher again to download it "
     "anew."},
    {INVALID_BRAND, Facts::FILE,
     "The launcher's configuration (launcher_config.json) names no brand. Reinstall the launcher "
     "or ask its publisher."},
    {INVALID_ENVIRONMENT, Facts::FILE,
     "The launcher's configuration (launcher_config.json) names an unknown environment; live, uat "
     "and test are known. Reinstall the launcher or ask its publisher."},
    {INVALID_CLIENT_ID, Facts::FILE,
     "The launcher's configuration (launcher_config.json) names no client id. Reinstall the "
     "launcher or ask its publisher."},
    {INVALID_PATH_ID, Facts::FILE,
     "The launcher's configuration (launcher_config.json) names no path id. Reinstall the "
     "launcher or ask its publisher."},
    {INVALID_FILE, Facts::FILE,
     "A file of the installation is damaged. Start the launcher again to repair it."},
    {MISMATCH_VERSION_NAME, Facts::SERVER,
     "The server's version information does not match its files. Try again later."},
    {MISMATCH_FILE_SIZE, Facts::SERVER,
     "A download was not the size the server announced. Try again later; the server may be in "
     "the middle of an update."},
    {CANT_USE_PATCHLIB, Facts::NONE,
     "The launcher's patch library (libexpapply.so) could not be loaded. Reinstall the launcher."},
    {FAIL_TO_INIT_STORAGE, Facts::FILE,
     "The launcher could not create its storage folder beside itself. Move the launcher to a "
     "folder you may write to, such as one in your home folder."},
    {FAIL_TO_LOAD_URL_CONFIG, Facts::FILE,
     "The launcher's list of servers (url_config.json) is missing or damaged. Reinstall the "
     "launcher."},
    {FAIL_TO_REMOVE_DIRECTORY, Facts::FILE, kFileInUse},
    {FAIL_TO_COPY, Facts::FILE, kCannotWrite},
    {FAIL_TO_CREATE_DIRECTORY, Facts::FILE, kCannotWrite},
    {FAIL_TO_LOAD, Facts::FILE,
     "A file the launcher needs could not be loaded. Start the launcher again; if this repeats, "
     "reinstall it."},
    {FAIL_TO_PARSE_JSON, Facts::FILE,
     "Settings or update information could not be read: the file is missing or is not valid JSON. "
     "If it is the launcher's own file, reinstall the launcher; otherwise try again later."},
    {FAIL_TO_DOWNLOAD, Facts::SERVER,
     "A download failed. Check your internet connection and start the launcher again; it "
     "continues where it stopped."},
    {FAIL_TO_DOWNLOAD_CONFIG, Facts::SERVER,
     "The update information could not be downloaded. Check your internet connection and try "
     "again; if this repeats, the server may be down."},
    {FAIL_TO_RESUME_DOWNLOAD, Facts::SERVER,
     "An interrupted download could not be continued. Start the launcher again to download it "
     "anew."},
    {FAIL_TO_RENAME_NOT_EXIST_SRC_FILE, Facts::FILE, kFileInUse},
    {FAIL_TO_RENAME_INVALID_DST_PATH, Facts::FILE, kFileInUse},
    {FAIL_TO_RENAME_DST, Facts::FILE, kFileInUse},
    {FAIL_TO_REPLACE_FILE, Facts::FILE, kFileInUse},
    {FAIL_TO_DEL_RESERVE, Facts::FILE, kFileInUse},
    {FAIL_TO_DEL_RENAME, Facts::FILE, kFileInUse},
    {FAIL_TO_OPEN_RTP_STREAM, Facts::NONE, kBadPatch},
    {FAIL_TO_OPEN_RTP_CHANNEL, Facts::NONE, kBadPatch},
    {FAIL_TO_OPEN_ZIP_FILE, Facts::NONE, kDamagedPackage},
    {FAIL_TO_OPEN_FILE, Facts::FILE, kCannotWrite},
    {FAIL_TO_WRITE_FILE, Facts::FILE, kCannotWrite},
    {FAIL_TO_RENAME_FILE, Facts::FILE, kFileInUse},
    {FAIL_TO_LOAD_REMOTE_VERSION, Facts::SERVER,
     "The version information on the server could not be loaded. Check your internet connection "
     "and try again."},
    {FAIL_TO_GET_WRITE_FILE, Facts::FILE, kCannotWrite},
    {FAIL_TO_APPLY_RTP, Facts::NONE, kBadPatch},
    {FAIL_TO_UNZIP, Facts::NONE, kDamagedPackage},
    {FAIL_TO_OPEN_ZIP_ITEM, Facts::NONE, kDamagedPackage},
    {FAIL_TO_READ_ZIP_ITEM, Facts::NONE, kDamagedPackage},
    {FAIL_TO_KEEP_LAUNCHER_STORAGE, Facts::NONE,
     "The launcher could not keep its storage while updating itself. Start it again."},
    {FAIL_TO_RUN_PROCESS, Facts::NONE,
     "The game is installed but could not be started. Start the launcher again; if this repeats, "
     "reinstall the game."},
    {FAIL_TO_RUN_RESPAWNER, Facts::NONE,
     "The launcher updated itself but could not restart. Start it again."},
    {FAIL_TO_FOREGROUND_GAME, Facts::NONE,
     "The game is already running, but its window could not be brought to the front. Switch to "
     "it yourself, or close it and start the launcher again."},
    {FAIL_TO_PREPARE_TMP_FILE, Facts::FILE, kCannotWrite},
    {FAIL_TO_DELTE_INVALID_PATH, Facts::FILE, kFileInUse},
};

// Linear search. A code that isVisibleError rejects gives null even if it has a row, and so does a
// visible code without a row. describeFailure turns either case into a message with only a title.
const Explanation* _find(RESULT_CODE rc) {
  if (!isVisibleError(rc)) return nullptr;
  for (const Explanation& e : kExplanations)
    if (e.code == rc) return &e;
  return nullptr;
}

// The release check's reasons in a player's words.
struct ReasonWords {
  // Matched by exact equality in refusalSentence, so the text must equal the release check's
  // reason character for character.
  const char* reason;
  const char* words;
};
const ReasonWords kReasonWords[] = {
    {"missing signature", "it carries no signature"},
    {"malformed signature", "its signature is damaged"},
    {"unknown key", "it is signed by a key this launcher does not know"},
    {"bad signature", "signature does not match"},
    {"malformed manifest", "its version information is damaged"},
    {"no serial", "it carries no release number"},
    {"no expiry", "it carries no expiry date"},
    {"expired", "its signature has expired"},
    {"rollback", "it is older than a release this launcher already installed"},
};

// Whether a failure of `rc` means the version information was not loaded.
bool _isManifestLoad(RESULT_CODE rc) {
  // Only under these two codes does a standing refusal replace the table sentence in
  // describeFailure.
  return rc == FAIL_TO_LOAD_REMOTE_VERSION || rc == FAIL_TO_DOWNLOAD_CONFIG;
}

// Gives an empty line when the fact for `kind` was never noted, so a FILE row with no noted file
// shows no fact line. SERVER example: host "dl:8080" with status 404 gives "Server: dl:8080
// (answered HTTP 404)". Status 0 gives "(no answer)".
std::string _factLine(Facts kind, const FailureFacts& facts, const SMessageContext& context) {
  switch (kind) {
    case Facts::SERVER:
      if (facts.host.empty()) return "";
      if (facts.httpStatus > 0)
        return "Server: " + facts.host + " (answered HTTP " + std::to_string(facts.httpStatus) +
               ")";
      return "Server: " + facts.host + " (no answer)";
    case Facts::FILE:
      return facts.file.empty() ? "" : "File: " + playerFile(facts.file, context.tmpFolder);
    case Facts::DISK:
      if (facts.diskFolder.empty()) return "";
      // The folder goes through playerPath, so a temporary folder appears as the game folder.
      return "Folder: " + playerPath(facts.diskFolder, context.tmpFolder, context.gameFolder) +
             "\nFree: " + formatBytes(facts.diskFree) +
             ", needed: " + formatBytes(facts.diskNeeded);
    // Facts::NONE lands here and adds no line.
    default:
      return "";
  }
}

}  // namespace

std::string windowTitle(const std::string& name) { return name.empty() ? "ZIB Launcher" : name; }

const char* playerSentence(RESULT_CODE rc) {
  const Explanation* e = _find(rc);
  return e != nullptr ? e->sentence : nullptr;
}

// A known reason is replaced by its words, and an unknown one stays as passed. Example: host "dl"
// with "expired" gives "The update from dl could not be verified (its signature has expired).
// ...". An empty host starts with just "The update".
std::string refusalSentence(const std::string& host, const std::string& reason) {
  std::string words = reason;
  for (const ReasonWords& known : kReasonWords)
    if (reason == known.reason) words = known.words;
  const std::string from = host.empty() ? "The update" : "The update from " + host;
  return from + " could not be verified (" + words +
         "). Contact the publisher; this is not a network problem.";
}

// Returns `gameFolder` only for `tmpFolder` itself or a path beneath it; any other path comes back
// unchanged. Trailing slashes of tmpFolder are trimmed first, but a lone "/" is kept.
std::string playerPath(const std::string& path, const std::string& tmpFolder,
                       const std::string& gameFolder) {
  // Without both folders there is nothing to substitute.
  if (tmpFolder.empty() || gameFolder.empty()) return path;
  std::string tmp = tmpFolder;
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  if (path.compare(0, tmp.size(), tmp) != 0) return path;
  // Boundary check: with tmp "/t", the path "/t/a" maps to the game folder, while "/tx" is
  // returned as it is.
  if (path.size() > tmp.size() && path[tmp.size()] != '/') return path;
  return gameFolder;
}

std::string playerFile(const std::string& path, const std::string& tmpFolder) {
  if (tmpFolder.empty()) return path;
  std::string tmp = tmpFolder;
  // Adding the slash makes the prefix test include the separator, so "/t" does not match
  // "/tx/...".
  if (tmp.back() != '/') tmp += '/';
  if (path.compare(0, tmp.size(), tmp) != 0) return path;
  // the first folder inside is the installation's own (its storage name)
  const size_t own = path.find('/', tmp.size());
  // Example: tmp "/t/" and path "/t/st/bin/game" skip "st" and give "bin/game (in the downloaded
  // update)". Both "/t/st" and "/t/st/" leave nothing inside and give "the downloaded update".
  const std::string inside = own == std::string::npos ? "" : path.substr(own + 1);
  return inside.empty() ? "the downloaded update" : inside + " (in the downloaded update)";
}

SErrorMessage describeFailure(RESULT_CODE rc, const FailureFacts& facts,
                              const SMessageContext& context) {
  // The title is set before the lookup, so even a code that is not shown still gets a title.
  SErrorMessage message;
  message.title = windowTitle(context.name);
  const Explanation* e = _find(rc);
  if (e == nullptr) return message;
  // A standing refusal is told in place of the table sentence, and the fact line then stays empty.
  if (_isManifestLoad(rc) && !facts.refusedHost.empty()) {
    message.sentence = refusalSentence(facts.refusedHost, facts.refusalReason);
  } else {
    message.sentence = e->sentence;
    message.facts = _factLine(e->facts, facts, context);
  }
  // Once a row is found, the details always carry the code; the run id and log lines follow only
  // when known.
  message.details = std::string("Code: ") + toString(rc);
  if (!context.runId.empty()) message.details += "\nRun id: " + context.runId;
  if (!context.logPath.empty()) message.details += "\nLog: " + context.logPath;
  return message;
}

// Example: sentence S, facts F and details D give "S\nF\n\nD". The blank line is left out only
// when both sentence and facts are empty, so the details then stand first.
std::string messageText(const SErrorMessage& message) {
  std::string text = message.sentence;
  if (!message.facts.empty()) text += "\n" + message.facts;
  if (!message.details.empty()) text += (text.empty() ? "" : "\n\n") + message.details;
  return text;
}

}  // namespace Launcher
