/*
 * Bounds what each receiver gets; the shared count is read on each call.
 */
#include "host/chunk_window.h"

#include <algorithm>

namespace ottersend::host {

int64_t GrantChunkSize(int64_t base, int64_t asked, int64_t blockSize) {
  int64_t size = base;
  while (size * 2 <= std::min(asked, kMaxChunkSize) && blockSize % (size * 2) == 0) size *= 2;
  return size;
}

int64_t ChunkWindow::Grant(int64_t asked) { return std::clamp<int64_t>(asked, 1, kMaxWindow); }

int64_t ChunkWindow::Part::ChunksInFlight() const {
  // Five receivers get 25 each; forty would get 3, raised to 4 unless less was granted.
  const int64_t even = kChunksInFlight / std::max<int64_t>(w_.sending_.load(), 1);
  return std::min(granted_, std::max(even, kMinChunksInFlight));
}

}  // namespace ottersend::host
