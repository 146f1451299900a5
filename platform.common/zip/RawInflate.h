#pragma once
// Raw deflate data (no zlib or gzip wrapper, 32 KiB of history), as ZIP
// entries carry it, decoded with ISA-L's inflate: zlib's inflate took three
// quarters of one core while a package was unpacked, ISA-L decodes the same
// streams several times faster.
//
// The steps follow zlib's inflate so that a loop written for it keeps its
// shape: hand over input, decode into an output buffer until a step reports
// the end of the stream, that it needs more input (zlib's Z_BUF_ERROR: no
// progress was possible), or damaged data. A step never reports progress
// without consuming input or giving output, so a loop that stops on
// NEED_INPUT ends on any input, however hostile.

#include <cstddef>
#include <cstdint>
#include <memory>

struct inflate_state;

namespace Launcher {

class CRawInflate {
 public:
  enum class EStep {
    PROGRESS,    // input consumed or output given; call again
    END,         // the stream ended and all of its output was given
    NEED_INPUT,  // nothing left to decode without more input
    CORRUPT,     // not a valid deflate stream (also: one that cannot go on)
  };

  // Allocates the decoder's state (about 100 KiB); see isReady.
  CRawInflate();
  ~CRawInflate();
  CRawInflate(const CRawInflate&) = delete;
  CRawInflate& operator=(const CRawInflate&) = delete;

  // False when the state could not be allocated; nothing else works then.
  bool isReady() const { return _state != nullptr; }

  // The next `size` bytes of the stream, at `data`, which must stay valid
  // until they are consumed (inputLeft() == 0) or the object is given other
  // input. Replaces input not yet consumed.
  void setInput(const void* data, size_t size);

  // Bytes of the last input not consumed yet. Once the stream ended: the
  // bytes after its end (what zlib leaves in avail_in after Z_STREAM_END).
  size_t inputLeft() const;

  // Decodes into the `size` bytes at `out`; `produced` tells how many were
  // written (0 unless PROGRESS or END). After END or CORRUPT every further
  // call gives the same step and no output. A `size` of 0 gives NEED_INPUT
  // and changes nothing.
  EStep inflate(void* out, size_t size, size_t& produced);

  bool ended() const { return _last == EStep::END; }

 private:
  // Moves input held back beyond what one decoder call takes (4 GiB - 1)
  // into the decoder.
  void _topUp();

  std::unique_ptr<inflate_state> _state;
  const unsigned char* _held = nullptr;  // input not yet handed to the decoder
  size_t _heldSize = 0;
  EStep _last = EStep::PROGRESS;
};

}  // namespace Launcher
