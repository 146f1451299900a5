/*
 * Hands out a frame's decoded content to every entry that expects it. expect() counts the users up
 * front, and the first take() marks the frame started and decodes it. Later takes wait on the
 * condition variable until it is done, and release() erases the frame once its count drops to
 * zero.
 */
#include "SharedFrames.h"

#include <new>

#include "expapply.h"

namespace ExpApply {

void CSharedFrames::expect(uint64_t blobOffset) {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_frames[blobOffset].users;
}

int CSharedFrames::take(uint64_t blobOffset,
                        const std::function<int(CByteBuffer*)>& decode,
                        TFrameContent* content) {
  std::unique_lock<std::mutex> lock(_mutex);
  auto it = _frames.find(blobOffset);
  if (it == _frames.end()) return EXAPATCH_INTERNAL_ERROR;
  SFrame& frame = it->second;  // stays in place until its last release()
  if (frame.started) {
    _decoded.wait(lock, [&]() { return frame.done; });
  } else {
    frame.started = true;
    // The decode runs unlocked so that takes and releases of other frames go on meanwhile, and
    // `started` keeps a second caller from decoding this one too.
    lock.unlock();
    int code = EXAPATCH_OUT_OF_MEMORY;
    std::shared_ptr<CByteBuffer> bytes;
    try {
      bytes = std::make_shared<CByteBuffer>();
      code = decode(bytes.get());
    } catch (const std::bad_alloc&) {
      code = EXAPATCH_OUT_OF_MEMORY;
    }
    lock.lock();
    frame.code = code;
    // On failure the content stays null, so the waiters get only the code.
    if (code == EXAPATCH_SUCCESS) frame.content = std::move(bytes);
    frame.done = true;
    _decoded.notify_all();
  }
  *content = frame.content;
  return frame.code;
}

void CSharedFrames::release(uint64_t blobOffset) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _frames.find(blobOffset);
  if (it != _frames.end() && --it->second.users == 0) _frames.erase(it);
}

}  // namespace ExpApply
