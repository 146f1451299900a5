#include <sys/statvfs.h>

#include "VolumeSpace.h"

namespace _Util {

namespace {

// The one place that turns a volume's figures into the bytes a user may fill.
uint64_t _userFreeBytes(const struct statvfs& volume) {
  return static_cast<uint64_t>(volume.f_frsize) * static_cast<uint64_t>(volume.f_bavail);
}

}  // namespace

uint64_t getDiskFreeSpace(const std::string& path) {
  struct statvfs volume;
  if (::statvfs(path.c_str(), &volume) != 0) return kFreeBytesUnknown;
  return _userFreeBytes(volume);
}

uint64_t getDiskFreeSpace(int fd) {
  struct statvfs volume;
  if (::fstatvfs(fd, &volume) != 0) return kFreeBytesUnknown;
  return _userFreeBytes(volume);
}

}  // namespace _Util
