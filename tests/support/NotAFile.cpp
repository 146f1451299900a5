/*
 * Creates each kind of non-regular file at a path with plain POSIX calls and reports a refusal as
 * a failure of the running gtest test. Watchdog arms the process alarm for its lifetime.
 */
#include "NotAFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ZibTest {

std::vector<NotAFile> allNotAFiles() {
  return {NotAFile::FOLDER, NotAFile::LINK_TO_FOLDER, NotAFile::FIFO, NotAFile::DEVICE};
}

const char* toString(NotAFile kind) {
  switch (kind) {
    case NotAFile::FOLDER:
      return "folder";
    case NotAFile::LINK_TO_FOLDER:
      return "link to a folder";
    case NotAFile::FIFO:
      return "FIFO";
    case NotAFile::DEVICE:
      return "device";
  }
  return "";
}

void plantNotAFile(NotAFile kind, const std::string& path) {
  int result = 0;
  switch (kind) {
    case NotAFile::FOLDER:
      result = ::mkdir(path.c_str(), 0755);
      break;
    case NotAFile::LINK_TO_FOLDER:
      // The target folder is made first. The link is only tried when that worked, so errno in the
      // assertion belongs to the call that failed.
      result = ::mkdir((path + ".target").c_str(), 0755);
      if (result == 0) result = ::symlink((path + ".target").c_str(), path.c_str());
      break;
    case NotAFile::FIFO:
      result = ::mkfifo(path.c_str(), 0644);
      break;
    case NotAFile::DEVICE:
      // A symbolic link needs no special privilege, unlike creating a device node.
      result = ::symlink("/dev/zero", path.c_str());
      break;
  }
  // ASSERT_EQ in a void helper only returns from this function; a caller that must stop has to
  // check HasFatalFailure().
  ASSERT_EQ(0, result) << toString(kind) << " at " << path << ": " << std::strerror(errno);
}

// alarm() replaces any alarm already pending, so nested watchdogs do not add up, and the
// destructor cancels whichever is current.
Watchdog::Watchdog(unsigned seconds) { ::alarm(seconds); }

Watchdog::~Watchdog() { ::alarm(0); }

}  // namespace ZibTest
