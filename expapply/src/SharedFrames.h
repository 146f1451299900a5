// The decoded content of the frames that several Shared entries of a patch
// take their files from: each frame is decoded once, by the first of its
// entries to need it, and dropped once the last of them has taken its part.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ByteBuffer.h"

namespace ExpApply {

using TFrameContent = std::shared_ptr<const CByteBuffer>;

class CSharedFrames {
 public:
  // One more entry takes a part of the frame at `blobOffset`. Every entry is
  // counted before the first take().
  void expect(uint64_t blobOffset);

  // Gives the content of the frame at `blobOffset` in `*content`: decoded by
  // `decode` when no entry has asked for it yet, else the content (or the
  // code) of the entry that decoded it, waited for while it is being decoded.
  // Returns 0 or `decode`'s code. Call release() afterwards in any case.
  // Entries that wait here must be started after the one decoding, which
  // must not wait for them (jobs started in list order that wait only for
  // earlier ones, as the applier runs them).
  [[nodiscard]] int take(uint64_t blobOffset,
                         const std::function<int(CByteBuffer*)>& decode,
                         TFrameContent* content);

  // An entry is done with the frame; after the last one it is freed.
  void release(uint64_t blobOffset);

 private:
  struct SFrame {
    size_t users = 0;
    bool started = false;
    bool done = false;
    int code = 0;
    TFrameContent content;
  };
  std::mutex _mutex;
  std::condition_variable _decoded;
  std::map<uint64_t, SFrame> _frames;
};

}  // namespace ExpApply
