#pragma once
// Temporary folders and a temporary HOME for hermetic tests.

#include <string>

namespace ZibTest {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on
// destruction. path() ends with a slash.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return _path; }
  // path() + relative.
  std::string sub(const std::string& relative) const { return _path + relative; }

 private:
  std::string _path;
};

// Sets (or, for a null value, removes) an environment variable for its
// lifetime, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  bool _had = false;
  std::string _old;
};

// Points HOME (and the XDG folders derived from it) at a temporary folder for
// its lifetime and restores the previous values afterwards.
class ScopedHome {
 public:
  ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::string& path() const { return _dir.path(); }

 private:
  ScopedTempDir _dir;
  ScopedEnv _home{"HOME", _dir.path().c_str()};
  ScopedEnv _dataHome{"XDG_DATA_HOME", nullptr};
  ScopedEnv _stateHome{"XDG_STATE_HOME", nullptr};
  ScopedEnv _desktop{"XDG_DESKTOP_DIR", nullptr};
};

// Helpers for fixtures.
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
bool pathExists(const std::string& path);
// Runs a shell command line built by the test itself; returns its exit status.
int runShell(const std::string& commandLine);

}  // namespace ZibTest
