#pragma once
// Plain-language explanations of the results a player can be shown. Each
// visible RESULT_CODE has one entry in one table: what failed and what to try,
// and which facts (server, file, disk space) make it concrete. The message
// box keeps its first lines ("Fatal error <NAME>", the run id); this text goes
// below them. Pure; safe from any thread.

#include <string>

#include "FailureDetail.h"
#include "_base.h"

namespace Launcher {

// The sentences for `rc`: what failed, then what to try. Null when `rc` is
// never shown to the player (isVisibleError is false).
const char* playerSentence(RESULT_CODE rc);

// The text shown below the first lines for `rc`: its sentences, the facts of
// `facts` that belong to this kind of failure ("Server: ...", "File: ...",
// "Needed: ... in ..., free: ..."), and "Log: <logPath>" when logPath is not
// empty. Empty when `rc` is not shown to the player.
std::string explainFailure(RESULT_CODE rc, const FailureFacts& facts, const std::string& logPath);

}  // namespace Launcher
