/*
 * Walks a launcher bundle in a fixed order: its shipped folders, then its shipped files, then the
 * executable. Each entry goes to the platform checks, and the walk stops at the first fault,
 * recording the fault, its relative path and what was found. That record can then become one
 * readable line. Because folders come first, a linked or misplaced folder is reported before any
 * file beneath it.
 */
#include "LauncherBundleFiles.h"

namespace _Util {

ShippedFileProblem findShippedFileProblem(const std::string& bundle,
                                          const std::string& executable) {
  ShippedFileProblem problem;
  for (const char* folder : kLauncherShippedFolders) {
    problem.fault = shippedFolderFault(bundle + folder, &problem.found);
    if (problem.fault == ShippedFileFault::NONE) continue;
    problem.path = folder;
    return problem;
  }
  // Returns true and records the fault and path when the entry at `path` fails its check.
  auto failed = [&](const std::string& path, bool required) {
    problem.fault = shippedFileFault(bundle + path, required, &problem.found);
    if (problem.fault == ShippedFileFault::NONE) return false;
    problem.path = path;
    return true;
  };
  for (const LauncherShippedFile& file : kLauncherShippedFiles)
    if (failed(file.path, file.required)) return problem;
  // The executable is always checked as required; for example, an executable named run is checked
  // at Contents/MacOS/run.
  if (failed(kLauncherExecutableFolder + executable, true)) return problem;
  return ShippedFileProblem();
}

std::string describeShippedFileProblem(const std::string& bundle, const ShippedFileProblem& p) {
  switch (p.fault) {
    case ShippedFileFault::MISSING:
      return "'" + bundle + p.path + "' is missing";
    case ShippedFileFault::NOT_REGULAR:
      return "'" + bundle + p.path + "' is " + p.found + ", not a regular file";
    case ShippedFileFault::NOT_FOLDER:
      return "'" + bundle + p.path + "' is " + p.found + ", not a folder";
    case ShippedFileFault::NONE:
      break;
  }
  return "";
}

}  // namespace _Util
