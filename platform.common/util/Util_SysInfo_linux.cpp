// Linux half of the system information: uname, /etc/os-release, the firmware
// product UUID or the systemd machine id, and libuuid.

#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <cstring>

#include "Util_File.h"
#include "Util_String.h"
#include "Util_SysInfo.h"

namespace _Util {

namespace {

// The system's own small files (sysfs gives a page as their size and less
// text); what cannot be read, or is no regular file, reads as empty.
std::string _readSmallFile(const char* path) {
  std::string text;
  if (readSmallFile(path, text) != 0) text.clear();
  return text;
}

bool _uname(struct utsname& info) { return uname(&info) == 0; }

}  // namespace

bool _UUID::create(uint8_t* bytes) {
  if (bytes == nullptr) return false;
  uuid_t id;
  uuid_clear(id);
  uuid_generate_random(id);
  memcpy(bytes, id, SIZE);
  return uuid_is_null(id) == 0;
}

std::string getOSName() { return "LINUX"; }

std::string getOSVersion() {
  struct utsname info;
  if (!_uname(info)) return std::string();
  return info.release;
}

std::string getOSFullname() {
  std::string name = prettyNameFromOSRelease(_readSmallFile("/etc/os-release"));
  if (name.empty()) name = prettyNameFromOSRelease(_readSmallFile("/usr/lib/os-release"));
  if (!name.empty()) return name;
  struct utsname info;
  if (!_uname(info)) return std::string();
  return std::string(info.sysname) + " " + info.release;
}

std::string getArchitecture() {
  struct utsname info;
  if (!_uname(info)) return std::string();
  const std::string machine = info.machine;
  if (machine == "x86_64" || machine == "amd64") return "X86_64";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  return toUpperCase(machine);
}

std::string getOSUUID() {
  std::string id = normalizeUUIDText(_readSmallFile("/sys/class/dmi/id/product_uuid"));
  if (id.empty()) id = normalizeUUIDText(_readSmallFile("/etc/machine-id"));
  return id;
}

}  // namespace _Util
