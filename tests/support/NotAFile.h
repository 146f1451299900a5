#pragma once
// What a broken or hostile disk can hold where the launcher expects a small
// file, for the tables of the readers' tests.

#include <string>
#include <vector>

namespace ZibTest {

enum class NotAFile {
  FOLDER,          // an empty folder
  LINK_TO_FOLDER,  // a symbolic link to a folder
  FIFO,            // a named pipe nobody writes to
  DEVICE,          // a symbolic link to /dev/zero (endless bytes)
};

// Every kind, in the order above.
std::vector<NotAFile> allNotAFiles();
// "folder", "link to a folder", "FIFO", "device".
const char* toString(NotAFile kind);
// Puts `kind` at `path`, whose parent must exist and which must be free; a
// link's folder is made beside it as `path` + ".target". Fails the running
// test when the disk refuses.
void plantNotAFile(NotAFile kind, const std::string& path);

// Kills the test program with SIGALRM unless destroyed within `seconds`: a
// read that waits forever fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace ZibTest
