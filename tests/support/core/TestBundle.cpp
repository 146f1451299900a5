#include "TestBundle.h"

#include "Config.h"
#include "PathResolver.h"

namespace ZibTest {

TestBundle::TestBundle(const std::string& launcherConfig) {
  _bundle = _home.path() + "Applications/ZIB.launcher.app/";
  writeText(macos() + ".keep", "");
  writeText(resources() + "launcher_config.json", launcherConfig);
  Launcher::PathResolver::_resetForTest(macos().c_str());
  Launcher::Config& config = Launcher::Config::getInstance();
  config.clear();
  _configResult = config.loadFile(Launcher::PathResolver::DefaultConfigPath());
}

TestBundle::~TestBundle() {
  Launcher::Config::getInstance().clear();
  Launcher::PathResolver::_resetForTest(nullptr);
}

}  // namespace ZibTest
