// The chunks a receiver may have in flight: what it asked for, within
// bounds, and its part of what all receivers being sent chunks have
// together. One per process, owned by the registry; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace ottersend::host {

// The largest window a receiver may ask for; more would not speed anything
// up and would let a receiver make the sender buffer without bound.
inline constexpr int64_t kMaxWindow = 64;

// Chunks in flight that all receivers have together, across every share
// (48 chunks of 32 KiB: 1.5 MiB, a download page's widest window). Each
// receiver being sent chunks gets an even part, at least kMinChunksInFlight
// and at most the window it asked for, so what the sender buffers, and
// keeps queued before its uplink, stays bounded however many come.
// Measured through an emulated 100 Mbit/s link with four download pages at
// once (two runs each): 48 together carried 9.2 MB/s at 0 ms and 9.2 at
// 50 ms; 128 (each page its whole window of 32) overflowed the link's
// queue, hundreds of packets lost at both, and carried 8.3 and 4.1 (each
// loss costs a data channel round trips to recover); 32 carried 10.3 and
// 8.8, its parts too small for 50 ms.
inline constexpr int64_t kChunksInFlight = 48;
inline constexpr int64_t kMinChunksInFlight = 4;

// The largest chunk a receiver may ask for: as bytes or as base64 text, a
// chunk's message stays within the smallest message browsers take
// (256 KiB).
inline constexpr int64_t kMaxChunkSize = 128 << 10;

// The chunk size a receiver that asked for chunks of up to `asked` bytes
// is sent: the sender's own `base` doubled while that stays within what it
// asked, kMaxChunkSize and a whole part of `blockSize` (so that a block is
// whole chunks and a download continues at a chunk boundary).
int64_t GrantChunkSize(int64_t base, int64_t asked, int64_t blockSize);

class ChunkWindow {
 public:
  // The window a receiver's meta acknowledgement asked for, as the sender
  // grants it: 1 to kMaxWindow. Windows count chunks of the sender's own
  // size; a receiver sent larger chunks has as many bytes in flight, in
  // fewer chunks.
  static int64_t Grant(int64_t asked);

  // One receiver being sent chunks, from its Part's making until Finish or
  // its end:
  // meanwhile it counts among the receivers that split kChunksInFlight.
  class Part {
   public:
    Part(ChunkWindow& w, int64_t granted) : w_(w), granted_(granted) { ++w_.sending_; }
    ~Part() { Finish(); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    // The receiver has acknowledged its last chunk: it has none in flight
    // any more, and the others may have its part.
    void Finish() {
      if (!finished_) --w_.sending_;
      finished_ = true;
    }
    // Chunks this receiver may have in flight now; follows receivers
    // coming and going.
    int64_t ChunksInFlight() const;

   private:
    ChunkWindow& w_;        // the registry's, which outlives every sender task
    const int64_t granted_;  // what Grant gave the receiver
    bool finished_ = false;
  };

 private:
  std::atomic<int64_t> sending_{0};  // receivers being sent chunks
};

}  // namespace ottersend::host
