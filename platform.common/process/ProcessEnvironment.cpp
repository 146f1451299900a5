#include "ProcessEnvironment.h"

#include <utility>

#include "MainProcess.h"
#include "util/VolumeSpace.h"

namespace Launcher {

namespace {

// Asks `ask` of the current main process; `otherwise` without one.
template <typename Answer, typename Ask>
Answer _askCurrent(Ask ask, Answer otherwise) {
  MainProcess* main = MainProcess::getInstance();
  return main != nullptr ? ask(*main) : otherwise;
}

std::function<uint64_t(const std::string&)>& _freeSpaceProbe() {
  static std::function<uint64_t(const std::string&)> probe;
  return probe;
}

uint64_t _measureFreeBytes(const std::string& path) {
  return _freeSpaceProbe() ? _freeSpaceProbe()(path) : _Util::getDiskFreeSpace(path);
}

}  // namespace

void setDiskFreeSpaceProbe(std::function<uint64_t(const std::string& directory)> probe) {
  _freeSpaceProbe() = std::move(probe);
}

CUpdateEnvironment mainProcessEnvironment(MainProcess& main) {
  MainProcess* host = &main;
  CUpdateEnvironment env;
  env.withCancel(host, [host] { return host->isCanceled(); })
      .withProgress(
          [host](float progress) { host->onUpdateProgress(progress); },
          [host](UpdateStage stage, uint64_t totalBytes) { host->setStage(stage, totalBytes); },
          [host](UPDATE u, const std::string& version) { host->setUpdateTarget(u, version); })
      .withUpdatedMark([host](UPDATE u) { host->setUpdated(u); })
      .withFileErrorReport([host](const char* where, int64_t code, const char* description) {
        host->onFileError(where, code, description);
      })
      .withSplashRefresh([host] { host->RefreshSplashBackgroundImage(); })
      .withPrivilegeQuestion([host](UPDATE u) { return host->isPrivilegeRequired(u); })
      .withRecordCheck(
          [host](UPDATE u, CVersionInfo& record) { return host->isValidate(u, record); });
  return env;
}

const CUpdateEnvironment& currentProcessEnvironment() {
  static const CUpdateEnvironment env = [] {
    CUpdateEnvironment current;
    current
        .withCancel(
            nullptr,
            [] { return _askCurrent([](MainProcess& m) { return m.isCanceled(); }, false); })
        .withFreeBytes([](const std::string& path) { return _measureFreeBytes(path); })
        .withProgress(
            [](float progress) {
              (void)_askCurrent(
                  [progress](MainProcess& m) {
                    m.onUpdateProgress(progress);
                    return true;
                  },
                  false);
            },
            [](UpdateStage stage, uint64_t totalBytes) {
              (void)_askCurrent(
                  [&](MainProcess& m) {
                    m.setStage(stage, totalBytes);
                    return true;
                  },
                  false);
            })
        .withFileErrorReport([](const char* where, int64_t code, const char* description) {
          (void)_askCurrent(
              [&](MainProcess& m) {
                m.onFileError(where, code, description);
                return true;
              },
              false);
        });
    return current;
  }();
  return env;
}

}  // namespace Launcher
