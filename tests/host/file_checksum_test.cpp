// The file checksum against coreutils' `b2sum -l 256` on sizes around the
// hasher's 128-byte blocks and the reader's 1 MiB blocks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "host/chunk_window.h"
#include "host/file_checksum.h"
#include "support/temp_dir.h"

namespace ottersend::host {
namespace {

std::string B2sum(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("b2sum -l 256 '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

TEST(FileChecksum, MatchesB2sumAcrossBlockEdges) {
  testing::TempDir dir;
  std::mt19937 rng(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{1} << 20,
                      (size_t{1} << 20) + 1, (size_t{3} << 20) + 5}) {
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    std::string path = dir.Write("f" + std::to_string(size), content);
    std::vector<int64_t> told;
    auto sum = CalculateFileChecksum(path, nullptr, [&](int64_t hashed) { told.push_back(hashed); });
    ASSERT_TRUE(sum.ok()) << sum.error().text();
    EXPECT_EQ(*sum, B2sum(path)) << "size " << size;
    EXPECT_EQ(told.empty() ? 0 : told.back(), static_cast<int64_t>(size)) << "progress ends at the size";
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  }
}

// A share announces its size when it is made: only that much is hashed, and
// a file that has grown since hashes as its announced prefix.
TEST(FileChecksum, HashesTheSharedSizeOnly) {
  testing::TempDir dir;
  std::string content((size_t{1} << 20) + 3, 'x');
  std::string prefix = dir.Write("prefix", content);
  std::string grown = dir.Write("grown", content + "appended later");
  auto sum = CalculateFileChecksum(grown, nullptr, {}, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  EXPECT_EQ(*sum, B2sum(prefix));
  auto shorter = CalculateFileChecksum(prefix, nullptr, {}, static_cast<int64_t>(content.size()) + 1);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().text(), "failed to hash file: " + prefix + " is shorter than its shared size");
}

// CRC-32 as the download page computes it (reflected 0xEDB88320), bit by
// bit: what the blocks' checksums must agree with.
uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(FileChecksum, BlocksAreWholeChunksAndTheirChecksumsMatchInEitherPass) {
  const struct {
    int64_t size, chunk, block;
  } sizes[] = {
      {0, 32768, 1 << 20},
      {int64_t{4096} << 20, 32768, 1 << 20},
      {(int64_t{4096} << 20) + 1, 32768, 2 << 20},
      {int64_t{100} << 30, 32768, 32 << 20},
      {5, 100000, 1100000},  // a whole number of chunks
  };
  for (const auto& c : sizes) EXPECT_EQ(BlockSizeFor(c.size, c.chunk), c.block) << c.size << " " << c.chunk;

  // A receiver asking for larger chunks gets the sender's own doubled, as
  // far as it asked, within the largest, and always a whole part of a
  // block: a download continues at a block boundary, which must be a chunk
  // boundary too.
  const struct {
    int64_t base, asked, block, granted;
  } grants[] = {
      {32768, 0, 1 << 20, 32768},             // asked nothing
      {32768, 131072, 1 << 20, 131072},       // what the page asks
      {32768, 100000, 1 << 20, 65536},        // never more than asked
      {32768, int64_t{1} << 30, 32 << 20, kMaxChunkSize},
      {32768, 16384, 1 << 20, 32768},         // never less than its own
      {100000, 131072, 1100000, 100000},      // a block of 11 chunks cannot be halved
      {16384, 131072, 1 << 20, 131072},
  };
  for (const auto& g : grants)
    EXPECT_EQ(GrantChunkSize(g.base, g.asked, g.block), g.granted) << g.base << " " << g.asked << " " << g.block;

  testing::TempDir dir;
  std::mt19937 rng(9);
  std::string content((size_t{5} << 19) + 3, '\0');  // two whole blocks and a short one
  for (auto& ch : content) ch = static_cast<char>(rng());
  auto path = dir.Write("f", content);
  BlockChecksums withHash{1 << 20, {}};
  ASSERT_TRUE(CalculateFileChecksum(path, nullptr, {}, -1, &withHash).ok());
  ASSERT_EQ(withHash.Crc32.size(), 3u);
  std::string hex;
  for (size_t i = 0; i < 3; ++i) {
    char h[9];
    std::snprintf(h, sizeof h, "%08x", Crc32(std::string_view(content).substr(i << 20, size_t{1} << 20)));
    hex += h;
  }
  EXPECT_EQ(withHash.Hex(), hex);

  int fd = ::open(path.c_str(), O_RDONLY);
  auto alone = CalculateBlockChecksums(fd, static_cast<int64_t>(content.size()), 1 << 20, nullptr);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the file's position is left alone";
  ::close(fd);
  ASSERT_TRUE(alone.ok()) << alone.error().text();
  EXPECT_EQ(alone->Hex(), hex);
}

TEST(FileChecksum, MissingFileAndCancellation) {
  testing::TempDir dir;
  auto missing = CalculateFileChecksum(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("failed to open file: ", 0), 0u) << missing.error().text();

  auto scope = Scope::Root();
  scope->Cancel();
  auto cancelled = CalculateFileChecksum(dir.Write("a", "abc"), scope);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "failed to hash file: context canceled");
}

}  // namespace
}  // namespace ottersend::host
