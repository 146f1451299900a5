#pragma once
// A launcher installed under a temporary HOME for the tests of the core:
// HOME/Applications/ZIB.launcher.app/Contents/{MacOS,Resources}/, with the
// process-wide state reset around each test so that every test starts from a
// process that has asked nothing yet.

#include <gtest/gtest.h>

#include <string>

#include "Config.h"
#include "ProcessState.h"
#include "TestDirs.h"

namespace ZibTest {

class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = home.path() + "Applications/ZIB.launcher.app/";
    writeText(bundle + "Contents/MacOS/ZIB.launcher", "");
    writeText(bundle + "Contents/Info.plist", "");
    resetProcessState();
  }

  void TearDown() override { Launcher::resetProcessStateForTesting(); }

  // Forgets the process-wide state and points the launcher at `bundle`.
  void resetProcessState() {
    Launcher::resetProcessStateForTesting((bundle + "Contents/MacOS/").c_str());
  }

  // Loads the process-wide configuration from a "config" section holding
  // `members` (JSON object members, e.g. "\"brandId\": \"ab12\"").
  Launcher::RESULT_CODE loadConfig(const std::string& members) {
    return Launcher::Config::getInstance().loadJSON("{\"config\": {" + members + "}}");
  }

  std::string appData() const { return home.path() + ".local/share/"; }

  ScopedHome home;
  std::string bundle;
};

}  // namespace ZibTest
