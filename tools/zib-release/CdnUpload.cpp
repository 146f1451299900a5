/*
 * Carries out 'zib-release upload' from the argument vector to an exit status. It parses the
 * options and takes the CDN folder's write lock, or for a dry run only checks that nobody holds
 * it. It then has planUpload sort the folder's files into the three steps and say what becomes of
 * Cache-Control on the remote. Each step then runs through rclone in ascending step order, and the
 * first failure ends the command. Counts from each step are summed into the final line.
 */
#include "CdnUpload.h"

#include <stdio.h>

#include <map>

#include "CdnLeftovers.h"
#include "CdnUploadPlan.h"
#include "CdnUploadRclone.h"
#include "CommandLine.h"
#include "Progress.h"

namespace ZibRelease {

// Printed unchanged when any argument is --help or -h, before the other arguments are parsed.
const char* const kUploadHelp =
    "usage: zib-release upload --cdn CDN_DIR --to REMOTE [--bwlimit RATE] [--dry-run]\n"
    "\n"
    "Copies CDN_DIR to REMOTE through rclone (https://rclone.org), sending only the\n"
    "files that are missing there or differ (size, modification time or hash), in\n"
    "three steps, each started when the one before it has finished:\n"
    "  1  the version folders: packages, incremental items, indexes\n"
    "  2  the signatures (*.sig)\n"
    "  3  the manifests, and any other file outside the version folders\n"
    "so a launcher reading REMOTE meanwhile never gets a manifest naming a file that\n"
    "is not there yet. Nothing on REMOTE is deleted ('zib-release prune' cleans the\n"
    "CDN folder; remove what it removed from REMOTE yourself, never a file a manifest\n"
    "names). Hidden names (a leading '.') are never uploaded. A folder whose manifest\n"
    "names a missing file is refused before anything is sent.\n"
    "\n"
    "Files are uploaded with Cache-Control \"public, max-age=31536000, immutable\"\n"
    "(version folders) or \"no-cache\" (manifests, signatures) where the backend keeps\n"
    "headers (S3, Google Cloud Storage, Azure Blob, Swift); the output says when it\n"
    "does not (a local folder, SFTP: set them in the web server that serves it).\n"
    "\n"
    "  --cdn CDN_DIR    the CDN folder of 'publish' and 'release'\n"
    "  --to REMOTE      any rclone remote: 'name:path' of 'rclone config', a\n"
    "                   connection string such as ':webdav,url=https://host/dav:',\n"
    "                   or a local folder\n"
    "  --bwlimit RATE   rclone's bandwidth limit, such as 10M (bytes per second)\n"
    "  --dry-run        list the files each step would upload; nothing is sent\n"
    "\n"
    "Progress (bytes and files sent) goes to standard output: redrawn in place on a\n"
    "terminal, otherwise a line at least every 10 seconds\n"
    "(ZIB_RELEASE_PROGRESS_INTERVAL=SECONDS). rclone is taken from PATH; its own\n"
    "configuration (RCLONE_CONFIG, RCLONE_* variables) applies.\n";

namespace {

// Exit statuses: 0 is success, kFailed is returned after the command line was accepted, and
// kBadCommandLine is returned only by _usage.
constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;

// The parsed options. An option that was not given stays an empty string, and an empty bwlimit
// means no limit.
struct SUploadCommand {
  std::string cdnDir, remote, bwlimit;
  bool dryRun = false;
};

int _usage(const std::string& why) {
  fprintf(stderr, "zib-release: %s\nTry 'zib-release upload --help' for usage.\n", why.c_str());
  return kBadCommandLine;
}

int _failed(const std::string& why) {
  fprintf(stderr, "zib-release: error: %s\n", why.c_str());
  return kFailed;
}

// Options that are absent come out of the map as empty strings through operator[], which is why
// the required ones are tested for emptiness. A rate starting with '-' (for example "--bwlimit
// -5") is refused, so rclone never gets it. The result is judged by error->empty(), so `error`
// must be empty on entry, as it is in runUpload.
bool _parse(const std::vector<std::string>& args, SUploadCommand* out, std::string* error) {
  std::map<std::string, std::string> options;
  if (!parseOptions(args, {"--cdn", "--to", "--bwlimit"}, {"--dry-run"}, &options, nullptr, error))
    return false;
  out->cdnDir = options["--cdn"];
  out->remote = options["--to"];
  out->bwlimit = options["--bwlimit"];
  out->dryRun = options.count("--dry-run") != 0;
  if (out->cdnDir.empty())
    *error = "--cdn is required";
  else if (out->remote.empty())
    *error = "--to is required";
  else if (!out->bwlimit.empty() && out->bwlimit[0] == '-')
    *error = "--bwlimit '" + out->bwlimit + "' is not a rate";
  return error->empty();
}

// Scans every argument, so a --help anywhere wins even over options that would not parse.
bool _wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// One line on what becomes of the Cache-Control headers on this remote.
bool _describeHeaders(const std::string& rclone, const std::string& remote, std::string* error) {
  // A path gives "local" and a connection string such as ":s3,...:" gives "s3". A configured
  // remote such as "mycdn:bucket" gives "", and its type is then looked up with 'rclone
  // listremotes', which fails the command if rclone has no such remote.
  std::string type = remoteBackendType(remote);
  if (type.empty() && !configuredRemoteType(rclone, configuredRemoteName(remote), &type, error))
    return false;
  switch (headerSupportOf(type)) {
    case EHeaderSupport::Stored:
      printf("headers: Cache-Control set on every file (%s backend)\n", type.c_str());
      break;
    case EHeaderSupport::Sent:
      printf(
          "headers: Cache-Control sent with every upload; the %s backend keeps it only if its "
          "server stores headers (rclone serve webdav does not): otherwise set them in the web "
          "server\n",
          type.c_str());
      break;
    case EHeaderSupport::Ignored:
      printf(
          "headers: the %s backend ignores them: set Cache-Control in the web server that "
          "serves it (version folders: public, max-age=31536000, immutable; manifests and "
          "signatures: no-cache)\n",
          type.c_str());
      break;
  }
  return true;
}

}  // namespace

int runUpload(const std::vector<std::string>& args) {
  // The comma expression prints the help and returns 0.
  if (_wantsHelp(args)) return printf("%s", kUploadHelp), 0;
  SUploadCommand command;
  std::string error;
  if (!_parse(args, &command, &error)) return _usage(error);
  // a publish running meanwhile could change a manifest between the steps
  CCdnWriteLock lock;
  // A dry run only asks whether another zib-release is writing and takes no lock. A real upload
  // holds `lock` until runUpload returns, across all three steps, so the manifests cannot change
  // between the steps.
  if (command.dryRun ? cdnBeingWritten(command.cdnDir)
                     : !beginCdnWrite(command.cdnDir, false, &lock, &error))
    return _failed(command.dryRun ? "a zib-release is writing '" + command.cdnDir +
                                        "' now; try again when it has finished"
                                  : error);
  std::vector<SUploadStep> steps;
  // Refuses an incomplete folder here, before anything is sent.
  if (!planUpload(command.cdnDir, &steps, &error)) return _failed(error);
  SRcloneCopy copy;
  copy.cdnDir = command.cdnDir;
  copy.remote = command.remote;
  copy.bwlimit = command.bwlimit;
  copy.dryRun = command.dryRun;
  // Done before the first step, so an unknown configured remote fails while nothing has been sent
  // yet.
  if (!_describeHeaders(copy.rclone, copy.remote, &error)) return _failed(error);
  uint64_t files = 0, bytes = 0;
  // planUpload returns the steps in ascending order: packages, then signatures, then manifests.
  // Returning on a failed step keeps the later steps from starting.
  for (const SUploadStep& step : steps) {
    const int number = static_cast<int>(step.step);
    printf("step %d of 3: %s, %zu file(s) to compare\n", number, uploadStepTitle(step.step),
           step.files.size());
    fflush(stdout);
    SStepOutcome outcome;
    // When step 1 or 2 fails, no manifest has been touched. When step 3 fails, manifests already
    // sent name only files that steps 1 and 2 delivered.
    if (!runUploadStep(copy, step, &outcome, &error))
      return _failed(error + (step.step == EUploadStep::Manifests
                                  ? "; a manifest already uploaded names only files that are "
                                    "there; upload again"
                                  : "; no manifest on the remote was changed; upload again"));
    for (const std::string& file : outcome.wouldSend) printf("  would upload %s\n", file.c_str());
    printf("step %d: %s %llu file(s), %s\n", number, command.dryRun ? "would upload" : "uploaded",
           static_cast<unsigned long long>(outcome.files), formatBytes(outcome.bytes).c_str());
    fflush(stdout);
    files += outcome.files;
    bytes += outcome.bytes;
  }
  // The zero case is checked first, so a dry run with nothing to send also prints this line.
  if (files == 0)
    printf("nothing to upload: %s holds every file of %s\n", command.remote.c_str(),
           command.cdnDir.c_str());
  else if (command.dryRun)
    printf("dry run: %llu file(s), %s would be uploaded; nothing was sent\n",
           static_cast<unsigned long long>(files), formatBytes(bytes).c_str());
  else
    printf("uploaded %llu file(s), %s to %s\n", static_cast<unsigned long long>(files),
           formatBytes(bytes).c_str(), command.remote.c_str());
  return 0;
}

}  // namespace ZibRelease
