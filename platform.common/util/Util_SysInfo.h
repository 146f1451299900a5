#pragma once
// What the launcher knows about the machine it runs on: the operating system's
// name, version and marketing name, the processor architecture, the hardware
// UUID, and fresh random UUIDs. Every function may be called from any thread;
// failures answer with an empty text, false or an empty buffer, never a throw.

#include <cstdint>
#include <string>

#include "Util.h"

namespace _Util {

// A UUID as its 16 raw bytes. All-zero bytes count as "no UUID".
struct _UUID {
  static constexpr size_t SIZE = 16;
  uint8_t bytes[SIZE];

  // Clears `bytes` (16 of them) and fills them with a new random (version 4)
  // UUID. False when `bytes` is null or the result is the all-zero UUID.
  static bool create(uint8_t* bytes);
};

// "LINUX" on this platform.
std::string getOSName();
// The kernel release as uname reports it, e.g. "6.1.0-18-amd64"; empty when
// uname fails.
std::string getOSVersion();
// The distribution's own name (PRETTY_NAME of /etc/os-release, e.g.
// "Debian GNU/Linux 12 (bookworm)"); "Linux <release>" from uname when the
// file gives none; empty when both fail.
std::string getOSFullname();
// The PRETTY_NAME value of an os-release text (quotes and backslash escapes
// removed); empty when absent.
std::string prettyNameFromOSRelease(const std::string& osRelease);
// "X86_64" on x86_64, "ARM64" on aarch64; the uname machine name upper-cased
// on anything else.
std::string getArchitecture();

// The marketing name of a macOS version: 10.0 to 10.15 by minor version,
// 11 to 13 by major version alone; empty for anything else.
std::string resolveMacOSName(int major, int minor);
// "OS X <name>" for 10.0 to 10.11, "macOS <name>" from 10.12 on; without a
// name "<prefix> <major>.<minor>" (e.g. "macOS 14.2").
std::string getMacOSFullname(int major, int minor);

// Resizes `buffer` to 16 bytes and creates a random UUID in it.
bool genUUID(TDATA_VECTOR<uint8_t>& buffer);
// Base64 of a new random UUID's 16 bytes (24 characters, ending "=="); empty
// when creation fails.
std::string genUUIDBase64();
// The canonical upper-case 36-character text of 16 UUID bytes.
std::string toUUIDString(const uint8_t* bytes);

// The machine's hardware UUID as upper-case 8-4-4-4-12 text: the firmware's
// product UUID (/sys/class/dmi/id/product_uuid) when readable and not null,
// else the systemd machine id (/etc/machine-id) written in UUID form; empty
// when neither is available.
std::string getOSUUID();
// The parsing step of getOSUUID, for a file's text: accepts 32 hexadecimal
// digits with or without the four hyphens (surrounding white space ignored);
// empty for anything else and for the all-zero UUID.
std::string normalizeUUIDText(const std::string& text);

}  // namespace _Util
