#pragma once
// Keeps the game client's loose files fresh in the persist storage folder: the
// images named by the URL configuration ("in_game_resource"."images") and the
// routes document of the API service. Runs once per launcher start on the
// update worker thread, in the update's environment. Never fails the pass:
// whatever cannot be fetched stays as it was on disk.

#include <cstdint>
#include <string>

#include "UpdateEnvironment.h"

namespace Launcher {

class TarnResourceDownloader {
 public:
  // download_tarn_resources, then download_routes_json.
  static void run(const CUpdateEnvironment& env);
  // Brings every image of URLConfig::InGameResources() up to date, in
  // ascending name order, and asks the host (through `env`) to reload the
  // splash background after "Launcher_bg.bmp" was brought up to date (also
  // when the server confirmed the stored copy). Names that are not a plain
  // file name are skipped.
  static void download_tarn_resources(const CUpdateEnvironment& env);
  // Fetches the routes document from the API service (5 seconds per attempt,
  // at most DownloadUtil::kMaxTextBytes) and stores the body unchanged as routes.json; on failure
  // an earlier routes.json stays.
  static void download_routes_json(const CUpdateEnvironment& env);

  // The splash background image the host window shows.
  static constexpr const char* kSplashImageName = "Launcher_bg.bmp";
  // Local name of the routes document.
  static constexpr const char* kRoutesFileName = "routes.json";
  // Seconds allowed for one routes download attempt.
  static constexpr int64_t kRoutesTimeoutSeconds = 5;
};

}  // namespace Launcher
