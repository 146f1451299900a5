/*
 * Implements the keygen, keys and verify subcommands. Each first looks for --help or -h anywhere
 * among its arguments. It then parses its options with _options against the names it allows and
 * does its work through the key-file and CDN-verifier functions. The exit status is 0 on success,
 * 2 for a command-line mistake (with the usage text on stderr), and 1 for failed work or faults
 * found.
 */
#include "SigningCommands.h"

#include <stdio.h>
#include <time.h>

#include <set>

#include "CdnVerifier.h"
#include "FileErrors.h"
#include "ReleaseKeyFiles.h"
#include "util/ReleaseSigning.h"
#include "util/Util_File.h"

namespace ZibRelease {

const char* const kKeygenHelp =
    "usage: zib-release keygen --out KEY_FILE\n"
    "\n"
    "Makes an Ed25519 signing key. KEY_FILE gets the private key (PEM, readable by\n"
    "you only; an existing file is never overwritten): keep it off the CDN and the\n"
    "build machines' shared folders, and back it up. The public key is printed as\n"
    "base64 of its 32 bytes with its key id (first 8 bytes of its SHA-256, hex).\n";

const char* const kKeysHelp =
    "usage: zib-release keys --public KEY [--public KEY ...] --out release_keys.json\n"
    "\n"
    "Writes the list of keys a launcher trusts. Build the launcher with\n"
    "-DZIB_RELEASE_KEYS=release_keys.json (or copy the file to\n"
    "Contents/Resources/release_keys.json of the bundle): it then installs only\n"
    "releases signed by one of these keys. To rotate, ship a launcher whose list\n"
    "has the old and the new key, then sign with the new one.\n"
    "\n"
    "  --public KEY   a key file of 'zib-release keygen' (its public half is used)\n"
    "                 or a public key as keygen prints it (base64); repeatable\n"
    "  --out FILE     where to write the list\n";

const char* const kVerifyHelp =
    "usage: zib-release verify --cdn CDN_DIR --keys release_keys.json\n"
    "\n"
    "Checks a CDN folder as a launcher with these keys would: each component's\n"
    "manifest must be signed by one of the keys (manifest.json.sig), carry a\n"
    "serial (at most 2^53) and an expiry more than 14 days away (a manifest\n"
    "expiring sooner is named with its expiry), and name for every item a file\n"
    "with the size and sha256 given. A hidden scratch folder or manifest temporary\n"
    "of a zib-release is a fault too (an upload would publish it). Prints every\n"
    "fault found; run it before an upload. Exit status 1 when anything is wrong.\n";

namespace {

constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;
// Bounds the trusted-keys file that verify reads.
constexpr size_t kMaxKeysFile = 1 << 20;

// The reason comes first, then the command's full usage text, both on stderr.
int _usage(const std::string& why, const char* help) {
  fprintf(stderr, "zib-release: %s\n\n%s", why.c_str(), help);
  return kBadCommandLine;
}

int _failed(const std::string& why) {
  fprintf(stderr, "zib-release: error: %s\n", why.c_str());
  return kFailed;
}

// "--name value" and "--name=value" pairs; `repeatable` names may come more
// than once. False with the reason for anything else.
bool _options(const std::vector<std::string>& args, const std::set<std::string>& names,
              const std::set<std::string>& repeatable,
              std::vector<std::pair<std::string, std::string>>* out, std::string* error) {
  std::set<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    const size_t eq = name.find('=');
    // Only a "--" argument with "=" splits: "--out=k.pem" gives "--out" and "k.pem", while "-o=x"
    // stays whole and is reported as an unknown option.
    const bool inlineValue = name.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (names.count(name) == 0) {
      *error =
          (name.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + name + "'";
      return false;
    }
    if (!inlineValue) {
      // The next argument is taken as the value even if it looks like an option; for example,
      // "--out --public" gives --out the value "--public".
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    // An empty value is refused in both forms, "--out=" and "--out ''".
    if (value.empty()) {
      *error = name + " needs a non-empty value";
      return false;
    }
    // Only non-repeatable names are tracked, so a second "--out" fails while "--public" may appear
    // any number of times.
    if (repeatable.count(name) == 0 && !seen.insert(name).second) {
      *error = name + " given twice";
      return false;
    }
    out->emplace_back(name, value);
  }
  return true;
}

bool _wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

}  // namespace

int runKeygen(const std::vector<std::string>& args) {
  // Help is checked before parsing, so "--help" next to bad options still prints help and exits 0.
  if (_wantsHelp(args)) return printf("%s", kKeygenHelp), 0;
  std::vector<std::pair<std::string, std::string>> options;
  std::string error;
  if (!_options(args, {"--out"}, {}, &options, &error)) return _usage(error, kKeygenHelp);
  // "--out" is the only allowed name and may come once, so options holds exactly one entry here.
  if (options.empty()) return _usage("--out is required", kKeygenHelp);
  const std::string out = options[0].second;
  _Util::SReleaseKey key;
  if (!generateKeyFile(out, &key, &error)) return _failed(error);
  printf("wrote private key %s (keep it secret)\n", out.c_str());
  printf("public key %s\nkey id     %s\n", publicKeyBase64(key).c_str(), key.id.c_str());
  return 0;
}

int runKeys(const std::vector<std::string>& args) {
  if (_wantsHelp(args)) return printf("%s", kKeysHelp), 0;
  std::vector<std::pair<std::string, std::string>> options;
  std::string error, out;
  if (!_options(args, {"--public", "--out"}, {"--public"}, &options, &error))
    return _usage(error, kKeysHelp);
  std::vector<std::string> publics;
  for (const auto& [name, value] : options) {
    if (name == "--out")
      out = value;
    else
      publics.push_back(value);
  }
  if (publics.empty()) return _usage("--public is required", kKeysHelp);
  if (out.empty()) return _usage("--out is required", kKeysHelp);
  // The output path is checked before any key is read, so a bad --out fails before any other work.
  if (!outputPathOk(out, &error)) return _failed(error);
  std::vector<_Util::SReleaseKey> keys;
  std::set<std::string> ids;
  for (const std::string& p : publics) {
    _Util::SReleaseKey key;
    if (!readPublicKey(p, &key, &error)) return _failed(error);
    // Duplicates by id are dropped, keeping the first; for example, the same key given as a file
    // and as base64 yields one entry.
    if (ids.insert(key.id).second) keys.push_back(key);
  }
  if (!fileOk(_Util::writeFileDurably(out, _Util::releaseKeysJson(keys)), "cannot write", out,
              &error))
    return _failed(error);
  printf("wrote %s: %zu key(s)", out.c_str(), keys.size());
  for (const _Util::SReleaseKey& k : keys) printf(" %s", k.id.c_str());
  printf("\n");
  return 0;
}

int runVerify(const std::vector<std::string>& args) {
  if (_wantsHelp(args)) return printf("%s", kVerifyHelp), 0;
  std::vector<std::pair<std::string, std::string>> options;
  std::string error, cdn, keysFile;
  if (!_options(args, {"--cdn", "--keys"}, {}, &options, &error)) return _usage(error, kVerifyHelp);
  // Only two names pass _options, so any option that is not --cdn is --keys.
  for (const auto& [name, value] : options) (name == "--cdn" ? cdn : keysFile) = value;
  if (cdn.empty()) return _usage("--cdn is required", kVerifyHelp);
  if (keysFile.empty()) return _usage("--keys is required", kVerifyHelp);
  std::string text;
  std::vector<_Util::SReleaseKey> keys;
  if (!fileOk(_Util::readFileWithLimit(keysFile, kMaxKeysFile, text), "cannot read", keysFile,
              &error))
    return _failed(error);
  if (!_Util::parseReleaseKeys(text, &keys, &error)) return _failed("'" + keysFile + "': " + error);
  SVerifyReport report;
  // The current clock time is passed in, so the expiry checks are measured from now.
  if (!verifyCdn(cdn, keys, static_cast<int64_t>(time(nullptr)), &report, &error))
    return _failed(error);
  for (const std::string& line : report.checked) printf("ok      %s\n", line.c_str());
  for (const std::string& line : report.problems) printf("FAULT   %s\n", line.c_str());
  // Faults in the report give exit status 1 even though verifyCdn returned true; a false return
  // from verifyCdn is reported as a plain error without the report.
  if (!report.problems.empty()) {
    fprintf(stderr, "zib-release: %zu fault(s) in %s\n", report.problems.size(), cdn.c_str());
    return kFailed;
  }
  printf("verified %s: no faults\n", cdn.c_str());
  return 0;
}

}  // namespace ZibRelease
