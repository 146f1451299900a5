// CRawInflate and crc32Update against zlib, the decoder and CRC they replace:
// streams zlib's deflate made, fed in awkward pieces into small buffers, and
// hostile streams (cut short, garbage, bytes after the end) that must end as
// they end with zlib.

#include "RawInflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Crc32.h"

using Launcher::CRawInflate;
using Launcher::crc32Update;
using Bytes = std::vector<unsigned char>;
using Step = CRawInflate::EStep;

namespace {

// Fixture with deterministic data makers, a raw deflate writer and two decoders to compare:
// CRawInflate fed in pieces and zlib fed the whole stream.
class RawInflateTest : public ::testing::Test {
 protected:
  // What feeding a stream gave: the last step, the output, its CRC-32 and
  // the input left once the stream ended.
  struct Outcome {
    Step step = Step::PROGRESS;
    Bytes output;
    // Starts at the initial value so crc32Update can chain over each piece produced.
    uint32_t crc = Launcher::kCrc32Initial;
    size_t inputLeft = 0;
    size_t unfed = 0;  // bytes never handed over (after the end)
  };

  // A fixed seed makes every run build the same bytes; each random word is cut to its low 8 bits.
  static Bytes randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
  }

  // Words and numbers, as a game's text and configuration files are.
  static Bytes textBytes(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"texture", "level", "= 1;", "sound\n", "0.75",
                                         "player",  " ",     "map",  "{\n",     "}\n"};
    std::mt19937 random(seed);
    Bytes bytes;
    // The longest word is 7 bytes, so the loop overshoots by less than 16 and never reallocates;
    // resize then cuts the last word.
    bytes.reserve(size + 16);
    while (bytes.size() < size) {
      // The modulus must match the 10 entries of kWords.
      const char* word = kWords[random() % 10];
      while (*word != '\0') bytes.push_back(static_cast<unsigned char>(*word++));
    }
    bytes.resize(size);
    return bytes;
  }

  // Raw deflate data as Info-ZIP's zip and zlib write it into ZIP entries.
  static Bytes deflateRaw(const Bytes& data, int level) {
    z_stream z{};
    // Negative window bits make zlib write raw deflate with no header or trailer, as inside a ZIP
    // entry.
    EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    // deflateBound plus slack lets one Z_FINISH call end the stream.
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  // Feeds `stream` in pieces of `inPiece` bytes, decoding into a buffer of
  // `outSize` bytes, as the unpackers do: every piece is decoded until the
  // decoder needs input; stops at the end of the stream or damaged data.
  static Outcome inflatePieces(const Bytes& stream, size_t inPiece, size_t outSize) {
    Outcome outcome;
    CRawInflate inflater;
    EXPECT_TRUE(inflater.isReady());
    Bytes out(outSize);
    size_t at = 0;
    // a bound far above any real number of steps: a loop that spins fails
    size_t steps = 0;
    // Example: a 100-byte stream into a 13-byte buffer allows 4*164 + 4*(110000/13 + 64) = 656 +
    // 34100 = 34756 steps; 1100 is above the roughly 1032-to-1 most that deflate can expand.
    const size_t maxSteps = 4 * (stream.size() + 64) + 4 * (stream.size() * 1100 / outSize + 64);
    do {
      // The last piece may be short; an empty stream still gets one setInput of 0 bytes and one
      // inflate call, since the loop is do-while.
      const size_t piece = std::min(inPiece, stream.size() - at);
      inflater.setInput(stream.data() + at, piece);
      at += piece;
      // PROGRESS means the output buffer filled, so decode again before feeding more.
      for (;;) {
        size_t produced = 0;
        outcome.step = inflater.inflate(out.data(), out.size(), produced);
        if (++steps > maxSteps) {
          ADD_FAILURE() << "the decoder does not stop";
          return outcome;
        }
        outcome.output.insert(outcome.output.end(), out.begin(), out.begin() + produced);
        outcome.crc = crc32Update(outcome.crc, out.data(), produced);
        if (outcome.step != Step::PROGRESS) break;
      }
    } while (outcome.step == Step::NEED_INPUT && at < stream.size());
    outcome.inputLeft = inflater.inputLeft();
    // Bytes never fed, counted apart from what the decoder held but did not use.
    outcome.unfed = stream.size() - at;
    return outcome;
  }

  // How zlib's raw inflate ends on `stream` given whole: END, CORRUPT (a data
  // error) or NEED_INPUT (the stream does not end).
  static Step zlibEnding(const Bytes& stream, Bytes& output) {
    // zlib is given the whole stream at once, so its ending is the reference each piece size must
    // match.
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit2(&z, -MAX_WBITS));
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    Bytes out(64 * 1024);
    int code;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      code = inflate(&z, Z_NO_FLUSH);
      // Only successful calls add output; on an error the buffer's contents are not taken.
      if (code == Z_OK || code == Z_STREAM_END)
        output.insert(output.end(), out.begin(), out.end() - z.avail_out);
    } while (code == Z_OK);
    inflateEnd(&z);
    if (code == Z_STREAM_END) return Step::END;
    // Z_BUF_ERROR here means zlib ran out of input before the end; any other error, such as
    // Z_DATA_ERROR, counts as damaged data.
    return code == Z_BUF_ERROR ? Step::NEED_INPUT : Step::CORRUPT;
  }
};

// Checks plain CRCs, CRCs chained from a first part, and zlib's combine of two halves, over
// lengths from 0 to about a megabyte and starts at offsets 0, 1 and 5.
TEST_F(RawInflateTest, Crc32ChainsAndCombinesAsZlibs) {
  const Bytes data = randomBytes((1 << 20) + 77, 7);
  for (size_t size : {size_t(0), size_t(1), size_t(3), size_t(15), size_t(16), size_t(63),
                      size_t(64), size_t(255), size_t(4099), data.size() - 9}) {
    for (size_t offset : {0, 1, 5}) {
      SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset));
      const unsigned char* bytes = data.data() + offset;
      const uLong reference = crc32_z(0, bytes, size);
      EXPECT_EQ(reference, crc32Update(Launcher::kCrc32Initial, bytes, size));
      // Example: size 15 cuts at 5, so the chained CRC covers 5 bytes then 10.
      const size_t cut = size / 3;
      const uint32_t first = crc32Update(Launcher::kCrc32Initial, bytes, cut);
      const uint32_t second = crc32Update(Launcher::kCrc32Initial, bytes + cut, size - cut);
      EXPECT_EQ(reference, crc32Update(first, bytes + cut, size - cut));
      EXPECT_EQ(reference, crc32_combine(first, second, static_cast<z_off_t>(size - cut)));
    }
  }
  // An empty, null range must leave the initial value unchanged.
  EXPECT_EQ(Launcher::kCrc32Initial, crc32Update(Launcher::kCrc32Initial, nullptr, 0));
}

TEST_F(RawInflateTest, DecodesWhatZlibDeflatedInAnyPieces) {
  struct Shape {
    size_t inPiece;
    size_t outSize;
    size_t maxData;  // larger data is not fed this way (too many steps)
  };
  // Example: {7, 1} feeds 7 bytes at a time into a 1-byte buffer, so nearly every output byte
  // takes its own PROGRESS step.
  const std::vector<Shape> shapes = {
      {1, 4097, 64 * 1024},         {7, 1, 64 * 1024},
      {7, 13, 64 * 1024},           {64 * 1024, 257, 1u << 30},
      {64 * 1024, 65536, 1u << 30}, {1 << 20, 1 << 20, 1u << 30},
  };
  for (bool text : {false, true}) {
    for (size_t size : {size_t(0), size_t(1), size_t(64 * 1024), size_t(5 * 1024 * 1024 + 13)}) {
      const Bytes data = text ? textBytes(size, 11) : randomBytes(size, 11);
      // Level 0 writes stored blocks; the others write coded ones.
      for (int level : {0, 1, 6, 9}) {
        const Bytes stream = deflateRaw(data, level);
        for (const Shape& shape : shapes) {
          if (size > shape.maxData) continue;
          SCOPED_TRACE(std::string(text ? "text" : "random") + " size " + std::to_string(size) +
                       " level " + std::to_string(level) + " in " + std::to_string(shape.inPiece) +
                       " out " + std::to_string(shape.outSize));
          const Outcome outcome = inflatePieces(stream, shape.inPiece, shape.outSize);
          ASSERT_EQ(Step::END, outcome.step);
          EXPECT_TRUE(outcome.output == data);
          EXPECT_EQ(crc32_z(0, data.data(), data.size()), outcome.crc);
          // A good stream must be used up: nothing left in the decoder and nothing unfed.
          EXPECT_EQ(0u, outcome.inputLeft);
          EXPECT_EQ(0u, outcome.unfed);
        }
      }
    }
  }
}

// Random bytes after the end must stay unread, split between the decoder's leftover input and
// pieces never fed.
TEST_F(RawInflateTest, BytesAfterTheEndAreLeftAsZlibLeavesThem) {
  const Bytes data = textBytes(200 * 1024, 3);
  for (int level : {0, 6}) {
    const Bytes stream = deflateRaw(data, level);
    for (size_t trailing : {1, 2, 7, 8, 9, 100}) {
      Bytes withTail = stream;
      const Bytes tail = randomBytes(trailing, 5);
      withTail.insert(withTail.end(), tail.begin(), tail.end());
      for (size_t inPiece : {size_t(1), size_t(7), size_t(64 * 1024), withTail.size()}) {
        SCOPED_TRACE("level " + std::to_string(level) + " trailing " + std::to_string(trailing) +
                     " in " + std::to_string(inPiece));
        const Outcome outcome = inflatePieces(withTail, inPiece, 65536);
        ASSERT_EQ(Step::END, outcome.step);
        EXPECT_TRUE(outcome.output == data);
        // When the whole stream is fed at once, unfed is 0, so the decoder must report all
        // trailing bytes as left.
        EXPECT_EQ(trailing, outcome.inputLeft + outcome.unfed);
      }
    }
  }
}

TEST_F(RawInflateTest, HostileStreamsEndAsWithZlib) {
  struct Hostile {
    std::string label;
    Bytes stream;
  };
  const Bytes text = textBytes(300 * 1024, 9);
  const Bytes deflated = deflateRaw(text, 6);
  const Bytes stored = deflateRaw(randomBytes(1000, 2), 0);
  // Short streams that end unfinished, and streams with a block header deflate forbids.
  std::vector<Hostile> cases = {
      {"empty", {}},
      {"cut after one byte", Bytes(deflated.begin(), deflated.begin() + 1)},
      {"cut in the middle", Bytes(deflated.begin(), deflated.begin() + deflated.size() / 2)},
      {"cut one byte short", Bytes(deflated.begin(), deflated.end() - 1)},
      {"stored block cut short", Bytes(stored.begin(), stored.end() - 10)},
      {"reserved block type", {0x07, 0x00, 0x00}},
      {"stored block length not matching its complement", {0x01, 0x05, 0x00, 0x00, 0x00, 'a'}},
  };
  // a byte flipped in the coded data
  for (size_t at : {size_t(3), deflated.size() / 3, deflated.size() - 3}) {
    Bytes flipped = deflated;
    // XOR with 0xFF changes every bit of the byte at the start, a third of the way and near the
    // end.
    flipped[at] ^= 0xFF;
    cases.push_back({"byte " + std::to_string(at) + " flipped", flipped});
  }
  // a match reaching before the first byte: deflated against a dictionary
  {
    z_stream z{};
    ASSERT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    const Bytes dictionary = textBytes(4096, 1);
    // The dictionary lets the stream refer back into it; a raw inflate without the dictionary sees
    // a distance before its first byte.
    ASSERT_EQ(Z_OK, deflateSetDictionary(&z, dictionary.data(), dictionary.size()));
    Bytes out(8192);
    z.next_in = const_cast<Bytef*>(dictionary.data());
    // Only the first 2048 bytes of the dictionary are compressed, so they are likely to match it
    // and be coded as back references into it.
    z.avail_in = 2048;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    cases.push_back({"match before the first byte", out});
  }
  // Garbage lengths run from 161 to 3944 bytes, one per seed.
  for (uint32_t seed = 1; seed <= 40; ++seed)
    cases.push_back({"garbage " + std::to_string(seed), randomBytes(64 + seed * 97, seed)});

  for (const Hostile& c : cases) {
    Bytes zlibOutput;
    // zlib's ending on the whole stream is what each piece size must reproduce.
    const Step expected = zlibEnding(c.stream, zlibOutput);
    for (size_t inPiece : {size_t(1), size_t(7), size_t(64 * 1024)}) {
      SCOPED_TRACE(c.label + " in " + std::to_string(inPiece));
      const Outcome outcome = inflatePieces(c.stream, inPiece, 4099);
      EXPECT_EQ(expected, outcome.step);
      // Output is compared only on END, since a damaged or short stream may stop at a different
      // point in its output.
      if (expected == Step::END) {
        EXPECT_TRUE(outcome.output == zlibOutput);
      }
    }
  }
}

// A decoder that ended or met damage must not start over when given new input.
TEST_F(RawInflateTest, EndedOrDamagedDecoderStaysSo) {
  const Bytes stream = deflateRaw(textBytes(1000, 4), 6);
  CRawInflate inflater;
  Bytes out(4096);
  size_t produced = 0;
  inflater.setInput(stream.data(), stream.size());
  ASSERT_EQ(Step::END, inflater.inflate(out.data(), out.size(), produced));
  EXPECT_EQ(1000u, produced);
  EXPECT_TRUE(inflater.ended());
  inflater.setInput(stream.data(), stream.size());
  // After END, a fresh whole stream produces nothing and END again.
  EXPECT_EQ(Step::END, inflater.inflate(out.data(), out.size(), produced));
  EXPECT_EQ(0u, produced);

  CRawInflate damaged;
  const unsigned char reserved[] = {0x07, 0x00};
  damaged.setInput(reserved, sizeof(reserved));
  EXPECT_EQ(Step::CORRUPT, damaged.inflate(out.data(), out.size(), produced));
  damaged.setInput(stream.data(), stream.size());
  // Once CORRUPT, even a good stream stays CORRUPT, and ended() stays false.
  EXPECT_EQ(Step::CORRUPT, damaged.inflate(out.data(), out.size(), produced));
  EXPECT_EQ(0u, produced);
  EXPECT_FALSE(damaged.ended());
}

}  // namespace
