// Feeds arbitrary bytes to the patch reader and, when they parse, to the
// applier working on a scratch folder. The first byte picks the way in:
//   0: the bytes are a whole patch file
//   1: the bytes are a raw file list (parsed only)
//   2: the bytes are [u32 data length][data][raw file list], wrapped into a
//      patch with a valid header and list digest, then applied
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Applier.h"
#include "PatchFormat.h"
#include "PatchStream.h"
#include "TreeFs.h"

using namespace ExpApply;

namespace {

std::string _scratch() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/expapply-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

void _emptyScratch() {
  int fd = open(_scratch().c_str(), O_RDONLY | O_DIRECTORY);
  removeTree(fd, "t");
  close(fd);
}

void _applyBytes(const std::vector<uint8_t>& bytes) {
  int mem = memfd_create("patch", 0);
  if (mem < 0) return;
  if (!bytes.empty() &&
      write(mem, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(mem);
    return;
  }
  CPatchStream stream;
  if (stream.open({"/proc/self/fd/" + std::to_string(mem)}) == 0) {
    _emptyScratch();
    std::string target = _scratch() + "/t";
    mkdir(target.c_str(), 0700);
    SApplyOptions opt;
    opt.threads = 1;
    applyPatch(stream, target, opt);
    _emptyScratch();
  }
  close(mem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ++data, --size;
  if (mode == 0) {
    _applyBytes(std::vector<uint8_t>(data, data + size));
  } else if (mode == 1) {
    SHeader h;
    h.dataSize = 1 << 20;
    std::vector<SEntry> entries;
    decodeManifest(data, size, h, &entries);
  } else {
    if (size < 4) return 0;
    uint32_t dataLen;
    std::memcpy(&dataLen, data, 4);
    data += 4, size -= 4;
    if (dataLen > size) dataLen = static_cast<uint32_t>(size);
    std::vector<uint8_t> blobs(data, data + dataLen);
    std::vector<uint8_t> raw(data + dataLen, data + size);
    std::vector<uint8_t> packed(ZSTD_compressBound(raw.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 1));
    SHeader h;
    h.dataOffset = kHeaderSize;
    h.dataSize = blobs.size();
    h.manifestOffset = kHeaderSize + blobs.size();
    h.manifestSize = packed.size();
    h.manifestRawSize = raw.size();
    h.manifestHash = sha256(packed.data(), packed.size());
    std::vector<uint8_t> file(kHeaderSize);
    encodeHeader(h, file.data());
    file.insert(file.end(), blobs.begin(), blobs.end());
    file.insert(file.end(), packed.begin(), packed.end());
    _applyBytes(file);
  }
  return 0;
}
