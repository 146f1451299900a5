#include "HeadlessFrontEnd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TestDirs.h"

namespace {

// Sends standard error to a file for the scope; text() reads what came.
class StderrCapture {
 public:
  StderrCapture() : _path(_dir.sub("stderr")) {
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    std::FILE* file = std::fopen(_path.c_str(), "w");
    ::dup2(::fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  ~StderrCapture() { _restore(); }
  std::string text() {
    _restore();
    return ZibTest::readText(_path);
  }

 private:
  void _restore() {
    if (_saved < 0) return;
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
    _saved = -1;
  }
  ZibTest::ScopedTempDir _dir;
  std::string _path;
  int _saved = -1;
};

std::string _bar(int percent) {
  const int filled = percent * 40 / 100;
  char line[80];
  std::snprintf(line, sizeof(line), "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                std::string(40 - filled, ' ').c_str(), percent);
  return line;
}

TEST(HeadlessFrontEnd, ProgressIsDrawnInWholePercentsOnOneLine) {
  LinuxHost::HeadlessFrontEnd frontEnd;
  StderrCapture capture;
  frontEnd.setProgress(-5.0);  // clamped to 0
  frontEnd.setProgress(0.4);   // still 0: not drawn again
  frontEnd.setProgress(50.7);
  frontEnd.setProgress(250.0);  // clamped to 100
  EXPECT_EQ(_bar(0) + _bar(50) + _bar(100), capture.text());
}

TEST(HeadlessFrontEnd, AMessageEndsTheProgressLineFirst) {
  LinuxHost::HeadlessFrontEnd frontEnd;
  StderrCapture capture;
  frontEnd.setProgress(25.0);
  frontEnd.showMessageBox("Error", "Fatal error FAIL_TO_DOWNLOAD\nPID: abc");
  frontEnd.showMessageBox("Notice", "second");
  EXPECT_EQ(_bar(25) + "\nError: Fatal error FAIL_TO_DOWNLOAD\nPID: abc\nNotice: second\n",
            capture.text());
}

}  // namespace
