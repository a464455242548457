/*
 * Tests the base library piece by piece: log lines, error chains, cancellable scopes, the task
 * group, time, JSON, files and the BLAKE2b hasher. The tests share no fixture, and those that
 * touch files each use a temporary directory of their own. The umask belongs to the whole process,
 * so tests that tighten it set 022 again right after the write. The scope and task tests run on
 * the real clock and leave wide margins for a slow machine.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/blake2b.h"
#include "base/cancel.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/time.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ottersend {
namespace {

using namespace std::chrono_literals;

TEST(Log, LineHasClockLevelSourceMessageAndAttributes) {
  testing::LogCapture cap;
  auto child = cap.logger().With({{"transferID", "07-1216-21"}});
  child.Warn("skipping unavailable file", {{"path", "/tmp/a b.txt"}, {"count", 3}, {"error", Error("x: y")}});
  cap.logger().Debug("plain");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The clock and the source line vary, so they are matched by pattern. Levels are padded to equal
  // width, hence two spaces after WARN. Only values containing spaces are quoted: path and error
  // are, count and transferID are not.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"((0[1-9]|1[0-2]):[0-5]\d:[0-5]\d (AM|PM) WARN  base_test\.cpp:\d+ )"
                                                    R"(skipping unavailable file transferID=07-1216-21 )"
                                                    R"(path="/tmp/a b\.txt" count=3 error="x: y")")))
      << lines[0];
  EXPECT_NE(lines[1].find("DEBUG base_test.cpp:"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("transferID"), std::string::npos) << "the parent keeps no child attributes";
}

TEST(Errors, WrapBuildsThePrefixChain) {
  Error cause("file is empty");
  EXPECT_EQ(wrap("failed to validate file `a`", cause).text(), "failed to validate file `a`: file is empty");
  // An Error converts to a failed Result of another type, so a function can return wrap(...)
  // directly.
  Result<int> r = wrap("outer", wrap("inner", cause));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "outer: inner: file is empty");
}

TEST(Scope, CancelEndsDescendantsButNotParent) {
  auto root = Scope::Root();
  auto mid = root->Child();
  auto leaf = mid->Child();
  bool called = false;
  auto reg = leaf->OnEnd([&] { called = true; });
  // The callback has run by the time Cancel returns: the test reads the plain bool below without
  // waiting.
  mid->Cancel();
  EXPECT_TRUE(leaf->Done());
  EXPECT_TRUE(called);
  EXPECT_EQ(leaf->Err(), "context canceled");
  EXPECT_FALSE(root->Done());
  EXPECT_TRUE(mid->Child()->Done()) << "a child of an ended scope starts ended";
}

TEST(Scope, DeadlineEndsScopeAndWaits) {
  auto root = Scope::Root();
  auto timed = root->WithTimeout(50ms);
  // The child sets no deadline of its own; it has to end through its parent's, and with the same
  // reason.
  auto below = timed->Child();
  EXPECT_FALSE(below->Done());
  auto start = std::chrono::steady_clock::now();
  below->Wait();
  // The limit is slightly under 50 ms because the deadline was set before start was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_EQ(below->Err(), "context deadline exceeded");
  EXPECT_TRUE(timed->DeadlineExceeded());
  EXPECT_FALSE(root->Done());
}

TEST(Scope, SleepEndsEarlyOnCancel) {
  auto s = Scope::Root();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    s->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Sleep returns false when the scope ends first and true when the full time has passed, as the
  // last line of the test shows. The 5 s limit lies far from both the 20 ms cancel and the 10 s
  // sleep.
  EXPECT_FALSE(s->Sleep(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The thread uses s by reference, so it must finish before s goes out of scope.
  canceller.join();
  EXPECT_TRUE(Scope::Root()->Sleep(1ms));
}

// A task's captures may need the thread that reaps finished tasks (closing a
// connection waits for the WebRTC signaling thread, which spawns tasks from
// its callbacks): they are released before the task can be reaped.
TEST(TaskGroup, WhatATaskHoldsIsReleasedBeforeItCanBeReaped) {
  TaskGroup group;
  Signal ran, reaperDone;
  struct NeedsReaper {
    Signal* reaper;
    // Plays a capture whose release depends on the reaping thread: destruction blocks until
    // reaperDone is given.
    ~NeedsReaper() { reaper->Wait(Scope::Root()); }
  };
  std::shared_ptr<NeedsReaper> holder(new NeedsReaper{&reaperDone});
  // The pointer is moved in, so the task holds the only reference and the blocking destructor runs
  // when the task lets go of it.
  group.Spawn([holder = std::move(holder), &ran] { ran.Give(); });
  ASSERT_TRUE(ran.Wait(Scope::Root()));
  // Gives the first task time to leave its body and reach the destructor.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Runs on another thread so that a blocked Spawn shows up as a timeout instead of hanging the
  // test here.
  auto spawn = std::async(std::launch::async, [&] { group.Spawn([] {}); });
  bool returned = spawn.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Has to come before the end of the test: the future's destructor waits for its thread, which
  // could otherwise stay blocked in Spawn for good.
  reaperDone.Give();  // releases the task either way
  EXPECT_TRUE(returned) << "Spawn waited for a task that waits for it";
}

TEST(Time, FormatsAndParses) {
  struct Case {
    std::string in, out;
  };
  // Output is in UTC: 14:16:21.25 at +02:00 becomes 12:16:21.25Z, and 00:16:21 at -01:30 becomes
  // 01:46:21Z. Trailing zeros of the fraction are dropped, down to no fraction at all.
  std::vector<Case> cases = {
      {"2025-04-07T12:16:21Z", "2025-04-07T12:16:21Z"},
      {"2025-04-07T12:16:21.500000000Z", "2025-04-07T12:16:21.5Z"},
      {"2025-04-07T12:16:21.123456789Z", "2025-04-07T12:16:21.123456789Z"},
      {"2025-04-07T14:16:21.25+02:00", "2025-04-07T12:16:21.25Z"},
      {"2025-04-07T00:16:21-01:30", "2025-04-07T01:46:21Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  // In turn: empty, no time, no zone, a day February does not have, a character after the end, and
  // an hour out of range.
  for (const char* bad : {"", "2025-04-07", "2025-04-07T12:16:21", "2025-02-30T00:00:00Z", "2025-04-07T12:16:21Zx",
                          "2025-04-07T25:00:00Z"})
    EXPECT_FALSE(Time::Parse(bad).ok()) << bad;
  auto a = *Time::Parse("2025-04-07T12:00:00Z");
  EXPECT_EQ(a.Add(std::chrono::hours(72)).Format(), "2025-04-10T12:00:00Z");
  EXPECT_EQ(*Time::Parse("2025-04-07T14:00:00+02:00"), a) << "same instant, other offset";
}

TEST(Json, ReaderMatchesKeysInAnyCaseAndReportsWrongTypes) {
  auto j = ParseJson(R"({"hostid":"a","HOSTVERSION":"b","Unknown":1,"BufferSize":"x","IsProduction":true})");
  ASSERT_TRUE(j.ok());
  std::string id, version;
  // A starting value that the wrong-typed BufferSize must leave untouched.
  int64_t size = 7;
  bool prod = false;
  ObjectReader r(*j, "settingsT");
  r.Text("HostID", id);
  r.Text("HostVersion", version);
  r.Int("BufferSize", size);
  r.Bool("IsProduction", prod);
  EXPECT_EQ(id, "a");
  EXPECT_EQ(version, "b");
  EXPECT_TRUE(prod) << "fields after a bad one are still taken";
  EXPECT_EQ(size, 7);
  ASSERT_FALSE(r.ok());
  // The reader keeps the error though a later field was read well, so one check after all fields
  // is enough.
  EXPECT_NE(r.status().error().text().find("BufferSize"), std::string::npos);

  Json out = Json::object();
  // Keys are added in the order b, a and must be written that way, not sorted.
  out["b"] = 1;
  out["a"] = Json::array();
  EXPECT_EQ(DumpIndented(out), "{\n  \"b\": 1,\n  \"a\": []\n}");
  EXPECT_EQ(DumpCompact(out), R"({"b":1,"a":[]})");
  EXPECT_FALSE(ParseJson("{").ok());
}

TEST(Json, IsValidUTF8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The last row gives its length, 10, because a string built from the bare literal would stop at
  // the nul byte.
  std::vector<Case> cases = {
      {"", true},
      {"plain/ascii.txt", true},
      {"caf\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},                // U+20AC
      {"\xf0\x9f\xa6\xa6", true},            // U+1F9A6
      {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF, the last code point
      {"\xff", false},                       // never in UTF-8
      {"caf\xe9", false},                     // Latin-1
      {"\xc3", false},                       // cut short
      {"\xe2\x82", false},                   // cut short
      {"\xc0\xaf", false},                   // overlong "/"
      {"\xe0\x80\xaf", false},               // overlong "/"
      {"\xed\xa0\x80", false},               // surrogate U+D800
      {"\xf4\x90\x80\x80", false},           // past U+10FFFF
      {"\xe2\x28\xa1", false},               // bad continuation
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode644) {
  testing::TempDir dir;
  std::string p = dir / "settings.json";
  ::umask(077);
  // With umask 077 in force, a file simply created with mode 0644 would end up 0600, so the mode
  // has to be set explicitly. The first text is longer than the second, so an overwrite in place
  // without truncation would leave a tail behind.
  ASSERT_TRUE(WriteFileAtomic(p, "first version, longer").ok());
  ASSERT_TRUE(WriteFileAtomic(p, "second").ok());
  ::umask(022);
  EXPECT_EQ(testing::TempDir::Read(p), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
  // A missing parent directory is an error; it is not created.
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/dir/x", "y").ok());
}

TEST(Files, AtomicWriteThroughSymlinkKeepsTheLink) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink("real/sub", dir / "subdir");
  struct Case {
    const char* link;
    std::string target;  // where the link points
    std::string lands;   // the file that must hold the bytes
  };
  // Row order matters: "chain" points at the link named "relative" that the first row creates, so
  // both land in real/a.json. The target of "dangling" does not exist before the write and has to
  // be created.
  std::vector<Case> cases = {
      {"relative", "real/a.json", dir / "real/a.json"},
      {"absolute", dir / "real/b.json", dir / "real/b.json"},
      {"chain", "relative", dir / "real/a.json"},
      {"dangling", "real/new.json", dir / "real/new.json"},
      // ".." after a linked directory is the real parent, not a lexical step back.
      {"through-dir", "subdir/../c.json", dir / "real/c.json"},
  };
  dir.Write("real/a.json", "old");
  dir.Write("real/b.json", "old");
  dir.Write("real/c.json", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.target, dir / c.link);
    std::string bytes = std::string("written via ") + c.link;
    ::umask(077);
    auto st = WriteFileAtomic(dir / c.link, bytes);
    ::umask(022);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_TRUE(fs::is_symlink(dir / c.link)) << "the link is not replaced";
    EXPECT_EQ(testing::TempDir::Read(c.lands), bytes);
    EXPECT_EQ(fs::status(c.lands).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  // A temporary file could be left beside the link or beside its target, so each directory
  // involved is searched.
  for (const auto& d : {dir.path(), dir / "real", dir / "real/sub"})
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // The two links point at each other, so following them never reaches a file. The error names the
  // path that was asked for, not one met on the way.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  auto st = WriteFileAtomic(dir / "loop-a", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "open " + dir / "loop-a" + ": too many levels of symbolic links");
}

TEST(Files, OpenForReadingOnlyOpensRegularFiles) {
  testing::TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int err;  // 0: opened
  };
  std::vector<Case> cases = {
      {dir.Write("f.txt", "content"), 0},
      {dir.path(), EISDIR},
      {fifo, EINVAL},  // with no writer a plain open would wait here forever
      {"/dev/null", EINVAL},
      {dir / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that a value left by the previous row cannot pass for this one.
    errno = 0;
    UniqueFd fd = OpenForReading(c.path);
    if (c.err == 0) {
      ASSERT_TRUE(fd.valid());
      int flags = ::fcntl(fd.get(), F_GETFL);
      // The descriptor must not stay non-blocking, or later reads could return early instead of
      // waiting.
      EXPECT_EQ(flags & O_NONBLOCK, 0) << "reads block as usual";
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    EXPECT_FALSE(fd.valid());
    // Checked before ReadFile runs, since that call may change errno. ReadFile then has to report
    // the same reason as text.
    EXPECT_EQ(errno, c.err);
    auto read = ReadFile(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), SysError("open", c.path, c.err).text());
  }
  EXPECT_EQ(ReadFile(fifo).error().text(), "open " + fifo + ": invalid argument");
}

TEST(Files, PathHelpers) {
  // A trailing slash is kept. At the root ".." has nowhere to go and vanishes, while in a relative
  // path the steps that climb above its start remain.
  EXPECT_EQ(CleanPath("/a/./b//c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(DirName("/a/b/settings.json"), "/a/b");
  EXPECT_EQ(DirName("settings.json"), ".");
  EXPECT_EQ(BaseName("/a/b.txt"), "b.txt");
  auto abs = AbsPath("x/./y");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, CleanPath(std::filesystem::current_path().string() + "/x/y"));
}

// The hasher against libsodium's BLAKE2b, with the input cut anywhere: the
// last block is compressed only once no more input can follow, even when the
// input so far ends on a block's edge.
TEST(Blake2b, MatchesLibsodiumWhereverTheInputIsCut) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  std::string input(1000, '\0');
  // The shifted term makes the pattern differ after 256 bytes, where i * 7 alone would repeat, so
  // mixed-up blocks change the digest.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + (i >> 5));
  auto bytes = [&](size_t at) { return reinterpret_cast<const unsigned char*>(input.data()) + at; };
  for (size_t digestBytes : {size_t{32}, size_t{64}}) {
    // BLAKE2b works on 128-byte blocks; these sizes sit on and around one and two full blocks.
    for (size_t size : {0, 1, 127, 128, 129, 256, 257, 1000}) {
      unsigned char want[64];
      crypto_generichash(want, digestBytes, bytes(0), size, nullptr, 0);
      for (size_t cut : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{129}, size / 2, size}) {
        if (cut > size) continue;
        Blake2b hasher(digestBytes);
        hasher.Update(bytes(0), cut);
        // An empty update must change nothing, even at cut 128, where a full block is waiting and
        // may still be the last.
        hasher.Update(bytes(cut), 0);
        hasher.Update(bytes(cut), size - cut);
        unsigned char got[64];
        hasher.Final(got);
        // Only the digest's own length is compared; with 32 bytes the rest of both arrays is never
        // written.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), digestBytes), std::string(reinterpret_cast<char*>(want), digestBytes))
            << "digest " << digestBytes << ", size " << size << ", cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace ottersend
