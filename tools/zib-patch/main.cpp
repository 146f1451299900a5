// zib-patch: builds, applies and lists ZIB binary patches.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PatchBuilder.h"
#include "PatchFormat.h"
#include "PatchStream.h"
#include "expapply.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  zib-patch --help | --version\n"
    "  zib-patch create OLD_DIR NEW_DIR OUT [--level N] [--threads N] [--format N]\n"
    "      build a patch turning the tree OLD_DIR into NEW_DIR (zstd level 1..22, default 19);\n"
    "      --format 1 keeps each file's base at its own path so that readers of format 1\n"
    "      take the patch; 2 lets a file be built from old files elsewhere; 3 also from\n"
    "      other new files of the patch; 4 also compresses small files listed one after\n"
    "      another together (smaller; readers of formats 1 to 3 refuse it); 5 also makes a\n"
    "      file of 64 KiB or more (programs above all) as runs of its old version plus a\n"
    "      byte difference when that is smaller (readers of formats 1 to 4 refuse it).\n"
    "      Default 3; the patch declares the lowest format its entries need.\n"
    "      --threads: default the processors this process may run on (its affinity).\n"
    "      Memory: at most about 4 x the larger tree's file bytes + 256 MiB; compressor\n"
    "      tables, threads per large file and the difference mode's suffix array (4\n"
    "      bytes per old byte) are cut down or left out to fit, never the patch's content.\n"
    "      The same trees and options give the same patch bytes, whatever --threads.\n"
    "  zib-patch apply PATCH DIR\n"
    "      apply PATCH to the tree DIR through libexpapply (progress on stderr)\n"
    "  zib-patch info PATCH\n"
    "      list what PATCH changes\n"
    "\n"
    "exit status: 0 done, 1 failed, 2 bad arguments, 3 (apply) DIR already holds the new version\n";

std::string _codeName(int code) {
  if (const char* name = ExaPatchResultName(code)) return name;
  return "[" + std::to_string(code) + "]";
}

// Turns the library's result codes into a reason a user can act on; any code not listed gets the
// generic text, and callers print the code's name beside it.
const char* _explain(int code) {
  switch (code) {
    case EXAPATCH_INVALID_FILE_FOUND:
      return "the folder does not hold the version this patch starts from";
    case EXAPATCH_CORRUPT_PATCH_FILE:
      return "the patch file is damaged or truncated";
    case EXAPATCH_INVALID_PATCH_FILE:
      return "the file is not an acceptable ZIB patch";
    case EXAPATCH_USER_CANCEL:
      return "cancelled";
    case EXAPATCH_DISK_FULL:
      return "the disk filled up while writing";
    case EXAPATCH_INSUFFICIENT_DISK_SPACE:
      return "not enough free disk space";
    case EXAPATCH_FILE_NOT_FOUND:
      return "file or folder not found";
    case EXAPATCH_BUSY:
      return "another apply is working in this folder";
    case EXAPATCH_FILE_MANIPULATION_FAILED:
      return "an interrupted earlier apply left a journal here that cannot be read or undone";
    default:
      return "apply failed";
  }
}

// The error and a hint, not the whole help: the cause stays in view.
int _usageError(const std::string& why) {
  fprintf(stderr, "zib-patch: %s\nTry 'zib-patch --help' for usage.\n", why.c_str());
  return 2;
}

// UTF-8 to UTF-32; false on malformed input.
bool _toWide(const std::string& s, std::wstring* out) {
  // Each code point is assembled from the lead byte's payload bits, then six bits from every
  // continuation byte; a lead byte of 0xF8 or above, a truncated sequence, a byte that is not
  // 10xxxxxx, a value past 0x10FFFF or a surrogate half all return false. Overlong forms such as
  // C0 80 are accepted as their value.
  out->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return true;
}

// `lastShown` starts at -1 so that the first progress message is always printed.
struct SBar {
  bool tty = false;
  int lastShown = -1;
};

// Handed to the library as its progress callback; every message, handled or not, answers CONTINUE,
// so the apply is never cancelled from here.
int32_t _onProgress(uint32_t code, void* data, uint64_t user) {
  if (code != EXAPATCH_MSG_PROGRESS || data == nullptr) return EXAPATCH_ANSWER_CONTINUE;
  auto* bar = reinterpret_cast<SBar*>(static_cast<uintptr_t>(user));
  const auto* msg = static_cast<const ExaPatchProgress*>(data);
  // The fraction is scaled so that 32768 means done: 16384 gives 16384 * 100 >> 15 = 50 percent.
  int percent = static_cast<int>((static_cast<uint64_t>(msg->fraction) * 100) >> 15);
  if (bar->tty) {
    // On a terminal the bar is redrawn in place with a carriage return, but only when the whole
    // percent changes, which limits output to at most 101 redraws.
    if (percent == bar->lastShown) return EXAPATCH_ANSWER_CONTINUE;
    const int width = 40;
    int filled = percent * width / 100;
    fprintf(stderr, "\r[%s%s] %3d%% %s", std::string(filled, '#').c_str(),
            std::string(width - filled, ' ').c_str(), percent,
            msg->phase == EXAPATCH_PHASE_VERIFY ? "checking" : "writing ");
  } else {
    // Elsewhere a line is written only when the tens digit changes (0, 10, 20...). The `lastShown
    // >= 0` test is needed because -1 / 10 is 0 in C++, which would otherwise hide a first report
    // of 0 to 9 percent.
    if (percent / 10 == bar->lastShown / 10 && bar->lastShown >= 0) return EXAPATCH_ANSWER_CONTINUE;
    fprintf(stderr, "zib-patch: %d%%\n", percent);
  }
  bar->lastShown = percent;
  return EXAPATCH_ANSWER_CONTINUE;
}

// Opens the patch as a stream, opens a channel, applies the whole patch to `dir` with progress on
// stderr, then closes the channel before the stream. Returns 0 on success, 3 when the folder
// already holds the new version, 1 on any other failure and 2 when a path is not valid UTF-8,
// matching the exit codes in the help text.
int _apply(const std::string& patch, const std::string& dir) {
  std::wstring wPatch, wDir;
  if (!_toWide(patch, &wPatch) || !_toWide(dir, &wDir)) {
    fprintf(stderr, "zib-patch: paths must be UTF-8\n");
    return 2;
  }
  const wchar_t* files[1] = {wPatch.c_str()};
  ExaPatchStream* stream = nullptr;
  int32_t rc = ExaPatchApplyOpenFileArrayAsStreamW(&stream, files, 1, EXAPATCH_STREAM_READ, 0);
  if (rc != EXAPATCH_SUCCESS) {
    fprintf(stderr, "zib-patch: cannot open '%s': %s (%s)\n", patch.c_str(), _explain(rc),
            _codeName(rc).c_str());
    return 1;
  }
  uint64_t channel = ExaPatchApplyOpen();
  if (channel == 0) {
    ExaPatchApplyCloseStream(stream);
    fprintf(stderr, "zib-patch: the library could not open a channel\n");
    return 1;
  }
  ExaPatchApplySetBuffering(channel, 0x4000, 0);
  SBar bar;
  bar.tty = isatty(STDERR_FILENO) != 0;
  // `bar` comes back to _onProgress as its `user` argument, so it has to live until this call
  // returns.
  rc = ExaPatchApplyDoEntireFile(channel, stream, wDir.c_str(), nullptr, nullptr, nullptr, 0, 512,
                                 _onProgress, &bar);
  // The terminal bar never ends its line, so one is ended here before the result is printed.
  if (bar.tty && bar.lastShown >= 0) fprintf(stderr, "\n");
  ExaPatchApplyClose(channel);
  ExaPatchApplyCloseStream(stream);
  if (rc == EXAPATCH_SUCCESS) {
    fprintf(stderr, "zib-patch: '%s' now holds the new version\n", dir.c_str());
    return 0;
  }
  if (rc == EXAPATCH_ALREADY_PATCHED) {
    fprintf(stderr, "zib-patch: '%s' already holds the new version; nothing changed\n",
            dir.c_str());
    return 3;
  }
  fprintf(stderr, "zib-patch: %s (%s, code %d); '%s' is unchanged\n", _explain(rc),
          _codeName(rc).c_str(), rc, dir.c_str());
  return 1;
}

// Writes the first `bytes` bytes of the digest as lowercase hex, high nibble first; _info passes
// 8, which gives 16 characters.
std::string _hex(const ExpApply::Digest& d, size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// Reads only the patch's index, never its data, and prints a header line and then one line per
// entry describing what applying would do to that path.
int _info(const std::string& patch) {
  using namespace ExpApply;
  CPatchStream stream;
  int rc = stream.open({patch});
  SPatchIndex index;
  // The index is read only if the open succeeded; either failure goes through the same
  // code-to-text mapping used for apply.
  if (rc == 0) rc = readPatchIndex(stream, &index);
  if (rc != 0) {
    fprintf(stderr, "zib-patch: cannot read '%s': %s (%s)\n", patch.c_str(), _explain(rc),
            _codeName(rc).c_str());
    return 1;
  }
  printf("ZIB patch, format %u, %llu bytes, %zu entries, %llu bytes of data\n",
         index.header.version, static_cast<unsigned long long>(stream.size()), index.entries.size(),
         static_cast<unsigned long long>(index.header.dataSize));
  for (const SEntry& e : index.entries) {
    std::string what;
    char buf[160];
    // A new kind of None means the entry removes the path, and the old kind says what is removed;
    // for folders, an old folder means only its permissions change.
    if (e.newKind == EKind::None) {
      what = std::string("remove ") + kindName(e.oldKind);
    } else if (e.newKind == EKind::Dir) {
      snprintf(buf, sizeof buf, "%s dir (mode %03o)", e.oldKind == EKind::Dir ? "chmod" : "add",
               e.mode);
      what = buf;
    } else if (e.newKind == EKind::Symlink) {
      what = std::string(e.oldKind == EKind::None ? "add" : "change") + " symlink -> " + e.newLink;
    } else {
      const char* method = e.method == EMethod::Same           ? "mode only"
                           : e.method == EMethod::Delta        ? "delta"
                           : e.method == EMethod::DeltaFrom    ? "delta from"
                           : e.method == EMethod::DeltaFromAny ? "delta from any"
                           : e.method == EMethod::Shared       ? "shared"
                           : e.method == EMethod::Diff         ? "difference"
                                                               : "full";
      snprintf(buf, sizeof buf, "%s file %s, %llu -> %llu bytes, blob %llu, mode %03o, sha256 %s",
               e.oldKind == EKind::None ? "add" : "change", method,
               static_cast<unsigned long long>(e.oldSize),
               static_cast<unsigned long long>(e.newSize),
               static_cast<unsigned long long>(e.dataSize), e.mode, _hex(e.newHash, 8).c_str());
      what = buf;
      // Shared entries sit inside a frame they share with other small files, so the offset within
      // that frame is printed as well as the frame's own offset.
      if (e.method == EMethod::Shared) {
        snprintf(buf, sizeof buf, " (at %llu of the frame at %llu)",
                 static_cast<unsigned long long>(e.frameOffset),
                 static_cast<unsigned long long>(e.dataOffset));
        what += buf;
      }
      // Bases are listed after "; base " and then separated by commas, with "(new)" marking a base
      // taken from the patch's new files instead of the old tree.
      for (size_t k = 0; k < e.bases.size(); ++k) {
        what += (k ? ", " : "; base ") + e.bases[k].path;
        if (e.bases[k].source == ExpApply::EBaseSource::New) what += " (new)";
      }
    }
    printf("  %-40s %s\n", e.path.c_str(), what.c_str());
  }
  return 0;
}

// Base 10; the whole text must be consumed and the value must lie in lo..hi inclusive, so "",
// "12x", "-3" and out-of-range values such as 23 for a level all fail.
bool _parseUnsigned(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Options and positional arguments may come in any order, and a repeated option keeps its last
// value.
int _create(const std::vector<std::string>& args) {
  std::vector<std::string> pos;
  ZibPatch::SBuildOptions opt;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--format") {
      long v;
      if (i + 1 >= args.size()) return _usageError(a + " needs a number");
      // The accepted range runs from the format library's lowest to its highest version.
      if (!_parseUnsigned(args[++i].c_str(), ExpApply::kFormatVersion, ExpApply::kFormatVersionMax,
                          &v))
        return _usageError("--format must be 1, 2, 3, 4 or 5");
      opt.maxFormat = static_cast<uint32_t>(v);
    } else if (a == "--level" || a == "--threads") {
      if (i + 1 >= args.size()) return _usageError(a + " needs a number");
      long v;
      bool level = a == "--level";
      if (!_parseUnsigned(args[++i].c_str(), level ? 1 : 1, level ? 22 : 256, &v))
        return _usageError(a + (level ? " must be 1..22" : " must be 1..256"));
      if (level)
        opt.level = static_cast<int>(v);
      else
        opt.threads = static_cast<unsigned>(v);
    } else if (a.size() > 1 && a[0] == '-') {
      return _usageError("unknown option '" + a + "'");
    } else {
      pos.push_back(a);
    }
  }
  // The three positionals are OLD_DIR, NEW_DIR and OUT, in that order.
  if (pos.size() != 3) return _usageError("create needs OLD_DIR NEW_DIR OUT");
  ZibPatch::SBuildSummary sum;
  std::string error;
  if (!ZibPatch::buildPatch(pos[0], pos[1], pos[2], opt, &sum, &error)) {
    fprintf(stderr, "zib-patch: %s\n", error.c_str());
    return 1;
  }
  // The summary goes to stderr like the progress messages, leaving stdout empty for create.
  fprintf(stderr,
          "zib-patch: wrote '%s' (%llu bytes, format %u): %zu added, %zu changed, %zu removed, "
          "%zu other; %zu built from other files (%zu of them from new files too); %zu large "
          "files sent as copies of their base and the changed bytes; %zu small files "
          "compressed together; %zu large files made as a difference\n",
          pos[2].c_str(), static_cast<unsigned long long>(sum.patchSize), sum.format, sum.added,
          sum.changed, sum.removed, sum.other, sum.fromBases, sum.fromNewBases, sum.fromCopies,
          sum.shared, sum.asDiff);
  return 0;
}

}  // namespace

// --help and --version are searched for among all arguments before the command is looked at, so
// they win wherever they appear, even after create.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return _usageError("no command given");
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      printf("%s", kUsage);
      return 0;
    }
    if (a == "--version") {
      printf("zib-patch %s\n", ZIB_CI_BUILD_VERSION);
      return 0;
    }
  }
  // The command is always the first argument; what follows is handed to it without it.
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "create") return _create(args);
  if (cmd == "apply") {
    if (args.size() != 2) return _usageError("apply needs PATCH DIR");
    return _apply(args[0], args[1]);
  }
  if (cmd == "info") {
    if (args.size() != 1) return _usageError("info needs PATCH");
    return _info(args[0]);
  }
  return _usageError("unknown command '" + cmd + "'");
}
