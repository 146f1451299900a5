#pragma once
// A package held in memory, read by the ZIP reader as a complete file: for
// tests that build packages byte by byte.

#include <cstring>
#include <string>
#include <utility>

#include "ZipSource.h"

namespace ZibTest {

class MemoryZipSource : public Launcher::CZipSource {
 public:
  explicit MemoryZipSource(std::string bytes) : _bytes(std::move(bytes)) {}
  uint64_t readable() const override { return _bytes.size(); }
  bool readAt(uint64_t offset, void* into, size_t size) const override {
    if (offset > _bytes.size() || size > _bytes.size() - offset) return false;
    std::memcpy(into, _bytes.data() + offset, size);
    return true;
  }

 private:
  std::string _bytes;
};

}  // namespace ZibTest
