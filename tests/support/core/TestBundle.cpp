#include "TestBundle.h"

#include "Config.h"
#include "PathResolver.h"
#include "ProcessState.h"

namespace ZibTest {

// _home is constructed first, as the first member. A .keep file creates Contents/MacOS/, and the
// state is reset to point there before the configuration is loaded from the default path. The load
// result is kept for configResult(), not asserted.
TestBundle::TestBundle(const std::string& launcherConfig) {
  _bundle = _home.path() + "Applications/ZIB.launcher.app/";
  writeText(macos() + ".keep", "");
  writeText(resources() + "launcher_config.json", launcherConfig);
  Launcher::resetProcessStateForTesting(macos().c_str());
  _configResult =
      Launcher::Config::getInstance().loadFile(Launcher::PathResolver::DefaultConfigPath());
}

TestBundle::~TestBundle() { Launcher::resetProcessStateForTesting(); }

}  // namespace ZibTest
