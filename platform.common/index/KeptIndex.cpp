// The kept index beside a component's version record (zibcore): the JSON
// index as it was downloaded, and its compact form (CompactIndex.h) read at
// start-up.
#include <cerrno>

#include "CompactIndex.h"
#include "FileIndex.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

std::string keptIndexPath(const std::string& recordPath) { return recordPath + ".index.json"; }

namespace {

// The compact form of the kept index, when there is one made from the JSON
// file of identity `json`.
bool _loadCompact(const std::string& recordPath, const IndexFileIdentity& json, FileIndex& out) {
  std::string bytes;
  if (_Util::readSmallFile(compactIndexPath(recordPath), bytes, kMaxFileIndexBytes) != 0)
    return false;
  if (decodeCompactIndex(bytes, json, out)) return true;
  _Util::Logger::debug("file index: the compact form is stale or damaged, the JSON is read");
  return false;
}

}  // namespace

RESULT_CODE loadKeptIndex(const std::string& recordPath, FileIndex& out) {
  out = FileIndex();
  const std::string path = keptIndexPath(recordPath);
  IndexFileIdentity identity;
  const int looked = identityOf(path, identity);
  if (looked == 0 && _loadCompact(recordPath, identity, out)) return SUCCESS;
  std::string text;
  const int error = _Util::readSmallFile(path, text, kMaxFileIndexBytes);
  if (error != 0) {
    if (error != ENOENT) _Util::Logger::debug("file index: cannot read the kept index (%d)", error);
    return FAIL_TO_LOAD;
  }
  return parseFileIndex(text, out);
}

RESULT_CODE saveKeptIndex(const std::string& recordPath, const std::string& text) {
  const std::string path = keptIndexPath(recordPath);
  const std::string compact = compactIndexPath(recordPath);
  const size_t slash = path.rfind('/');
  int error =
      slash == std::string::npos || slash == 0 ? 0 : _Util::makeDirectories(path.substr(0, slash));
  // the old compact form goes first: whatever happens next, none is left
  // that was made from another JSON file
  if (error == 0) error = _Util::unlinkFile(compact);
  if (error == 0) error = _Util::writeFileDurably(path, text);
  if (error != 0) {
    _Util::Logger::debug("file index: cannot keep the index (%d)", error);
    return FAIL_TO_WRITE_FILE;
  }
  FileIndex index;
  IndexFileIdentity identity;
  // without a compact form the start reads the JSON: slower, the same result
  if (parseFileIndex(text, index) != SUCCESS || identityOf(path, identity) != 0) return SUCCESS;
  const int written = _Util::writeFileDurably(compact, encodeCompactIndex(index, identity));
  if (written != 0) _Util::Logger::debug("file index: the compact form is not kept (%d)", written);
  return SUCCESS;
}

RESULT_CODE saveKeptIndex(const std::string& recordPath, const FileIndex& index) {
  return saveKeptIndex(recordPath, serializeFileIndex(index));
}

bool removeKeptIndex(const std::string& recordPath) {
  const bool compact = _Util::unlinkFile(compactIndexPath(recordPath)) == 0;
  return _Util::unlinkFile(keptIndexPath(recordPath)) == 0 && compact;
}

}  // namespace Launcher
