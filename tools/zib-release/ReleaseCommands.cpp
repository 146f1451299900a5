/*
 * Command handlers for release, promote, prune and status. Each prints its help on --help or -h,
 * parses its arguments with parseOptions, and returns 0 on success, 1 on a failure or 2 on a bad
 * command line. The commands that write the CDN folder (release, promote and a prune that is not a
 * dry run) take a write lock through beginCdnWrite before changing anything. release reads a
 * description, checks that every signed manifest has a serial left, places every version folder
 * and only then writes the manifests. A release dry run checks the new folders and prints the plan
 * instead of writing.
 */
#include "ReleaseCommands.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <set>

#include "CdnInventory.h"
#include "CdnLeftovers.h"
#include "CommandLine.h"
#include "ManifestSigning.h"
#include "Packages.h"
#include "Progress.h"
#include "Promote.h"
#include "Prune.h"
#include "Publisher.h"
#include "ReleaseFile.h"
#include "ReleaseKeyFiles.h"
#include "Status.h"
#include "VersionFolder.h"
#include "VersionOrder.h"
#include "util/Util_File.h"

namespace ZibRelease {

// Printed to standard output on --help, and to standard error after a command-line error (by
// _usage).
const char* const kReleaseHelp =
    "usage: zib-release release RELEASE.json [--dry-run]\n"
    "\n"
    "Publishes every component RELEASE.json lists. First the version folders of all\n"
    "of them are built and moved into place (a version published before is taken as\n"
    "it is, not rebuilt), then the manifests are written, each atomically and its\n"
    "signature first: a launcher reading the CDN meanwhile sees the old or the new\n"
    "release of a component, never a manifest naming a missing file. When a step\n"
    "fails no manifest was changed; run it again once the fault is fixed (folders\n"
    "already placed are reused, and what a stopped run left is removed first). A\n"
    "second zib-release writing the same CDN folder waits until this one ends.\n"
    "\n"
    "RELEASE.json (paths relative to its folder):\n"
    "  {\n"
    "    \"cdn\": \"cdn\",\n"
    "    \"channel\": \"live\",                 default channel (optional)\n"
    "    \"key\": \"release.key\",             sign (optional)\n"
    "    \"expires_days\": 90,                (optional)\n"
    "    \"components\": [\n"
    "      {\"component\": \"launcher\", \"version\": \"0.1.0.2\", \"dir\": "
    "\"ZIB.launcher.app\"},\n"
    "      {\"component\": \"app_loader\", \"version\": \"1.1\", \"dir\": \"Korrin.app\",\n"
    "       \"from\": {\"1.0\": \"Korrin-1.0.app\"}},\n"
    "      {\"component\": \"app_game\", \"version\": \"1.2\", \"dir\": \"game-1.2\",\n"
    "       \"from\": \"all published\", \"channel\": \"beta\"}\n"
    "    ]\n"
    "  }\n"
    "Per component also \"incremental\": \"patch\"|\"zip\" and \"force_incremental\": true.\n"
    "\"from\": \"all published\" builds an item from each of the newest \"max_incremental\"\n"
    "(1..1000, default 5; also a top-level default) older versions published in the\n"
    "CDN folder (from its full package); players of older versions get the full\n"
    "package. Items larger than 90% of the full package are left out unless\n"
    "\"force_incremental\" is true. \"notes\": the release notes of the component's\n"
    "manifest, as text or {\"file\": \"notes.md\"} (at most 16384 bytes of UTF-8, no\n"
    "control characters but tab and line ends); launchers show them while they\n"
    "download that version.\n"
    "\n"
    "  --dry-run   print what would be written, with the sizes known beforehand\n";

const char* const kPromoteHelp =
    "usage: zib-release promote --cdn CDN_DIR --component NAME --version V --channel NAME\n"
    "                           [--key KEY_FILE [--serial N] [--expires-days N]]\n"
    "\n"
    "Points a channel at version V, already published in CDN_DIR, without repacking:\n"
    "  promotion  zib-release promote ... --version 1.2 --channel live (1.2 was on beta)\n"
    "  rollback   zib-release promote ... --version 1.1 --channel live (1.2 was bad)\n"
    "The manifest offers V's full package and its items from older versions; players\n"
    "ahead of V get the full package (a newer version is never patched backwards),\n"
    "players at V do nothing. Signed manifests get the next serial of the component\n"
    "(higher than every channel's), so launchers that accepted the bad release take\n"
    "the rollback. A signed channel needs --key.\n";

const char* const kPruneHelp =
    "usage: zib-release prune --cdn CDN_DIR --keep N [--dry-run]\n"
    "\n"
    "Removes the version folders of each component that no channel's manifest names\n"
    "and that are not among its newest N versions; never a folder a manifest names.\n"
    "Prints each folder removed with its bytes, and the total freed. Like every\n"
    "command that writes the CDN folder it first removes what a stopped zib-release\n"
    "left there (hidden scratch folders, manifest temporaries).\n";

// The exit status it describes comes from runStatus, which fails when printStatus or
// printStatusJson reports any expiring manifest.
const char* const kStatusHelp =
    "usage: zib-release status --cdn CDN_DIR [--json]\n"
    "\n"
    "Per component and channel: the version served, serial and expiry, the full\n"
    "package and incremental items with their sizes; then warnings: an expiry within\n"
    "14 days, a manifest naming a missing file, a version folder no manifest names,\n"
    "a hidden scratch folder or manifest temporary of a zib-release (its path and size:\n"
    "left by a stopped run, or the work of one running now). Exit status 1 when a\n"
    "signed manifest expires within 14 days or has expired (each is named with its\n"
    "expiry on standard error).\n"
    "\n"
    "  --json   the same facts as one JSON document on standard output, for CI:\n"
    "           {\"cdn\", \"time\", \"components\": [{\"component\", \"channels\": [{\"channel\",\n"
    "           \"manifest\", \"problem\" | \"version\", \"signed\", \"serial\", \"expires\",\n"
    "           \"items\": [{\"from\", \"file\", \"size\", \"present\", \"size_matches\"}]}],\n"
    "           \"version_folders\", \"unnamed_version_folders\": [{\"version\", \"bytes\"}]}],\n"
    "           \"leftovers\": [{\"path\", \"bytes\"}], \"writer_running\", \"warnings\": [...],\n"
    "           \"expiring\": [...]}\n";

namespace {

// Exit statuses: 1 for a command that ran and failed, 2 for arguments it could not accept; success
// is 0.
constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;

// Prints the reason, a blank line and the command's full help to standard error, and returns the
// bad-command-line status so callers can return its result directly.
int _usage(const std::string& why, const char* help) {
  fprintf(stderr, "zib-release: %s\n\n%s", why.c_str(), help);
  return kBadCommandLine;
}

// A failure that is not about the arguments: only the reason is printed, with no help text, and
// the exit status is 1.
int _failed(const std::string& why) {
  fprintf(stderr, "zib-release: error: %s\n", why.c_str());
  return kFailed;
}

// Checked before parsing, so --help or -h anywhere in the arguments wins, even among arguments
// parseOptions would refuse.
bool _wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// --- release ---------------------------------------------------------------------

// Whether `o.version` already has its version folder with a full package (a
// release then takes it as it is).
bool _isPublished(const SPublishOptions& o) {
  SManifest existing;
  std::string ignored;
  // The folder must exist and manifestOfVersionFolder must succeed on it. When it fails, the
  // version counts as unpublished and its error is dropped.
  return _Util::existsEntry(CdnLayout::versionFolder(o.cdnDir, o.component, o.version)) &&
         manifestOfVersionFolder(o.cdnDir, o.component, o.version, false, &existing, &ignored);
}

// Prints what a release would do for one component, without writing. A folder published before
// shows the sizes from its existing manifest; a new one shows its input size and the item names it
// would get. `serial` is printed only when signing.
void _printPlan(const SPublishOptions& o, bool signing, int64_t serial) {
  const char* name = CdnLayout::componentName(o.component);
  const std::string versionDir = CdnLayout::versionFolder(o.cdnDir, o.component, o.version);
  printf("would publish %s %s to channel %s\n", name, o.version.c_str(), o.channel.c_str());
  SManifest existing;
  std::string ignored;
  // The same test as _isPublished, repeated here because `existing` supplies the sizes printed
  // below.
  if (_Util::existsEntry(versionDir) &&
      manifestOfVersionFolder(o.cdnDir, o.component, o.version, false, &existing, &ignored)) {
    printf("  folder        %s (published before, not rebuilt)\n", versionDir.c_str());
    printf("  full package  %s, %llu bytes\n", existing.full.file.c_str(),
           static_cast<unsigned long long>(existing.full.size));
    for (const auto& [from, item] : existing.from)
      printf("  from %-8s  %s, %llu bytes\n", from.c_str(), item.file.c_str(),
             static_cast<unsigned long long>(item.size));
  } else {
    // Before packing, only the input is known, so the full-package line shows the bytes of the new
    // folder, not those of the package.
    const uint64_t input = _Util::treeBytes(o.newDir);
    printf("  folder        %s (new)\n", versionDir.c_str());
    printf("  full package  %s, packed from %s (%llu bytes) in %s\n",
           CdnLayout::fullPackageName(o.component, o.version).c_str(), formatBytes(input).c_str(),
           static_cast<unsigned long long>(input), o.newDir.c_str());
    // A copy, so the versions chosen from the published ones can be appended after the --from ones
    // for printing while the options stay as they are.
    std::vector<std::pair<std::string, std::string>> from = o.from;
    SPublishedChoice published;
    // When chooseFromPublished fails, its error is dropped and the plan shows only the --from
    // items.
    if (o.fromAllPublished && chooseFromPublished(o.cdnDir, o.component, o.version,
                                                  o.maxIncremental, &published, &ignored))
      for (const std::string& v : published.items)
        from.emplace_back(v, "its published full package");
    // The type goes into the item's file name through incrementalName: "zip" for zip items, "rtp"
    // for patches.
    const char* type = o.incremental == EIncremental::Zip ? "zip" : "rtp";
    for (const auto& [v, dir] : from)
      printf("  from %-8s  %s, built from %s\n", v.c_str(),
             CdnLayout::incrementalName(o.component, v, o.version, type).c_str(), dir.c_str());
    // Published versions older than the newest maxIncremental get no item, and fullOnlyLine prints
    // a line for each of them.
    for (const std::string& v : published.fullOnly)
      printf("  %s\n", fullOnlyLine(v, o.maxIncremental).c_str());
  }
  if (!o.notes.empty()) printf("  notes         %zu bytes\n", o.notes.size());
  // The temporary string built in the ternary lives until printf returns, so its c_str() is valid
  // for the call.
  printf("  manifest      %s%s\n",
         CdnLayout::manifestFile(o.cdnDir, o.component, o.channel).c_str(),
         signing ? (", signed, serial " + std::to_string(serial)).c_str() : ", unsigned");
}

}  // namespace

int runRelease(const std::vector<std::string>& args) {
  // The comma operator prints the help and then yields 0 as the exit status.
  if (_wantsHelp(args)) return printf("%s", kReleaseHelp), 0;
  std::map<std::string, std::string> options;
  std::vector<std::string> files;
  std::string error;
  if (!parseOptions(args, {}, {"--dry-run"}, &options, &files, &error))
    return _usage(error, kReleaseHelp);
  // Exactly one positional argument, the release description, is accepted; --dry-run is the only
  // flag.
  if (files.size() != 1) return _usage("give one release description (RELEASE.json)", kReleaseHelp);
  const bool dryRun = options.count("--dry-run") != 0;
  SReleaseFile release;
  if (!readReleaseFile(files[0], &release, &error)) return _failed(error);
  const bool signing = !release.keyFile.empty();
  // The key stays default-constructed when not signing, and it is then never passed on (nullptr is
  // passed instead).
  _Util::CEd25519PrivateKey key;
  if (signing && !readPrivateKeyFile(release.keyFile, &key, &error)) return _failed(error);
  // every component lies in the description's one CDN folder; a dry run writes nothing
  CCdnWriteLock lock;
  // Only the first component's cdnDir is locked. `lock` stays alive until runRelease returns, so
  // it covers both phases below.
  if (!dryRun && !beginCdnWrite(release.components[0].cdnDir, true, &lock, &error))
    return _failed(error);
  // the serial each signed manifest gets, in the order they are written: a
  // release with no serial left for one of them fails before anything is built
  const size_t count = release.components.size();
  // Each entry stays -1 when not signing. These serials are used only to fail early and for the
  // dry-run printout; publishManifest works out each serial again when it writes.
  std::vector<int64_t> serials(count, -1);
  std::map<EComponent, int64_t> highest;  // per component, with the manifests before it
  for (size_t i = 0; i < count; ++i) {
    const SPublishOptions& o = release.components[i];
    // Each component's highest published serial is read once, even for an unsigned release, and a
    // failure to read it still stops the release.
    if (highest.count(o.component) == 0 &&
        !highestSerial(o.cdnDir, o.component, &highest[o.component], &error))
      return _failed(error);
    if (!signing) continue;
    if (!nextSerial(highest[o.component], o.serial, o.force, &serials[i], &error))
      return _failed(error + " (nothing was written)");
    // Raising the running maximum gives two entries of the same component (for example, two
    // channels) consecutive serials: with a published highest of 7 and no explicit serial, the
    // first gets 8 and the second 9.
    highest[o.component] = serials[i];
  }
  if (dryRun) {
    // what the release would refuse after packing for a while, the dry run
    // refuses now: a folder breaking its component's rules (a launcher whose
    // version record names another version)
    for (const SPublishOptions& o : release.components)
      if (!_isPublished(o) && !checkVersionFolder(o, &error)) return _failed(error + " (dry run)");
    // Printing starts only after every check has passed, so a failing check prints no partial
    // plan.
    for (size_t i = 0; i < count; ++i) _printPlan(release.components[i], signing, serials[i]);
    printf("dry run: nothing was written\n");
    return 0;
  }

  // Phase one places every version folder while no manifest changes yet. The steps are numbered
  // out of 2 * count, counting packages and manifests alike.
  std::vector<SPlacedVersion> placed(count);
  for (size_t i = 0; i < count; ++i) {
    const SPublishOptions& o = release.components[i];
    fprintf(stderr, "step %zu/%zu: packages of %s %s\n", i + 1, 2 * count,
            CdnLayout::componentName(o.component), o.version.c_str());
    // A failure here leaves every manifest as it was. Folders placed before it stay in place, and
    // on a rerun _isPublished-style reuse takes them as they are.
    if (!publishPackages(o, signing ? &key : nullptr, &placed[i], &error))
      return _failed(error + " (no manifest was changed)");
  }
  // Phase two writes the manifests in description order, each for the folder placed in phase one
  // at the same index.
  for (size_t i = 0; i < count; ++i) {
    const SPublishOptions& o = release.components[i];
    fprintf(stderr, "step %zu/%zu: manifest of %s, channel %s\n", count + i + 1, 2 * count,
            CdnLayout::componentName(o.component), o.channel.c_str());
    SManifest written;
    if (!publishManifest(o, signing ? &key : nullptr, placed[i], &written, &error))
      return _failed(error + " (the manifests before it were written; run the release again)");
    // `reused` lets the report tell a folder that was left untouched from one just built.
    printPublished(o, written, placed[i].reused);
  }
  printf("released %zu component(s)\n", count);
  return 0;
}

int runPromote(const std::vector<std::string>& args) {
  if (_wantsHelp(args)) return printf("%s", kPromoteHelp), 0;
  std::map<std::string, std::string> options;
  std::string error;
  if (!parseOptions(
          args,
          {"--cdn", "--component", "--version", "--channel", "--key", "--serial", "--expires-days"},
          {}, &options, nullptr, &error))
    return _usage(error, kPromoteHelp);
  // All four required options are checked before any of them is interpreted, and the first missing
  // one is reported.
  for (const char* required : {"--cdn", "--component", "--version", "--channel"})
    if (options.count(required) == 0)
      return _usage(std::string(required) + " is required", kPromoteHelp);
  SPromoteOptions o;
  o.cdnDir = options["--cdn"];
  o.version = options["--version"];
  if (!CdnLayout::parseComponent(options["--component"], &o.component))
    return _usage("--component must be launcher, app_loader or app_game", kPromoteHelp);
  if (!CdnLayout::isValidVersion(o.version))
    return _usage("--version '" + o.version + "' is not a valid version", kPromoteHelp);
  if (!parseChannel(options["--channel"], &o.channel, &error)) return _usage(error, kPromoteHelp);
  if (options.count("--key")) o.keyFile = options["--key"];
  long number = 0;
  if (options.count("--serial")) {
    // The serial is limited to 0..2000000000, which fits the int64 field.
    if (!parseNumber("--serial", options["--serial"], 0, 2000000000, &number, &error))
      return _usage(error, kPromoteHelp);
    o.serial = number;
  }
  if (options.count("--expires-days")) {
    if (!parseNumber("--expires-days", options["--expires-days"], 1, 3650, &number, &error))
      return _usage(error, kPromoteHelp);
    o.expiresDays = static_cast<int>(number);
  }
  // Serial and expiry only matter for a signed manifest, so giving them without --key is refused
  // as a command-line error rather than ignored.
  if (o.keyFile.empty() && (options.count("--serial") || options.count("--expires-days")))
    return _usage("--serial and --expires-days need --key", kPromoteHelp);
  CCdnWriteLock lock;
  // Short-circuiting means promote runs only after beginCdnWrite has filled `lock`, which stays
  // alive until runPromote returns.
  if (!beginCdnWrite(o.cdnDir, false, &lock, &error) || !promote(o, &error)) return _failed(error);
  return 0;
}

int runPrune(const std::vector<std::string>& args) {
  if (_wantsHelp(args)) return printf("%s", kPruneHelp), 0;
  std::map<std::string, std::string> options;
  std::string error;
  if (!parseOptions(args, {"--cdn", "--keep"}, {"--dry-run"}, &options, nullptr, &error))
    return _usage(error, kPruneHelp);
  if (options.count("--cdn") == 0) return _usage("--cdn is required", kPruneHelp);
  if (options.count("--keep") == 0) return _usage("--keep is required", kPruneHelp);
  long keep = 0;
  // --keep may be 0: then every version folder that no manifest names can be removed.
  if (!parseNumber("--keep", options["--keep"], 0, 100000, &keep, &error))
    return _usage(error, kPruneHelp);
  const std::string& cdn = options["--cdn"];
  const bool dryRun = options.count("--dry-run") != 0;
  CCdnWriteLock lock;
  // a dry run names the leftovers a prune would remove, unless a zib-release
  // writes the folder now: they are its work then
  const bool ready = dryRun ? cdnBeingWritten(cdn) || removeLeftovers(cdn, true, &error)
                            : beginCdnWrite(cdn, false, &lock, &error);
  SPruneResult result;
  // `keep` was bounded to 0..100000 above, so the cast to size_t keeps its value.
  if (!ready || !prune(cdn, static_cast<size_t>(keep), dryRun, &result, &error))
    return _failed(error);
  return 0;
}

int runStatus(const std::vector<std::string>& args) {
  if (_wantsHelp(args)) return printf("%s", kStatusHelp), 0;
  std::map<std::string, std::string> options;
  std::string error;
  if (!parseOptions(args, {"--cdn"}, {"--json"}, &options, nullptr, &error))
    return _usage(error, kStatusHelp);
  if (options.count("--cdn") == 0) return _usage("--cdn is required", kStatusHelp);
  size_t warnings = 0, expiring = 0;
  // Both printers have the same signature, so the conditional yields one function pointer, chosen
  // once.
  const auto print = options.count("--json") != 0 ? printStatusJson : printStatus;
  // The time is read once here and passed in. The count of warnings is collected, but only the
  // count of expiring manifests affects the exit status.
  if (!print(options["--cdn"], static_cast<int64_t>(time(nullptr)), &warnings, &expiring, &error))
    return _failed(error);
  // a manifest about to expire locks players out: that is no warning to skim past
  if (expiring > 0)
    return _failed(std::to_string(expiring) + " signed manifest(s) expire within " +
                   std::to_string(kExpiryWarningDays) + " days");
  return 0;
}

}  // namespace ZibRelease
