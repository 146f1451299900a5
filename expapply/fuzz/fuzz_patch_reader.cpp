// Feeds arbitrary bytes to the patch reader and, when they parse, to the
// applier working on a scratch folder. The first byte picks the way in:
//   0: the bytes are a whole patch file
//   1: the bytes are a raw file list (parsed only)
//   2: the bytes are [u32 data length][data][raw file list], wrapped into a
//      patch with a valid header and list digest, then applied
//   3: the bytes are [u8 stage][journal body], wrapped into a journal with a
//      valid digest and left in the scratch folder as by a run that died;
//      the next run settles it (nothing outside the folder may change)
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
#include "Commit.h"
#include "Journal.h"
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
  (void)removeTree(fd, "t");  // checked by the next mkdir: a fresh folder or nothing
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
    (void)applyPatch(stream, target, opt);  // any code will do; crashes are what counts
    _emptyScratch();
  }
  close(mem);
}

void _settleJournal(const uint8_t* in, size_t inSize) {
  if (inSize < 1) return;
  std::vector<uint8_t> bytes(kJournalHeadSize);
  std::memcpy(bytes.data(), "ZIBJRNL1", 8);
  bytes[kJournalStageOffset] = in[0];
  const uint64_t bodySize = inSize - 1;
  for (int i = 0; i < 8; ++i) bytes[16 + i] = static_cast<uint8_t>(bodySize >> (8 * i));
  const Digest d = sha256(in + 1, inSize - 1);
  std::memcpy(bytes.data() + 24, d.data(), d.size());
  bytes.insert(bytes.end(), in + 1, in + inSize);
  const uint8_t* data = bytes.data();
  const size_t size = bytes.size();
  SJournal parsed;
  if (!decodeJournal(data, size, &parsed)) return;
  _emptyScratch();
  std::string target = _scratch() + "/t";
  mkdir(target.c_str(), 0700);
  mkdir((target + "/d").c_str(), 0700);
  int root = open(target.c_str(), O_RDONLY | O_DIRECTORY);
  if (root < 0) return;
  int fd = openat(root, kJournalName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size)) {
    close(fd);
    (void)recoverTree(root, nullptr);  // any code will do; crashes are what counts
  } else if (fd >= 0) {
    close(fd);
  }
  close(root);
  _emptyScratch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  ++data, --size;
  if (mode == 0) {
    _applyBytes(std::vector<uint8_t>(data, data + size));
  } else if (mode == 3) {
    _settleJournal(data, size);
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
