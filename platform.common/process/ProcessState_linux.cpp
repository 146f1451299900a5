#include <unistd.h>

namespace Launcher {
namespace _platform {

void enterRootFolder() { (void)::chdir("/"); }

}  // namespace _platform
}  // namespace Launcher
