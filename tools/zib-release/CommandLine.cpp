/*
 * Parses the command lines of zib-release subcommands into option structs and holds their help
 * texts. publish and url-config walk the arguments with CArgs: each checks the name against its
 * own list, takes the value, rejects repeats through a set of seen names, validates the value, and
 * checks required and dependent options only after the whole line is read. parseOptions is a
 * table-driven parser for commands with plain valued options, flags and positional arguments.
 * Parsers write their output only on success and otherwise return false with a one-line message in
 * error.
 */
#include "CommandLine.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <optional>
#include <set>

namespace ZibRelease {

// The top-level usage text: one entry per subcommand with its purpose, then the meaning of the
// exit statuses 0, 1 and 2.
const char* const kUsage =
    "usage:\n"
    "  zib-release --help | --version\n"
    "  zib-release publish --component launcher|app_loader|app_game --version V\n"
    "                      --new-dir DIR [--from OLDVER=OLDDIR ...] --cdn CDN_DIR\n"
    "                      [--incremental patch|zip] [--level N] [--zip-level N] [--force]\n"
    "                      [--key KEY_FILE [--serial N] [--expires-days N]]\n"
    "                      [--channel NAME] [--from-published [--max-incremental N]]\n"
    "                      [--force-incremental] [--notes FILE]\n"
    "      write a version of a component into a CDN folder: full package,\n"
    "      incremental items and manifest\n"
    "  zib-release release RELEASE.json [--dry-run]\n"
    "      publish every component a release description lists, manifests last\n"
    "  zib-release promote --cdn CDN_DIR --component NAME --version V --channel NAME\n"
    "                      [--key KEY_FILE [--serial N] [--expires-days N]]\n"
    "      point a channel at a published version (promotion, rollback)\n"
    "  zib-release prune --cdn CDN_DIR --keep N [--dry-run]\n"
    "      remove version folders no manifest names, beyond the newest N\n"
    "  zib-release status --cdn CDN_DIR [--json]\n"
    "      what each channel serves, with warnings\n"
    "  zib-release url-config --api URL [--api URL ...] --cdn URL [--cdn URL ...]\n"
    "                         [--rum-url URL (--rum-key KEY | --rum-key-file FILE)]\n"
    "                         [--channel NAME] [--offline-start] --out FILE\n"
    "      write the launcher's url_config.json for these servers\n"
    "  zib-release keygen --out KEY_FILE\n"
    "  zib-release keys --public KEY ... --out release_keys.json\n"
    "  zib-release verify --cdn CDN_DIR --keys release_keys.json\n"
    "      signed releases: make a signing key, the launcher's list of trusted\n"
    "      keys, and check a signed CDN folder before it is uploaded\n"
    "  zib-release upload --cdn CDN_DIR --to REMOTE [--bwlimit RATE] [--dry-run]\n"
    "      copy what changed to object storage or a server through rclone,\n"
    "      manifests last\n"
    "\n"
    "  zib-release COMMAND --help   details of a command\n"
    "\n"
    "exit status: 0 done, 1 failed (nothing half-written is left), 2 bad command line\n";

// Help text of publish; the ranges it states (--level 1..22, --zip-level 0..9, --expires-days
// 1..3650) are the ones parsePublish enforces, so a change to one belongs in the other.
const char* const kPublishHelp =
    "usage: zib-release publish --component NAME --version V --new-dir DIR\n"
    "                           [--from OLDVER=OLDDIR ...] --cdn CDN_DIR\n"
    "                           [--incremental patch|zip] [--level N] [--zip-level N] [--force]\n"
    "                           [--key KEY_FILE [--serial N] [--expires-days N]]\n"
    "\n"
    "Writes version V of a component into CDN_DIR, the folder a web server offers as\n"
    "the CDN base URL:\n"
    "  CDN_DIR/<component>/linux/manifest.json\n"
    "  CDN_DIR/<component>/linux/V/<component>-V.zip                full package\n"
    "  CDN_DIR/<component>/linux/V/<component>-OLD-to-V.rtp|.zip    one per --from\n"
    "The launcher requests the manifest at CDN base + /<component>/{{os}}/manifest.json\n"
    "({{os}} = linux), as the url_config.json of 'zib-release url-config' says; the\n"
    "manifest's \"path\" \"{{currentPath}}/{{version}}\" leads it to the V folder. The\n"
    "manifest is replaced last, so a server never offers files that are not there yet.\n"
    "\n"
    "  --component NAME  launcher, app_loader or app_game; DIR (and each OLDDIR) is:\n"
    "      launcher    the launcher bundle ZIB.launcher.app: only Contents/ at its root,\n"
    "                  with Contents/MacOS/ and Contents/Resources/launcher_version.json\n"
    "                  naming version V (OLDVER for an OLDDIR); the package's root holds\n"
    "                  Contents/, which the launcher swaps for its own. It holds, each\n"
    "                  a regular file (never a link, folder or special file):\n"
    "                  Contents/Info.plist naming the executable, that executable in\n"
    "                  Contents/MacOS/, Contents/MacOS/libexpapply.so, and\n"
    "                  launcher_config.json, url_config.json and launcher_version.json\n"
    "                  in Contents/Resources/; respawner and release_keys.json there\n"
    "                  are optional, but regular files too\n"
    "      app_loader  the content of the game client bundle Korrin.app: its root holds\n"
    "                  Contents/MacOS/Korrin (executable) and Contents/Info.plist\n"
    "                  naming Korrin as CFBundleExecutable\n"
    "      app_game    the game content as it is installed; the names the launcher keeps\n"
    "                  in the game folder (app_game_version.json, KD.Storage, windows,\n"
    "                  .rum) must not be in it\n"
    "  --version V       the version being published\n"
    "  --new-dir DIR     the folder holding version V\n"
    "  --from OLDVER=OLDDIR\n"
    "                    an earlier version and its folder: adds an incremental item that\n"
    "                    turns an installed OLDVER into V (repeatable). List every earlier\n"
    "                    version that should update incrementally; the others get the\n"
    "                    full package.\n"
    "  --cdn CDN_DIR     the CDN folder (created when missing)\n"
    "  --incremental patch|zip\n"
    "                    patch (default): a binary patch that also deletes removed paths;\n"
    "                    zip: a ZIP of new and changed entries, refused when anything was\n"
    "                    removed since OLDVER (a ZIP cannot delete)\n"
    "  --level N         patch compression level, 1..22 (default 19)\n"
    "  --zip-level N     deflate level of the ZIPs, 0 (store) .. 9 (default 9)\n"
    "  --force           replace version V when it was published before (only before\n"
    "                    players fetched it: an interrupted download resumes by name)\n"
    "  --key KEY_FILE    sign the release with the key of 'zib-release keygen': the\n"
    "                    manifest gets the sha256 of every item, a serial and an expiry,\n"
    "                    and its signature goes beside it (manifest.json.sig). Without\n"
    "                    it, a signature of an earlier publish is removed.\n"
    "  --serial N        the manifest's serial (default: one more than the published\n"
    "                    manifest's); refused unless it grows, when it is more than 1000\n"
    "                    above the highest published one (unless --force) and above\n"
    "                    2^53 (9007199254740992)\n"
    "  --expires-days N  days until launchers refuse the manifest, 1..3650 (default 90);\n"
    "                    publish again before then\n"
    "  --channel NAME    the channel whose manifest is written (default live, the\n"
    "                    manifest above); another channel's manifest is\n"
    "                    CDN_DIR/<component>/linux/NAME/manifest.json, packages are\n"
    "                    shared. Names: lower-case letters, digits, '-'\n"
    "  --from-published  also add an incremental item from every version older than\n"
    "                    V published in CDN_DIR (its full package is unpacked)\n"
    "  --max-incremental N\n"
    "                    with --from-published: items from the newest N of those\n"
    "                    versions only, 1..1000 (default 5); players of older ones get\n"
    "                    the full package\n"
    "  --notes FILE      release notes of V (UTF-8 plain text or Markdown, at most\n"
    "                    16384 bytes, no control characters but tab and line ends):\n"
    "                    written into the manifest as \"notes\"; launchers show them\n"
    "                    while they download V\n"
    "  --force-incremental\n"
    "                    keep an incremental item larger than 90% of the full package\n"
    "                    (left out by default: the full package costs players as much)\n"
    "\n"
    "Progress goes to standard error; when it is not a terminal, one line per step\n"
    "and at least every 10 seconds (ZIB_RELEASE_PROGRESS_INTERVAL=SECONDS) during\n"
    "long steps.\n"
    "\n"
    "Versions are 1 to 64 letters, digits, '.', '_', '-' or '+', starting with a letter\n"
    "or digit. Packages keep the permission bits (rwx), symbolic links and\n"
    "modification times; owners and set-id bits are not carried. Links must be\n"
    "relative and stay inside the folder, with any '..' at the start of the target\n"
    "(the launcher refuses others).\n";

// Help text of url-config, covering the options parseUrlConfig accepts, including --channel and
// --rum-plain-fallback.
const char* const kUrlConfigHelp =
    "usage: zib-release url-config --api URL [--api URL ...] --cdn URL [--cdn URL ...]\n"
    "                              [--rum-url URL (--rum-key KEY | --rum-key-file FILE)]\n"
    "                              [--offline-start] --out FILE\n"
    "\n"
    "Writes the launcher's url_config.json: the base URLs of the API service and of the\n"
    "CDN (tried in the order given), the telemetry collector, and the request paths of\n"
    "the three manifests (/<component>/{{os}}/manifest.json, the layout of 'publish').\n"
    "Ship it in the launcher bundle (Contents/Resources/url_config.json) and let the API\n"
    "service answer it to GET <api>/v1.3/zib/launcher?clientid=...&os=... .\n"
    "\n"
    "  --api URL           API service base URL, http:// or https:// (repeatable)\n"
    "  --cdn URL           CDN base URL: where CDN_DIR of 'publish' is served (repeatable)\n"
    "  --rum-url URL       telemetry collector URL; telemetry stays off without it\n"
    "  --rum-key KEY       the collector's access key\n"
    "  --rum-key-file FILE read the key from the first line of FILE (keeps it out of\n"
    "                      the process list)\n"
    "  --out FILE          where to write the document\n"
    "  --channel NAME      the update paths of this channel's manifests (default\n"
    "                      live: /<component>/{{os}}/manifest.json; another channel:\n"
    "                      /<component>/{{os}}/NAME/manifest.json)\n"
    "  --rum-plain-fallback\n"
    "                      let the launcher retry a failed https telemetry post over\n"
    "                      plain http (sends the key unencrypted; off by default)\n"
    "  --offline-start     let the launcher start the installed game when no update\n"
    "                      can be checked (servers down, every manifest refused)\n"
    "\n"
    "Trailing slashes of base URLs are dropped: the launcher appends paths that begin\n"
    "with one.\n";

namespace {

// Walks "--name value" and "--name=value" options.
class CArgs {
 public:
  // Holds args by reference, so the vector must outlive the walker.
  explicit CArgs(const std::vector<std::string>& args) : _args(args) {}

  // Returns false only when the arguments are used up. A non-option still returns true, but with
  // an empty name and the reason in error, so callers stop on an empty name. For "--level=19" the
  // name becomes "--level" and "19" is kept for value(); the previous option's inline value is
  // cleared first so it never carries over.
  bool next(std::string* name, std::string* error) {
    if (_i >= _args.size()) return false;
    const std::string& a = _args[_i++];
    _inlineValue.reset();
    // Anything shorter than three characters or not starting with "--" is refused: "foo" is an
    // unexpected argument, while "-h" or "--" is an unknown option.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      *error = a.empty() || a[0] != '-' ? "unexpected argument '" + a + "'"
                                        : "unknown option '" + a + "'";
      *name = "";
      return true;
    }
    // Splits at the first '=', so "--from=1.0=old" gives name "--from" and value "1.0=old".
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      _inlineValue = a.substr(eq + 1);
      *name = a.substr(0, eq);
    } else {
      *name = a;
    }
    return true;
  }

  // Takes the inline value when the option had one, otherwise consumes the next argument whatever
  // it looks like, so "--cdn --force" sets the folder to "--force". An empty value, inline
  // ("--cdn=") or separate, is refused.
  bool value(const std::string& name, std::string* out, std::string* error) {
    if (_inlineValue) {
      *out = *_inlineValue;
    } else if (_i < _args.size()) {
      *out = _args[_i++];
    } else {
      *error = name + " needs a value";
      return false;
    }
    if (out->empty()) {
      *error = name + " needs a non-empty value";
      return false;
    }
    return true;
  }

  // Used for flags: "--force=yes" is refused, while "--force" alone passes.
  bool noValue(const std::string& name, std::string* error) {
    if (!_inlineValue) return true;
    *error = name + " takes no value";
    return false;
  }

 private:
  const std::vector<std::string>& _args;
  size_t _i = 0;
  // Set by next() only for the "--name=value" form; value() and noValue() read it for the option
  // just returned.
  std::optional<std::string> _inlineValue;
};

// Records name in seen; a second call with the same name fails with "<name> given twice".
bool _once(std::set<std::string>& seen, const std::string& name, std::string* error) {
  if (seen.insert(name).second) return true;
  *error = name + " given twice";
  return false;
}

// Parses into a long and narrows it to int, so the bounds a caller passes must fit in an int for
// the cast to keep the value.
bool _number(const std::string& name, const std::string& text, long lo, long hi, int* out,
             std::string* error) {
  long v = 0;
  if (!parseNumber(name, text, lo, hi, &v, error)) return false;
  *out = static_cast<int>(v);
  return true;
}

// what names the option in the message, for example "--from version".
bool _version(const std::string& what, const std::string& v, std::string* error) {
  if (CdnLayout::isValidVersion(v)) return true;
  *error = what + " '" + v +
           "' is not a valid version (1 to 64 letters, digits, '.', '_', '-', '+', starting "
           "with a letter or digit)";
  return false;
}

// Scans every argument, values included, so "--notes --help" shows help rather than reading a file
// named --help.
bool _wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

bool _collectorUrl(const std::string& url, std::string* error) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    *error = "--rum-url '" + url + "' is not an http:// or https:// URL";
    return false;
  }
  // Bytes are read unsigned, so space, the C0 controls and DEL are refused while UTF-8 bytes above
  // 0x7F pass.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      *error = "--rum-url '" + url + "' holds a space or control character";
      return false;
    }
  }
  return true;
}

}  // namespace

// Accepts what strtol reads in base 10 with nothing after it; strtol's leading whitespace and sign
// are allowed, so " +5" passes. "19x" and "" fail through end, an overflowing
// "99999999999999999999" through errno, and "23" for 1..22 through the bounds. Every failure gives
// the same message naming the bounds, and out is left unchanged.
bool parseNumber(const std::string& name, const std::string& text, long lo, long hi, long* out,
                 std::string* error) {
  char* end = nullptr;
  // strtol sets errno only on failure, so it is cleared first to tell an overflow apart from a
  // stale value.
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) {
    *error = name + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *out = v;
  return true;
}

// Valued names take a value and flags take none; out maps each option given to its value, with ""
// for a flag, so out->count(name) tells whether it was given. Arguments not starting with '-' are
// positional, and are refused when positional is null.
bool parseOptions(const std::vector<std::string>& args, const std::set<std::string>& names,
                  const std::set<std::string>& flags, std::map<std::string, std::string>* out,
                  std::vector<std::string>* positional, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    // Unlike CArgs, a single leading '-' marks an option here, so "-x" reaches the unknown-option
    // error rather than the positional list.
    if (name.rfind("-", 0) != 0) {
      if (positional == nullptr) {
        *error = "unexpected argument '" + name + "'";
        return false;
      }
      positional->push_back(name);
      continue;
    }
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (flags.count(name) != 0) {
      if (inlineValue) {
        *error = name + " takes no value";
        return false;
      }
    } else if (names.count(name) != 0) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          *error = name + " needs a value";
          return false;
        }
        // The next argument is taken as the value even when it starts with '-', and the loop then
        // skips it.
        value = args[++i];
      }
      if (value.empty()) {
        *error = name + " needs a non-empty value";
        return false;
      }
    } else {
      *error = "unknown option '" + name + "'";
      return false;
    }
    // emplace fails on a key already present, so every option, flag or valued, may appear at most
    // once.
    if (!out->emplace(name, value).second) {
      *error = name + " given twice";
      return false;
    }
  }
  return true;
}

// channel is written only when CdnLayout::isValidChannel accepts the text.
bool parseChannel(const std::string& text, std::string* channel, std::string* error) {
  if (!CdnLayout::isValidChannel(text)) {
    *error = "--channel '" + text +
             "' is not a channel name (1 to 32 lower-case letters, digits and '-', starting "
             "with a letter)";
    return false;
  }
  *channel = text;
  return true;
}

// Fills a local SPublishOptions and copies it to out only after every check passes, so out is
// untouched on failure and on help.
bool parsePublish(const std::vector<std::string>& args, SPublishOptions* out, bool* helpOnly,
                  std::string* error) {
  *helpOnly = _wantsHelp(args);
  if (*helpOnly) return true;
  SPublishOptions o;
  std::set<std::string> seen;
  std::set<std::string> fromVersions;
  bool hasComponent = false;
  CArgs walk(args);
  std::string name, v;
  while (walk.next(&name, error)) {
    if (name.empty()) return false;
    // The three flags share one path: no inline value, at most once, then the conditional
    // expression picks which bool to set.
    if (name == "--force" || name == "--force-incremental" || name == "--from-published") {
      if (!walk.noValue(name, error) || !_once(seen, name, error)) return false;
      (name == "--force"               ? o.force
       : name == "--force-incremental" ? o.forceIncremental
                                       : o.fromAllPublished) = true;
      continue;
    }
    // This list must name every valued option handled below: one listed here without a branch
    // would be accepted and ignored. Checking it before value() makes "--bogus x" report the
    // unknown option instead of consuming x.
    if (name != "--component" && name != "--version" && name != "--new-dir" && name != "--from" &&
        name != "--cdn" && name != "--incremental" && name != "--level" && name != "--zip-level" &&
        name != "--key" && name != "--serial" && name != "--expires-days" && name != "--channel" &&
        name != "--max-incremental" && name != "--notes") {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (!walk.value(name, &v, error)) return false;
    // --from is the only repeatable valued option; its repeats are checked by version in
    // fromVersions instead.
    if (name != "--from" && !_once(seen, name, error)) return false;
    if (name == "--component") {
      if (!CdnLayout::parseComponent(v, &o.component)) {
        *error = "--component must be launcher, app_loader or app_game, not '" + v + "'";
        return false;
      }
      hasComponent = true;
    } else if (name == "--version") {
      if (!_version("--version", v, error)) return false;
      o.version = v;
    } else if (name == "--new-dir") {
      o.newDir = v;
    } else if (name == "--cdn") {
      o.cdnDir = v;
    } else if (name == "--from") {
      const size_t eq = v.find('=');
      // Refuses "1.0" with no '=' and "1.0=" with an empty folder; "=dir" yields an empty OLDVER,
      // which is left to _version.
      if (eq == std::string::npos || eq + 1 == v.size()) {
        *error = "--from wants OLDVER=OLDDIR, not '" + v + "'";
        return false;
      }
      const std::string oldVersion = v.substr(0, eq);
      if (!_version("--from version", oldVersion, error)) return false;
      // Two --from with the same OLDVER are refused even when their folders differ.
      if (!fromVersions.insert(oldVersion).second) {
        *error = "--from names version '" + oldVersion + "' twice";
        return false;
      }
      o.from.emplace_back(oldVersion, v.substr(eq + 1));
    } else if (name == "--incremental") {
      if (v == "patch") {
        o.incremental = EIncremental::Patch;
      } else if (v == "zip") {
        o.incremental = EIncremental::Zip;
      } else {
        *error = "--incremental must be patch or zip, not '" + v + "'";
        return false;
      }
    } else if (name == "--level") {
      if (!_number(name, v, 1, 22, &o.patchLevel, error)) return false;
    } else if (name == "--zip-level") {
      if (!_number(name, v, 0, 9, &o.zipLevel, error)) return false;
    } else if (name == "--key") {
      o.keyFile = v;
    } else if (name == "--channel") {
      if (!parseChannel(v, &o.channel, error)) return false;
    } else if (name == "--serial") {
      // the range is nextSerial's: it names the published serial in its refusal
      long serial = 0;
      if (!parseNumber(name, v, 0, LONG_MAX, &serial, error)) return false;
      o.serial = serial;
    } else if (name == "--expires-days") {
      if (!_number(name, v, 1, 3650, &o.expiresDays, error)) return false;
    } else if (name == "--max-incremental") {
      if (!_number(name, v, 1, kMaxMaxIncremental, &o.maxIncremental, error)) return false;
    } else if (name == "--notes") {
      o.notesFile = v;
    }
  }
  // Every error path inside the loop returns at once, so a non-empty error here can only be one
  // passed in: error must be empty on entry.
  if (!error->empty()) return false;
  // Checked in this order, so a line missing both --component and --version reports only
  // --component. --serial or --expires-days without --key, and --max-incremental without
  // --from-published, fail here even though their values parsed.
  if (!hasComponent)
    *error = "--component is required";
  else if (o.version.empty())
    *error = "--version is required";
  else if (o.newDir.empty())
    *error = "--new-dir is required";
  else if (o.cdnDir.empty())
    *error = "--cdn is required";
  else if (fromVersions.count(o.version) != 0)
    *error = "--from names " + o.version + ", the version being published";
  else if (o.keyFile.empty() && (seen.count("--serial") || seen.count("--expires-days")))
    *error = "--serial and --expires-days need --key";
  else if (seen.count("--max-incremental") && !o.fromAllPublished)
    *error = "--max-incremental needs --from-published";
  if (!error->empty()) return false;
  *out = o;
  return true;
}

// Same pattern as parsePublish: a local SUrlConfigCommand copied to out only on success.
bool parseUrlConfig(const std::vector<std::string>& args, SUrlConfigCommand* out, bool* helpOnly,
                    std::string* error) {
  *helpOnly = _wantsHelp(args);
  if (*helpOnly) return true;
  SUrlConfigCommand c;
  std::set<std::string> seen;
  bool hasKey = false;
  CArgs walk(args);
  std::string name, v;
  while (walk.next(&name, error)) {
    if (name.empty()) return false;
    if (name == "--rum-plain-fallback") {
      if (!walk.noValue(name, error) || !_once(seen, name, error)) return false;
      c.config.allowPlainFallback = true;
      continue;
    }
    if (name == "--offline-start") {
      if (!walk.noValue(name, error) || !_once(seen, name, error)) return false;
      c.config.offlineStart = true;
      continue;
    }
    if (name != "--api" && name != "--cdn" && name != "--rum-url" && name != "--rum-key" &&
        name != "--rum-key-file" && name != "--out" && name != "--channel") {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (!walk.value(name, &v, error)) return false;
    // --api and --cdn are repeatable and skip _once; each normalized URL is appended in
    // command-line order, the order the help text says the launcher tries them.
    if (name == "--api" || name == "--cdn") {
      std::string url;
      if (!normalizeBaseUrl(v, &url, error)) {
        *error = name + " " + *error;
        return false;
      }
      (name == "--api" ? c.config.api : c.config.cdn).push_back(url);
      continue;
    }
    if (!_once(seen, name, error)) return false;
    if (name == "--rum-url") {
      if (!_collectorUrl(v, error)) return false;
      c.config.rumUrl = v;
    } else if (name == "--rum-key" || name == "--rum-key-file") {
      // _once stops the same key option twice, and hasKey also stops one of each, so only one
      // source of the key can be given.
      if (hasKey) {
        *error = "give the key once: --rum-key or --rum-key-file";
        return false;
      }
      hasKey = true;
      (name == "--rum-key" ? c.config.rumKey : c.rumKeyFile) = v;
    } else if (name == "--out") {
      c.out = v;
    } else if (name == "--channel") {
      if (!parseChannel(v, &c.config.channel, error)) return false;
    }
  }
  // As in parsePublish, a non-empty error here can only be one passed in.
  if (!error->empty()) return false;
  // A key without --rum-url is refused; a --rum-url with no key passes these checks.
  if (c.config.api.empty())
    *error = "--api is required";
  else if (c.config.cdn.empty())
    *error = "--cdn is required";
  else if (c.out.empty())
    *error = "--out is required";
  else if (hasKey && c.config.rumUrl.empty())
    *error = "a telemetry key needs --rum-url";
  if (!error->empty()) return false;
  *out = c;
  return true;
}

}  // namespace ZibRelease
