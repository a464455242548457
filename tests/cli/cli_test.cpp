// Runs the real ottersend-cli binary.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"

// Spawns the command-line binary as a child process and checks its exit status, its output and the
// files it leaves in a temporary config directory. An in-process stub server stands in for the
// signaling service and records the requests it gets. A run's output goes to files rather than
// pipes, so a test can poll the log while the child still runs, then signal it and collect the
// result. Runs that share a directory also share those output files, so one must end before the
// next starts.
extern char** environ;

namespace ottersend {
namespace {

using testing::StubServer;
using testing::TempDir;

struct Outcome {
  // The exit code, or 128 plus the signal number if a signal ended the child.
  int status = -1;
  std::string out, err;
};

// One run of the binary. Call Signal and WaitForLog as needed, then Wait once: it reaps the child,
// after which the process ID no longer names it.
class Cli {
 public:
  // Starts the CLI with stdout/stderr redirected to files in `dir`.
  Cli(const TempDir& dir, std::vector<std::string> args) : dir_(dir) {
    std::vector<std::string> all = {OTTERSEND_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must neither change nor go away before
    // the spawn below.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating drops the output of an earlier run in the same directory, so a log search cannot
    // match stale text.
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  Outcome Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    // SIGTERM is 15, so a child it kills gives 143, which no test mistakes for the statuses 0, 1
    // and 2 expected here.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), TempDir::Read(dir_ / "stdout"),
            TempDir::Read(dir_ / "stderr")};
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits until standard error shows `text` (the CLI logs there).
  bool WaitForLog(const std::string& text) {
    // 500 rounds of 10 ms give the log about 5 s. Each round rereads the file from its start, so
    // text logged before the call is found too.
    for (int i = 0; i < 500; ++i) {
      if (TempDir::Read(dir_ / "stderr").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // Held by reference: the directory must outlive this object.
  const TempDir& dir_;
  pid_t pid_ = -1;
};

TEST(Cli, ExitStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr;
  };
  // Status 2 stands for a malformed command line, 1 for a well-formed command that failed.
  std::vector<Case> cases = {
      {{}, 2, "missing command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"--bogus", "serve"}, 2, "unknown or incomplete option --bogus"},
      {{"--config-dir"}, 2, "unknown or incomplete option"},
      {{"list", "extra"}, 2, "usage:"},
      {{"delete"}, 2, "delete takes one ID"},
      {{"share"}, 2, "share needs at least one file"},
      {{"-h"}, 0, ""},
      {{"--config-dir", dir / "cfg", "list"}, 0, ""},
      {{"--config-dir", dir / "cfg", "delete", "nope"}, 1, "no share with ID nope"},
      {{"--config-dir", dir / "cfg", "--server", "http://127.0.0.1:9", "share", dir / "missing"}, 1,
       "failed to validate file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = Cli(dir, c.args).Wait();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
}

TEST(Cli, ServeUntilSigtermWritesDefaultFiles) {
  TempDir dir;
  StubServer server([](const httplib::Request&) { return StubServer::Reply{404, ""}; });
  Cli cli(dir, {"--config-dir", dir / "cfg", "--server", server.url(), "serve"});
  // A signal sent before the child handles it would kill it, giving 143 instead of a clean exit.
  ASSERT_TRUE(cli.WaitForLog("transfers active"));
  cli.Signal(SIGTERM);
  Outcome r = cli.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Shutdown complete"), std::string::npos);
  EXPECT_EQ(TempDir::Read(dir / "cfg/transfers.json"), "[]");
  std::string settings = TempDir::Read(dir / "cfg/settings.json");
  EXPECT_TRUE(settings.starts_with("{\n  \"HostID\": \"")) << settings;
  auto saved = ParseJson(settings);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["HostID"].get<std::string>().size(), 36u) << "a first start still gets a host ID";
  EXPECT_NE(settings.find("\"ICEServersList\": [\n    {\n      \"credentialType\": \"password\",\n      \"urls\": [\n"),
            std::string::npos);
  EXPECT_EQ(settings.back(), '}');
  struct stat st {};
  ASSERT_EQ(stat((dir / "cfg/settings.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the host ID";
}

TEST(Cli, ShareListAndDelete) {
  TempDir dir;
  StubServer server([](const httplib::Request&) { return StubServer::Reply{202, ""}; });
  std::string file = dir.Write("data.bin", "0123456789");
  std::vector<std::string> common = {"--config-dir", dir / "cfg", "--server", server.url()};
  auto with = [&](std::vector<std::string> more) {
    auto all = common;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  Cli sharing(dir, with({"share", file}));
  ASSERT_TRUE(sharing.WaitForLog("transferManager"));
  sharing.Signal(SIGINT);
  Outcome shared = sharing.Wait();
  ASSERT_EQ(shared.status, 0) << shared.err;
  auto space = shared.out.find(' ');
  ASSERT_NE(space, std::string::npos) << shared.out;
  std::string id = shared.out.substr(0, space);
  // The link pins the sender after its '#'.
  const std::string link = shared.out.substr(space + 1, shared.out.size() - space - 2);
  EXPECT_TRUE(std::regex_match(link, std::regex(server.url() + "/dl/" + id + "#fp=[A-Za-z0-9_-]{22}"))) << link;

  // A new process lists the share, so the ID and link must come from what the first one saved.
  Outcome listed = Cli(dir, with({"list", "--json"})).Wait();
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"ID\": \"" + id + "\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"URL\": \"" + link + "\""), std::string::npos) << "listing needs no engine for it";

  Outcome deleted = Cli(dir, with({"delete", id})).Wait();
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(TempDir::Read(dir / "cfg/transfers.json"), "[]");
  // Counts over the requests of all three runs: stopping the sharing process must not withdraw the
  // share, only the delete does.
  size_t deletes = 0;
  for (const auto& req : server.requests()) deletes += req.body.find("\"command\":25") != std::string::npos;
  EXPECT_EQ(deletes, 1u);
}

// SIGTERM while the service accepts requests and never answers: the update
// check, a share's registration or the polls of a restored share are in
// flight. The CLI aborts them, saves and exits within 2 s.
TEST(Cli, SigtermWhileTheServiceHangsExitsWithinTwoSeconds) {
  TempDir dir;
  // Off while the first share registers and is saved, then on for the cases below.
  std::atomic<bool> hang = false;
  StubServer server([&](const httplib::Request&) {
    StubServer::Reply r{202, ""};
    r.hang = hang;
    return r;
  });
  std::string file = dir.Write("data.bin", "0123456789");
  std::vector<std::string> common = {"--config-dir", dir / "cfg", "--server", server.url()};
  Cli sharing(dir, [&] {
    auto a = common;
    a.insert(a.end(), {"share", file});
    return a;
  }());
  ASSERT_TRUE(sharing.WaitForLog("transferManager"));
  sharing.Signal(SIGINT);
  ASSERT_EQ(sharing.Wait().status, 0);
  hang = true;

  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string request;  // the request that hangs when the signal comes
    int status;
    std::string inErr;
  };
  // The config directory decides what is in flight: "empty" has no share to poll for, "other" gets
  // a new one, and "cfg" holds the share saved above.
  std::vector<Case> cases = {
      {"update check", {"--config-dir", dir / "empty", "--server", server.url(), "serve"}, "GET /appversion", 0, ""},
      {"registration of a new share",
       {"--config-dir", dir / "other", "--server", server.url(), "share", file},
       "POST /sender",
       1,
       "failed to send transfer init message"},
      {"polls of a restored share", {"--config-dir", dir / "cfg", "--server", server.url(), "serve"}, "POST /sender", 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier runs. Without this mark, an old "POST /sender"
    // would pass for the new child's and the signal would come too early.
    size_t before = server.requests().size();
    Cli cli(dir, c.command);
    bool inFlight = false;
    // Waits up to about 20 s for the request to arrive.
    for (int i = 0; i < 2000 && !inFlight; ++i) {
      auto requests = server.requests();
      for (size_t k = before; k < requests.size(); ++k)
        inFlight |= requests[k].method + " " + requests[k].path == c.request;
      if (!inFlight) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(inFlight);
    // Started before the signal, so the limit covers the whole shutdown until the child is reaped.
    auto start = std::chrono::steady_clock::now();
    cli.Signal(SIGTERM);
    Outcome r = cli.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Shutdown complete"), std::string::npos) << r.err;
  }
  EXPECT_NE(TempDir::Read(dir / "cfg/transfers.json").find("data.bin"), std::string::npos) << "the saved share is kept";
  // A share whose registration was aborted is not saved.
  EXPECT_EQ(TempDir::Read(dir / "other/transfers.json"), "[]");
}

}  // namespace
}  // namespace ottersend
