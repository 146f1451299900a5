#pragma once
// What the player reads while the launcher works: the stage of the pass
// ("Downloading game 1.1"), bytes done of total, speed and time left. The
// worker reports stages (StageReport) and progress fractions; a front end
// feeds both into one UpdateStatus on its own thread and shows text().
// Pure logic: times are given by the caller, nothing here reads a clock.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "_base.h"

namespace Launcher {

enum class UpdateStage : int32_t {
  NONE = 0,
  CHECKING,     // URL configuration, manifests, in-game resources
  DOWNLOADING,  // an item of a component is being downloaded
  INSTALLING,   // a ZIP package is being unpacked
  PATCHING,     // a binary patch is being applied
  STARTING,     // the pass succeeded; the game is about to start
  REPAIRING,    // damaged or missing files of the installed version are fetched
};

struct StageReport {
  UpdateStage stage = UpdateStage::NONE;
  UPDATE component = UPDATE::NONE;
  // the version being installed, empty when not known
  std::string version;
  // size of the item in bytes, 0 when unknown; of a repair, the bytes it fetches
  uint64_t totalBytes = 0;
  // the files a repair puts back; 0 for every other stage
  uint64_t fileCount = 0;
  // the release notes of that version, fit to show as they are
  // (CUpdateINFO::displayableNotes); empty when there are none
  std::string notes;
};

// "launcher", "game client", "game"; empty for UPDATE::NONE.
const char* componentLabel(UPDATE u);
// "Checking for updates", "Downloading game 1.1", "Installing game client 2.0",
// "Applying patch to game 1.1", "Starting the game", "Repairing game 1.2";
// empty for NONE.
std::string stageTitle(const StageReport& report);
// "Repairing game 1.2: 3 files, 4.1 MB": what a repair fetches, the one
// wording of it for the status line and the command line.
std::string repairLine(UPDATE u, const std::string& version, uint64_t fileCount, uint64_t bytes);

// "0 B", "999 B", "1.5 KB", "12.3 MB", "1.20 GB" (decimal units).
std::string formatBytes(uint64_t bytes);
// "45 s", "3 min", "1 h 5 min"; rounded up, so a wait never reads "0 s".
std::string formatDuration(int64_t seconds);

// Bytes per second and time left from (time, bytes done) samples of the last
// few seconds. A sample below the previous one starts the measure afresh.
class TransferMeter {
 public:
  void reset();
  void sample(double nowSeconds, uint64_t doneBytes);
  // 0 until samples span at least one second.
  double bytesPerSecond() const;
  // Seconds until `totalBytes` at the current speed; -1 when unknown.
  int64_t secondsLeft(uint64_t totalBytes) const;

 private:
  std::deque<std::pair<double, uint64_t>> _samples;
};

class UpdateStatus {
 public:
  // A new stage: progress and measure start from zero.
  void setStage(const StageReport& report, double nowSeconds);
  // Progress 0..1 of the current stage's item.
  void setProgress(double fraction, double nowSeconds);

  const StageReport& stage() const { return _stage; }
  double fraction() const { return _fraction; }
  uint64_t doneBytes() const;
  // The one status line, e.g. "Downloading game 1.1: 12.3/500.0 MB,
  // 4.1 MB/s, 2 min left", "Applying patch to game 1.1: 40%"; an install
  // reports progress per file, so its line is the stage alone; a repair's
  // names what it fetches (repairLine), its progress is the bar's alone.
  // Empty before the first stage.
  std::string text() const;

 private:
  StageReport _stage;
  double _fraction = 0.0;
  TransferMeter _meter;
};

}  // namespace Launcher
