#pragma once
// Plain-language messages for the results a player can be shown. Each
// visible RESULT_CODE has one entry in one table: what failed and what to try,
// and which facts (server, folder, disk space) make it concrete. A message
// leads with that sentence and its facts; the code's name, the run id and the
// log's path follow as details. Pure; safe from any thread.

#include <string>

#include "FailureDetail.h"
#include "_base.h"

namespace Launcher {

// What an error message shows, in the order it is read. The GTK dialog shows
// `sentence` and `facts` and hides `details` in an expander; the terminal
// prints all three (messageText).
struct SErrorMessage {
  // the window title: the game's name from the launcher configuration
  std::string title;
  // what failed and what to try
  std::string sentence;
  // lines that make it concrete ("Server: ...", "Folder: ...", "Needed: ...");
  // may be empty
  std::string facts;
  // lines for the publisher's support: "Code: <NAME>", "Run id: ...", "Log: ..."
  std::string details;
};

// What describeFailure needs to know about the running launcher.
struct SMessageContext {
  // the configured game or brand name; empty before the configuration loaded
  std::string name;
  // this run's identifier, empty when none was made
  std::string runId;
  // the log the player can send, empty when none is written
  std::string logPath;
  // the update's temporary folder, which players do not know, and the game
  // folder shown in its place; either may be empty
  std::string tmpFolder;
  std::string gameFolder;
};

// The window and dialog title: `name`, else "ZIB Launcher".
std::string windowTitle(const std::string& name);

// The sentences for `rc`: what failed, then what to try. Null when `rc` is
// never shown to the player (isVisibleError is false).
const char* playerSentence(RESULT_CODE rc);

// "The update from <host> could not be verified (<reason in words>). Contact
// the publisher; this is not a network problem." `reason` is one of the
// release check's reasons (checkSignedManifest); an unknown one is shown as
// it is.
std::string refusalSentence(const std::string& host, const std::string& reason);

// A folder as a player knows it: inside `tmpFolder` (the update's temporary
// copies, on the game's disk) it is `gameFolder`.
std::string playerPath(const std::string& path, const std::string& tmpFolder,
                       const std::string& gameFolder);

// `path` as a player knows it: a file inside `tmpFolder` is named by its
// place in the downloaded update ("<place> (in the downloaded update)").
std::string playerFile(const std::string& path, const std::string& tmpFolder);

// The message for `rc` with the facts that belong to this kind of failure. A
// failure to load the version information while a refusal of the release
// check stands (facts.refusedHost) is told as that refusal, even when other
// base URLs failed on the network. An empty sentence when `rc` is not shown
// to the player.
SErrorMessage describeFailure(RESULT_CODE rc, const FailureFacts& facts,
                              const SMessageContext& context);

// The whole message as text: the sentence, the facts, an empty line, then
// the details.
std::string messageText(const SErrorMessage& message);

}  // namespace Launcher
