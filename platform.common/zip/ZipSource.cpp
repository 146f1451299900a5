#include "ZipSource.h"

#include <algorithm>
#include <cstring>

namespace Launcher {

namespace {

// Whether [offset, offset + size) lies below `limit`.
bool _within(uint64_t offset, size_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

}  // namespace

CPackageFile::CPackageFile(const std::string& path) {
  // in the body: _error's own initializer would otherwise overwrite the reason
  _fd = _openPackage(path, _error);
  if (_fd >= 0) _size = _packageSize(_fd);
}

CPackageFile::~CPackageFile() { _closePackage(_fd); }

bool CPackageFile::readAt(uint64_t offset, void* into, size_t size) const {
  return _within(offset, size, _size) && _preadAll(_fd, offset, into, size);
}

CGrowingPackageFile::CGrowingPackageFile(const std::string& path) {
  int error = 0;
  _fd = _openPackage(path, error);
}

CGrowingPackageFile::~CGrowingPackageFile() { _closePackage(_fd); }

bool CGrowingPackageFile::readAt(uint64_t offset, void* into, size_t size) const {
  return _within(offset, size, _readable) && _preadAll(_fd, offset, into, size);
}

bool CWindowedSource::readAt(uint64_t offset, void* into, size_t size) const {
  if (size >= _window.size()) return _source.readAt(offset, into, size);
  if (offset < _start || offset - _start > _filled || size > _filled - (offset - _start)) {
    // refill from `offset`; near the end of what is readable the window is shorter
    const uint64_t limit = _source.readable();
    if (offset >= limit) return false;
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(_window.size(), limit - offset));
    _filled = 0;
    if (!_source.readAt(offset, _window.data(), fill)) return false;
    _start = offset;
    _filled = fill;
    if (size > _filled) return false;
  }
  std::memcpy(into, _window.data() + (offset - _start), size);
  return true;
}

}  // namespace Launcher
