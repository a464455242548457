// The file checksum against coreutils' `b2sum -l 256` on sizes around the
// hasher's 128-byte blocks and the reader's 1 MiB blocks.
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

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
