/*
 * Runs one upload step as an 'rclone copy' and reads rclone's JSON log line by line. Statistics
 * lines feed CStepProgress, which redraws or prints progress on standard output. In a dry run,
 * "skipped copy" lines are gathered as the files rclone would send. Warnings and errors, and any
 * line that is not JSON, go to standard error. configuredRemoteType reads 'rclone listremotes
 * --long' for the backend type of a named remote.
 */
#include "CdnUploadRclone.h"

#include <stdio.h>

#include <chrono>
#include <set>

#include "ProgramRunner.h"
#include "Progress.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"

namespace ZibRelease {
namespace {

// rclone reports twice a second: a line off a terminal goes out this much
// before the interval ends, so that none is later than the interval.
constexpr auto kStatsPeriod = std::chrono::milliseconds(600);

// The progress of one step on standard output.
class CStepProgress {
 public:
  // `_last` starts at construction, so off a terminal the first line waits about one interval,
  // less the 600 ms margin.
  CStepProgress(EUploadStep step, size_t files)
      : _label("step " + std::to_string(static_cast<int>(step))),
        _files(files),
        _tty(stdoutIsTerminal()),
        _interval(progressInterval()),
        _last(std::chrono::steady_clock::now()) {}

  // A field missing from a report keeps its previous value. On a terminal, "\r" with "\033[K"
  // redraws the line in place. Otherwise a line is printed once the elapsed time plus 600 ms
  // reaches the interval. With a 10 s interval and reports every 500 ms, the report at 9.5 s gives
  // 10.1 s, so it prints and no line comes later than the interval.
  void stats(const _Util::JsonValue& stats) {
    _bytes = _Util::getMemberInteger(stats, "bytes", _bytes);
    _totalBytes = _Util::getMemberInteger(stats, "totalBytes", _totalBytes);
    _sent = _Util::getMemberInteger(stats, "transfers", _sent);
    _toSend = _Util::getMemberInteger(stats, "totalTransfers", _toSend);
    const auto now = std::chrono::steady_clock::now();
    if (_tty) {
      printf("\r%s: %s\033[K", _label.c_str(), _text().c_str());
      _drawn = true;
    } else if (now - _last + kStatsPeriod >= _interval) {
      printf("%s: %s\n", _label.c_str(), _text().c_str());
      _last = now;
    }
    fflush(stdout);
  }

  // Ends a line redrawn in place before another line is printed.
  void breakLine() {
    if (!_drawn) return;
    printf("\n");
    fflush(stdout);
    _drawn = false;
  }

  uint64_t sent() const { return _sent; }
  uint64_t bytes() const { return _bytes; }

 private:
  std::string _text() const {
    return formatBytes(_bytes) + " of " + formatBytes(_totalBytes) + ", " + std::to_string(_sent) +
           " of " + std::to_string(_toSend) + " file(s) sent (" + std::to_string(_files) +
           " in this step)";
  }

  std::string _label;
  size_t _files;
  bool _tty;
  bool _drawn = false;
  std::chrono::milliseconds _interval;
  std::chrono::steady_clock::time_point _last;
  uint64_t _bytes = 0, _totalBytes = 0, _sent = 0, _toSend = 0;
};

}  // namespace

// `copy` is taken by value so that filesFrom can be set here without touching the caller's. An
// empty step returns a zeroed outcome without starting rclone.
bool runUploadStep(SRcloneCopy copy, const SUploadStep& step, SStepOutcome* outcome,
                   std::string* error) {
  *outcome = SStepOutcome();
  if (step.files.empty()) return true;
  if (!writeTemporaryList(step.files, &copy.filesFrom, error)) return false;
  CStepProgress progress(step.step, step.files.size());
  std::set<std::string> wouldSend;
  const bool ran = runProgramLines(
      rcloneCopyArgs(copy, step.step),
      [&](const std::string& line) {
        _Util::JsonDocument log;
        // A line that is not a JSON object is passed through as rclone's own text, except an empty
        // one.
        if (!_Util::parse(log, line) || !log.IsObject()) {
          if (line.empty()) return;
          progress.breakLine();
          fprintf(stderr, "rclone: %s\n", line.c_str());
          return;
        }
        if (const _Util::JsonValue* stats = _Util::getMemberPtr(&log, "stats")) {
          if (stats->IsObject()) progress.stats(*stats);
          return;
        }
        const std::string object = _Util::getMemberString(log, "object", "");
        // In a dry run, rclone logs each file it would copy as skipped "copy". The set drops
        // duplicates and keeps the names sorted.
        if (std::string(_Util::getMemberString(log, "skipped", "")) == "copy" && !object.empty()) {
          wouldSend.insert(object);
          return;
        }
        const std::string level = _Util::getMemberString(log, "level", "");
        // Lower levels (notice, info) are dropped, so only warnings and errors reach the user.
        if (level != "error" && level != "critical" && level != "warning") return;
        progress.breakLine();
        fprintf(stderr, "rclone: %s%s%s\n", object.c_str(), object.empty() ? "" : ": ",
                _Util::getMemberString(log, "msg", ""));
      },
      error);
  // The list file is removed whether or not rclone succeeded.
  progress.breakLine();
  _Util::removeFile(copy.filesFrom);
  if (!ran) {
    *error = "step " + std::to_string(static_cast<int>(step.step)) + " (" +
             uploadStepTitle(step.step) + "): " + *error;
    return false;
  }
  // The counts are those of rclone's last statistics report.
  outcome->files = progress.sent();
  outcome->bytes = progress.bytes();
  outcome->wouldSend.assign(wouldSend.begin(), wouldSend.end());
  return true;
}

// All output is kept even when rclone fails. Each line starting with "name:" overwrites `type`
// with the text after its padding spaces: "mycdn:   s3" gives "s3". A found type counts as success
// even if rclone's exit was reported as failed, and the two error texts tell "no such remote"
// apart from "rclone could not be run".
bool configuredRemoteType(const std::string& rclone, const std::string& name, std::string* type,
                          std::string* error) {
  type->clear();
  std::string failure;
  std::vector<std::string> output;
  const bool ran = runProgramLines(
      {rclone, "listremotes", "--long"}, [&](const std::string& line) { output.push_back(line); },
      &failure);
  for (const std::string& line : output) {
    // "name:   type"
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    const size_t start = line.find_first_not_of(' ', name.size() + 1);
    if (start != std::string::npos) *type = line.substr(start);
  }
  if (!type->empty()) return true;
  *error = ran ? "rclone has no remote '" + name + "' ('rclone config' makes one)"
               : "cannot list rclone's remotes: " + failure;
  return false;
}

}  // namespace ZibRelease
