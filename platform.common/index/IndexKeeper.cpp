/*
 * Fetches the file index a manifest names and keeps it beside a component's version record.
 * fetchFileIndex downloads it to a temporary file, reads it back within kMaxFileIndexBytes, parses
 * it, checks it names the manifest's component and version, then caches the text on the manifest
 * for later calls. keepFileIndex removes the old kept index, then saves that text.
 */
#include "IndexKeeper.h"

#include "FileIndex.h"
#include "PathResolver.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Launcher {

std::string fetchFileIndex(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                           FileIndex* parsed) {
  // A cached text passed these checks on its first fetch; it is parsed again only when the caller
  // wants the parsed index.
  if (!manifest.fetchedIndexText().empty()) {
    // checked when it was fetched: it parses
    if (parsed != nullptr && parseFileIndex(manifest.fetchedIndexText(), *parsed) != SUCCESS)
      return std::string();
    return manifest.fetchedIndexText();
  }
  const CUpdateINFO::Item& item = manifest.getIndex();
  // The manifest's stated size is checked before downloading, so an oversized index is never
  // fetched.
  if (item.size > kMaxFileIndexBytes) {
    _Util::Logger::debug("file index: %s is larger than an index may be", item.file.c_str());
    return std::string();
  }
  const std::string local = PathResolver::QVTmpPath(_Util::getFileName(item.file).c_str(), false);
  std::string text;
  const RESULT_CODE r = item.download(env, local, false);
  const int read = r == SUCCESS ? _Util::readSmallFile(local, text, kMaxFileIndexBytes) : 0;
  (void)_Util::removeFile(local);  // a leftover is harmless
  if (r != SUCCESS || read != 0) {
    _Util::Logger::debug("file index: %s not fetched (%s, %d)", item.file.c_str(), toString(r),
                         read);
    return std::string();
  }
  FileIndex index;
  if (parseFileIndex(text, index) != SUCCESS) return std::string();
  // The component name matches without regard to case; the version must match exactly.
  if (_Util::stricmp(index.component.c_str(), manifest.name.c_str()) != 0 ||
      index.version != manifest.version) {
    _Util::Logger::debug("file index: names %s %s, not the manifest's version",
                         index.component.c_str(), index.version.c_str());
    return std::string();
  }
  if (parsed != nullptr) *parsed = std::move(index);
  manifest.setFetchedIndexText(text);
  return text;
}

void keepFileIndex(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                   const std::string& recordPath) {
  // Removal comes first so that a failed fetch leaves no index of the previous version.
  if (!removeKeptIndex(recordPath))
    _Util::Logger::debug("file index: the old kept index cannot be removed");
  if (manifest.getIndex().file.empty()) return;
  const std::string text = fetchFileIndex(env, manifest);
  if (text.empty()) return;
  // unsaved: the component has no index until it is installed again
  (void)saveKeptIndex(recordPath, text);
}

}  // namespace Launcher
