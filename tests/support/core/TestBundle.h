#pragma once
// A launcher bundle of its own under a temporary HOME:
//   <tmp>/ZIB.launcher.app/Contents/{MacOS,Resources}/
// with the process-wide state reset, the launcher pointed at the bundle and
// the given launcher configuration loaded. Resets the state again, back to
// the executable's own location, when destroyed. Declare it before the test
// host and before anything a test sets up in the process-wide state.

#include <string>

#include "TestDirs.h"
#include "_base.h"

namespace ZibTest {

class TestBundle {
 public:
  static constexpr const char* kDefaultConfig =
      R"({"config":{"brandId":"ab12","clientId":"client1","pathId":"path1"}})";

  explicit TestBundle(const std::string& launcherConfig = kDefaultConfig);
  ~TestBundle();
  TestBundle(const TestBundle&) = delete;
  TestBundle& operator=(const TestBundle&) = delete;

  // <tmp>/ZIB.launcher.app/ (with trailing slash)
  const std::string& bundle() const { return _bundle; }
  std::string resources() const { return _bundle + "Contents/Resources/"; }
  std::string macos() const { return _bundle + "Contents/MacOS/"; }
  const std::string& home() const { return _home.path(); }
  // The result of loading the launcher configuration.
  Launcher::RESULT_CODE configResult() const { return _configResult; }

 private:
  ScopedHome _home;
  std::string _bundle;
  Launcher::RESULT_CODE _configResult;
};

}  // namespace ZibTest
