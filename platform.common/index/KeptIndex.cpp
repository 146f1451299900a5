// The kept index beside a component's version record (zibcore).
#include <cerrno>
#include <cstdio>

#include "FileIndex.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

std::string keptIndexPath(const std::string& recordPath) { return recordPath + ".index.json"; }

RESULT_CODE loadKeptIndex(const std::string& recordPath, FileIndex& out) {
  out = FileIndex();
  std::string text;
  const int error = _Util::readSmallFile(keptIndexPath(recordPath), text, kMaxFileIndexBytes);
  if (error != 0) {
    if (error != ENOENT) _Util::Logger::debug("file index: cannot read the kept index (%d)", error);
    return FAIL_TO_LOAD;
  }
  return parseFileIndex(text, out);
}

RESULT_CODE saveKeptIndex(const std::string& recordPath, const std::string& text) {
  const std::string path = keptIndexPath(recordPath);
  const size_t slash = path.rfind('/');
  int error =
      slash == std::string::npos || slash == 0 ? 0 : _Util::makeDirectories(path.substr(0, slash));
  if (error == 0) error = _Util::writeFileDurably(path, text);
  if (error == 0) return SUCCESS;
  _Util::Logger::debug("file index: cannot keep the index (%d)", error);
  return FAIL_TO_WRITE_FILE;
}

RESULT_CODE saveKeptIndex(const std::string& recordPath, const FileIndex& index) {
  return saveKeptIndex(recordPath, serializeFileIndex(index));
}

bool removeKeptIndex(const std::string& recordPath) {
  const std::string path = keptIndexPath(recordPath);
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace Launcher
