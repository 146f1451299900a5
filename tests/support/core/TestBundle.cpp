#include "TestBundle.h"

#include "Config.h"
#include "PathResolver.h"
#include "VersionInfo.h"

namespace ZibTest {

namespace {

// Version records are made once per process; every bundle starts without them.
void _forgetVersionRecords() {
  for (Launcher::UPDATE u :
       {Launcher::UPDATE::LAUNCHER, Launcher::UPDATE::APP_LOADER, Launcher::UPDATE::APP_GAME})
    Launcher::CVersionInfo::_getMAP().erase(u);
}

}  // namespace

TestBundle::TestBundle(const std::string& launcherConfig) {
  _forgetVersionRecords();
  _bundle = _home.path() + "Applications/ZIB.launcher.app/";
  writeText(macos() + ".keep", "");
  writeText(resources() + "launcher_config.json", launcherConfig);
  Launcher::PathResolver::_resetForTest(macos().c_str());
  Launcher::Config& config = Launcher::Config::getInstance();
  config.clear();
  _configResult = config.loadFile(Launcher::PathResolver::DefaultConfigPath());
}

TestBundle::~TestBundle() {
  _forgetVersionRecords();
  Launcher::Config::getInstance().clear();
  Launcher::PathResolver::_resetForTest(nullptr);
}

}  // namespace ZibTest
