/*
 * Temporary folders, scoped environment variables and small file helpers for fixtures.
 * ScopedTempDir makes a unique folder with mkdtemp and removes it recursively on destruction.
 * ScopedEnv saves a variable's previous value and restores it in its destructor.
 */
#include "TestDirs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ZibTest {

namespace fs = std::filesystem;

ScopedTempDir::ScopedTempDir() {
  const char* base = ::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset. mkdtemp replaces the XXXXXX in place, which is why it
  // writes into the string's own buffer.
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/zibtest.XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = pattern + "/";
}

// Every folder, but no link to one, is made writable again first, so remove_all can delete what a
// test left read-only. The error_code overloads keep the destructor from throwing.
ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // make read-only folders of a test removable again
  for (auto it = fs::recursive_directory_iterator(_path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(_path.c_str(), 0755);
  fs::remove_all(_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : _name(name) {
  // The old value is copied before setenv, because setenv may invalidate the pointer getenv
  // returned.
  const char* old = ::getenv(name);
  _had = old != nullptr;
  if (_had) _old = old;
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (_had)
    ::setenv(_name.c_str(), _old.c_str(), 1);
  else
    ::unsetenv(_name.c_str());
}

ScopedHome::ScopedHome() = default;

void writeText(const std::string& path, const std::string& text) {
  // Missing parent folders are created, and an existing file is truncated.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int runShell(const std::string& commandLine) {
  // Returns -1 when the shell did not exit normally, for example when it was killed by a signal.
  const int status = std::system(commandLine.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ZibTest
