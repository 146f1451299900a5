// zib-release: the publisher's tool. Makes the packages and manifests the
// launcher installs from, and the URL configuration that points it at them.
#include <stdio.h>

#include <string>
#include <vector>

#include "CdnLeftovers.h"
#include "CdnUpload.h"
#include "CommandLine.h"
#include "FileErrors.h"
#include "ReleaseCommands.h"
#include "SigningCommands.h"
#include "util/Util_File.h"

namespace {

using namespace ZibRelease;

// Exit status 1 is for a command that failed and 2 for a bad command line, while 0 means success.
constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;
// Upper bound passed to readFileWithLimit for the key file.
constexpr size_t kMaxKeyFile = 64 * 1024;

// The error and a hint at the help of `command` (empty: the tool's own),
// not the whole help: the cause stays in view.
int _usageError(const std::string& why, const char* command) {
  // With an empty `command` no space is added, giving "Try 'zib-release --help'". With "publish"
  // it gives "Try 'zib-release publish --help'".
  fprintf(stderr, "zib-release: %s\nTry 'zib-release %s%s--help' for usage.\n", why.c_str(),
          command, *command != '\0' ? " " : "");
  return kBadCommandLine;
}

int _failed(const std::string& why) {
  fprintf(stderr, "zib-release: error: %s\n", why.c_str());
  return kFailed;
}

int _publish(const std::vector<std::string>& args) {
  SPublishOptions options;
  bool help = false;
  std::string error;
  // A parse error exits with status 2. --help prints the command's help with status 0 before the
  // CDN folder is touched.
  if (!parsePublish(args, &options, &help, &error)) return _usageError(error, "publish");
  if (help) {
    printf("%s", kPublishHelp);
    return 0;
  }
  // The lock lives until _publish returns, so it is held for the whole of publish().
  CCdnWriteLock lock;
  if (!beginCdnWrite(options.cdnDir, true, &lock, &error) || !publish(options, &error))
    return _failed(error);
  return 0;
}

// The first line of the key file, without its line end.
bool _readKey(const std::string& path, std::string* key, std::string* error) {
  std::string text;
  if (!fileOk(_Util::readFileWithLimit(path, kMaxKeyFile, text), "cannot read", path, error))
    return false;
  *key = text.substr(0, text.find_first_of("\r\n"));
  // Both an empty file and a blank first line end up here.
  if (key->empty()) {
    *error = "'" + path + "' holds no key on its first line";
    return false;
  }
  return true;
}

int _urlConfig(const std::vector<std::string>& args) {
  SUrlConfigCommand command;
  bool help = false;
  std::string error;
  if (!parseUrlConfig(args, &command, &help, &error)) return _usageError(error, "url-config");
  if (help) {
    printf("%s", kUrlConfigHelp);
    return 0;
  }
  // The key file is read only when one is given; otherwise rumKey keeps its parsed value.
  if (!command.rumKeyFile.empty() && !_readKey(command.rumKeyFile, &command.config.rumKey, &error))
    return _failed(error);
  // The output path is checked before the document is built and written.
  if (!outputPathOk(command.out, &error) ||
      !fileOk(_Util::writeFileDurably(command.out, urlConfigJson(command.config)), "cannot write",
              command.out, &error))
    return _failed(error);
  printf("wrote %s: %zu API URL(s), %zu CDN URL(s), telemetry %s\n", command.out.c_str(),
         command.config.api.size(), command.config.cdn.size(),
         command.config.rumUrl.empty() ? "off" : "on");
  // The channel is reported only when it is not the default.
  if (command.config.channel != CdnLayout::kDefaultChannel)
    printf("  manifests of channel %s\n", command.config.channel.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return _usageError("no command given", "");
  const std::string command = args[0];
  // The command name is removed so each handler sees only its own arguments.
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    printf("%s", kUsage);
    return 0;
  }
  if (command == "--version") {
    printf("zib-release %s\n", ZIB_CI_BUILD_VERSION);
    return 0;
  }
  if (command == "publish") return _publish(args);
  if (command == "url-config") return _urlConfig(args);
  if (command == "release") return runRelease(args);
  if (command == "promote") return runPromote(args);
  if (command == "prune") return runPrune(args);
  if (command == "status") return runStatus(args);
  if (command == "keygen") return runKeygen(args);
  if (command == "keys") return runKeys(args);
  if (command == "verify") return runVerify(args);
  if (command == "upload") return runUpload(args);
  // An unknown command is a command-line error with exit status 2.
  return _usageError("unknown command '" + command + "'", "");
}
