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

// Points HOME (and the XDG folders derived from it) at a temporary folder for
// its lifetime and restores the previous values afterwards.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::string& path() const { return _dir.path(); }

 private:
  ScopedTempDir _dir;
  struct Saved {
    std::string name;
    bool wasSet;
    std::string value;
  };
  Saved _saved[3];
};

// Helpers for fixtures.
void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);
bool pathExists(const std::string& path);
// Runs a shell command line built by the test itself; returns its exit status.
int runShell(const std::string& commandLine);

}  // namespace ZibTest
