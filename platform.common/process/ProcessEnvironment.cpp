/*
 * Builds an update environment whose hooks all forward to one MainProcess, so the update steps
 * reach cancelling, progress, stages, update marks, file errors, the splash refresh and privilege
 * questions without knowing the host.
 */
#include "ProcessEnvironment.h"

#include "MainProcess.h"

namespace Launcher {

CUpdateEnvironment mainProcessEnvironment(MainProcess& main) {
  // Every hook captures this raw pointer, so main must outlive every copy of the returned
  // environment.
  MainProcess* host = &main;
  CUpdateEnvironment env;
  env.withCancel(host, [host] { return host->isCanceled(); })
      .withProgress([host](float progress) { host->onUpdateProgress(progress); },
                    [host](UpdateStage stage, uint64_t totalBytes, uint64_t fileCount) {
                      host->setStage(stage, totalBytes, fileCount);
                    },
                    [host](UPDATE u, const std::string& version, const std::string& notes) {
                      host->setUpdateTarget(u, version, notes);
                    })
      .withUpdatedMark([host](UPDATE u) { host->setUpdated(u); })
      .withFileErrorReport([host](const char* where, int64_t code, const char* description) {
        host->onFileError(where, code, description);
      })
      .withSplashRefresh([host] { host->RefreshSplashBackgroundImage(); })
      .withPrivilegeQuestion([host](UPDATE u) { return host->isPrivilegeRequired(u); });
  return env;
}

}  // namespace Launcher
