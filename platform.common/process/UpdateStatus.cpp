/*
 * Turns the worker's stage reports and progress fractions into the single status line over the
 * splash. setStage stores the report, zeroes the fraction and restarts the TransferMeter with a
 * (now, 0) sample; setProgress clamps the fraction and feeds the bytes it stands for into the
 * meter; text() starts from stageTitle and adds a tail that depends on the stage. The meter keeps
 * a sliding window of (time, bytes) samples, from which speed and time left are derived, and
 * formatBytes and formatDuration keep the numbers short.
 */
#include "UpdateStatus.h"

#include <cmath>

#include "util/Util_String.h"

namespace Launcher {

namespace {

// samples older than this no longer count for the speed
constexpr double kSpeedWindowSeconds = 5.0;
// bytesPerSecond reports 0 while the samples span less than this, so two samples close together
// never yield a speed.
constexpr double kMinSpanSeconds = 1.0;

// `verb` carries its trailing space: "Downloading " + "game" + " 1.1" gives "Downloading game
// 1.1"; an empty version adds nothing.
std::string _withVersion(const char* verb, const StageReport& report) {
  std::string title = std::string(verb) + componentLabel(report.component);
  if (!report.version.empty()) title += " " + report.version;
  return title;
}

// "4.7/28.7 MB", or "512.0 KB/28.7 MB" when the units differ: short enough
// for the line over the splash.
std::string _doneOfTotal(uint64_t done, uint64_t total) {
  std::string first = formatBytes(done);
  const std::string second = formatBytes(total);
  // Example: 4,700,000 of 28,700,000 gives "4.7 MB" and "28.7 MB"; the " MB" tails match, so the
  // first is cut to "4.7". "512.0 KB" keeps its unit because " KB" differs from " MB".
  const size_t unit = second.rfind(' ');
  if (unit != std::string::npos && first.size() > unit &&
      first.compare(first.rfind(' '), std::string::npos, second, unit, std::string::npos) == 0)
    first.erase(first.rfind(' '));
  return first + "/" + second;
}

// "1 file, 512 B", "3 files, 4.1 MB"
std::string _repairSummary(uint64_t fileCount, uint64_t bytes) {
  return _Util::formatString("%llu %s, ", static_cast<unsigned long long>(fileCount),
                             fileCount == 1 ? "file" : "files") +
         formatBytes(bytes);
}

}  // namespace

// Any value other than the three components, UPDATE::NONE included, gets an empty label.
const char* componentLabel(UPDATE u) {
  switch (u) {
    case UPDATE::LAUNCHER:
      return "launcher";
    case UPDATE::APP_LOADER:
      return "game client";
    case UPDATE::APP_GAME:
      return "game";
    default:
      return "";
  }
}

// CHECKING and STARTING ignore component and version; the other titled stages append both through
// _withVersion.
std::string stageTitle(const StageReport& report) {
  switch (report.stage) {
    case UpdateStage::CHECKING:
      return "Checking for updates";
    case UpdateStage::DOWNLOADING:
      return _withVersion("Downloading ", report);
    case UpdateStage::INSTALLING:
      return _withVersion("Installing ", report);
    case UpdateStage::PATCHING:
      return _withVersion("Applying patch to ", report);
    case UpdateStage::STARTING:
      return "Starting the game";
    case UpdateStage::REPAIRING:
      return _withVersion("Repairing ", report);
    default:
      return "";
  }
}

// Builds a throwaway REPAIRING report so the wording comes from stageTitle and matches text().
std::string repairLine(UPDATE u, const std::string& version, uint64_t fileCount, uint64_t bytes) {
  StageReport report;
  report.stage = UpdateStage::REPAIRING;
  report.component = u;
  report.version = version;
  return stageTitle(report) + ": " + _repairSummary(fileCount, bytes);
}

// Decimal units, with KB and MB at one decimal and GB and TB at two. The 999.95 limit moves a
// value that would print as "1000.0" up one unit: 999,960 B is 999.96 KB, so it becomes "1.0 MB".
// Above TB the loop stops and the TB number simply grows.
std::string formatBytes(uint64_t bytes) {
  if (bytes < 1000) return _Util::formatString("%llu B", static_cast<unsigned long long>(bytes));
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  while (value >= 999.95 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  return _Util::formatString(unit >= 2 ? "%.2f %s" : "%.1f %s", value, units[unit]);
}

// Under a minute the seconds are exact; from 60 s on, minutes round up: 61 s gives "2 min", 3599 s
// gives 60 min and so "1 h 0 min", 3900 s gives "1 h 5 min".
std::string formatDuration(int64_t seconds) {
  if (seconds < 1) seconds = 1;
  if (seconds < 60) return _Util::formatString("%lld s", static_cast<long long>(seconds));
  const int64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return _Util::formatString("%lld min", static_cast<long long>(minutes));
  return _Util::formatString("%lld h %lld min", static_cast<long long>(minutes / 60),
                             static_cast<long long>(minutes % 60));
}

void TransferMeter::reset() { _samples.clear(); }

// A sample with fewer bytes or an earlier time than the last one discards the history, so the byte
// difference in bytesPerSecond never goes negative.
void TransferMeter::sample(double nowSeconds, uint64_t doneBytes) {
  if (!_samples.empty() &&
      (doneBytes < _samples.back().second || nowSeconds < _samples.back().first))
    _samples.clear();
  _samples.emplace_back(nowSeconds, doneBytes);
  // keep one sample older than the window, so the span covers all of it
  while (_samples.size() > 2 && nowSeconds - _samples[1].first >= kSpeedWindowSeconds)
    _samples.pop_front();
}

double TransferMeter::bytesPerSecond() const {
  if (_samples.size() < 2) return 0.0;
  const double span = _samples.back().first - _samples.front().first;
  if (span < kMinSpanSeconds) return 0.0;
  return static_cast<double>(_samples.back().second - _samples.front().second) / span;
}

// Example: 10 MB left at 4 MB/s is 2.5 s, rounded up to 3; a finished transfer gives 0, and an
// unknown speed or total gives -1.
int64_t TransferMeter::secondsLeft(uint64_t totalBytes) const {
  const double speed = bytesPerSecond();
  if (speed <= 0.0 || _samples.empty() || totalBytes == 0) return -1;
  const uint64_t done = _samples.back().second;
  if (done >= totalBytes) return 0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(totalBytes - done) / speed));
}

void UpdateStatus::setStage(const StageReport& report, double nowSeconds) {
  _stage = report;
  _fraction = 0.0;
  _meter.reset();
  // Seeding with 0 bytes lets the first progress sample already form a span.
  _meter.sample(nowSeconds, 0);
}

void UpdateStatus::setProgress(double fraction, double nowSeconds) {
  _fraction = fraction < 0.0 ? 0.0 : fraction > 1.0 ? 1.0 : fraction;
  _meter.sample(nowSeconds, doneBytes());
}

uint64_t UpdateStatus::doneBytes() const {
  // With an unknown total (0) this is always 0 whatever the fraction.
  return static_cast<uint64_t>(std::llround(_fraction * static_cast<double>(_stage.totalBytes)));
}

std::string UpdateStatus::text() const {
  std::string text = stageTitle(_stage);
  if (text.empty()) return text;
  switch (_stage.stage) {
    case UpdateStage::DOWNLOADING: {
      // With no known size only a percentage is shown, truncated: 0.999 reads "99%".
      if (_stage.totalBytes == 0) {
        text += _Util::formatString(": %d%%", static_cast<int>(_fraction * 100.0));
        break;
      }
      text += ": " + _doneOfTotal(doneBytes(), _stage.totalBytes);
      const double speed = _meter.bytesPerSecond();
      // Speed appears only once the meter spans a second; `left > 0` also hides both the -1 of an
      // unknown estimate and the 0 of a finished transfer.
      if (speed > 0.0) {
        text += ", " + formatBytes(static_cast<uint64_t>(speed)) + "/s";
        const int64_t left = _meter.secondsLeft(_stage.totalBytes);
        if (left > 0) text += ", " + formatDuration(left) + " left";
      }
      break;
    }
    case UpdateStage::PATCHING:
      text += _Util::formatString(": %d%%", static_cast<int>(_fraction * 100.0));
      break;
    // A repair's tail comes from the report's counts, not from the fraction.
    case UpdateStage::REPAIRING:
      text += ": " + _repairSummary(_stage.fileCount, _stage.totalBytes);
      break;
    // INSTALLING, CHECKING and STARTING show the title alone.
    default:
      break;
  }
  return text;
}

}  // namespace Launcher
