#include "DownloadHash.h"

#include <cstdio>
#include <vector>

#include "util/Logger.h"

namespace Launcher {

namespace {
constexpr size_t kReadPiece = 1 << 20;
}

bool CDownloadHash::begin(const std::string& path, uint64_t heldBytes) {
  if (_running && _hashed == heldBytes) return true;
  _running.reset(new _Util::CSha256);
  _hashed = 0;
  if (heldBytes == 0) return true;

  std::unique_ptr<FILE, int (*)(FILE*)> in(::fopen(path.c_str(), "rb"), ::fclose);
  if (!in) {
    _running.reset();
    return false;
  }
  std::vector<unsigned char> piece(kReadPiece);
  while (_hashed < heldBytes) {
    const size_t want = static_cast<size_t>(heldBytes - _hashed < piece.size() ? heldBytes - _hashed
                                                                               : piece.size());
    const size_t got = fread(piece.data(), 1, want, in.get());
    if (got == 0) break;
    update(piece.data(), got);
  }
  if (_hashed != heldBytes) {
    _Util::Logger::debug("fail to hash the %llu bytes held in %s",
                         static_cast<unsigned long long>(heldBytes), path.c_str());
    _running.reset();
    return false;
  }
  return true;
}

void CDownloadHash::update(const void* data, size_t size) {
  if (!_running) return;
  _running->update(data, size);
  _hashed += size;
}

bool CDownloadHash::matches() {
  if (!_running) return false;
  const bool same = _running->ok() && _running->finish() == _expected;
  _running.reset();
  return same;
}

}  // namespace Launcher
