#pragma once
// The per-user copy of the launcher bundle. A system-wide install (a Debian
// package) ships the bundle read-only at <prefix>/lib/zib-launcher/; the
// launcher updates itself, so each player runs a copy of it in their own data
// folder:
//
//   $XDG_DATA_HOME/zib-launcher/ZIB.launcher.app           the player's launcher
//   $XDG_DATA_HOME/zib-launcher/shipped_launcher_version.json
//       the version of the shipped bundle the copy was last made from
//
// Versions are compared as the launcher compares them (equal text is the same
// version, any other text is another version), so "the shipped bundle is
// newer" means: the shipped version differs from the one the copy was made
// from. A copy that changed since (it updated itself) is kept until another
// shipped version arrives.

#include <string>

#include "_base.h"

namespace Bootstrap {

// Folder of the bundle, below the install prefix.
constexpr const char* kSystemBundleFolder = "lib/zib-launcher";
constexpr const char* kBundleName = "ZIB.launcher.app";

// The shipped bundle of a bootstrap program in `programFolder` (<prefix>/bin/):
// <prefix>/lib/zib-launcher/ZIB.launcher.app. Empty when the folder is empty
// or has no parent.
std::string shippedBundleFor(const std::string& programFolder);

// Whether `bundlePath` (trailing slashes ignored) is a shipped bundle: a folder
// named ZIB.launcher.app directly inside <some prefix>/lib/zib-launcher.
bool isShippedBundle(const std::string& bundlePath);

// $XDG_DATA_HOME/zib-launcher/ (else ~/.local/share/zib-launcher/); empty when
// no home folder is known.
std::string userFolder();

// The paths of one user copy, all inside `folder` (ending with a slash).
struct UserCopyPaths {
  explicit UserCopyPaths(const std::string& folder);
  std::string folder;
  std::string bundle;  // folder + ZIB.launcher.app (no trailing slash)
  std::string record;  // folder + shipped_launcher_version.json
};

// Makes sure `paths.bundle` holds a launcher:
// - absent: the shipped bundle's Contents is copied into a new folder beside it
//   and that folder renamed into place (another bootstrap that won the race
//   is fine);
// - present and the shipped version differs from both the copy's version and
//   the recorded one: its Contents is replaced by the shipped one in one swap;
//   its storage (game client, records) stays;
// - otherwise kept as it is.
// The record is written after a copy. Half-made copies of a killed bootstrap
// are removed first. Temporary names lie inside `paths.folder`, so a copy
// never leaves half a bundle at `paths.bundle`.
// A replacement that cannot finish (a full disk) leaves the copy there as it
// was; when that copy is intact (its Contents has a version record) it is
// kept: SUCCESS, with the reason in `*refreshFailure` (when given; SUCCESS
// otherwise) and the record unwritten, so the next call tries again. A first
// copy that cannot be made is an error.
// Nothing is done through a symbolic link at `paths.folder`, `paths.bundle` or
// its Contents: INVALID_PARAM_DEST, the link and what it points to untouched.
// Errors: INVALID_FILE (the shipped bundle has no readable version record),
// INVALID_PARAM_DEST, FAIL_TO_CREATE_DIRECTORY, FAIL_TO_COPY,
// FAIL_TO_REPLACE_FILE; details go to the file-error handler.
[[nodiscard]] Launcher::RESULT_CODE ensureUserCopy(const std::string& shippedBundle,
                                                   const UserCopyPaths& paths,
                                                   Launcher::RESULT_CODE* refreshFailure = nullptr);

}  // namespace Bootstrap
