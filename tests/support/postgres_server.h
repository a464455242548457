// A private PostgreSQL server for tests: a fresh cluster in a temporary
// directory, reached only through a Unix socket there, stopped and removed
// afterwards. PostgreSQL refuses to run as root: as root, the server runs as
// the "postgres" user of Debian's package.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace ottersend::testing {

class PostgresServer {
 public:
  PostgresServer() {
    std::string bin;
    std::error_code ec;
    // The newest installed version.
    for (const auto& v : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
      if (std::filesystem::exists(v.path() / "bin/initdb") && (v.path() / "bin").string() > bin)
        bin = (v.path() / "bin").string();
    if (bin.empty()) {
      problem_ = "PostgreSQL is not installed (scripts/setup installs it)";
      return;
    }
    const std::string data = dir_ / "data";
    const std::string as = ::getuid() == 0 ? "runuser -u postgres -- " : "";
    if (::getuid() == 0) Run("chown postgres " + dir_.path());
    if (!Run(as + bin + "/initdb -D " + data + " -A trust -U postgres -E UTF8 --no-sync >" + dir_.path() +
             "/initdb.log 2>&1")) {
      problem_ = "initdb failed: " + TempDir::Read(dir_ / "initdb.log");
      return;
    }
    // Only the socket in the directory; fsync off: nothing here must
    // survive a crash. Stopped at the end even if starting seemed to fail.
    start_ = as + bin + "/pg_ctl -D " + data + " -l " + (dir_ / "server.log") + " -w -o \"-k " + dir_.path() +
             " -c listen_addresses='' -p 5432 -F\" start >/dev/null 2>&1";
    stop_ = as + bin + "/pg_ctl -D " + data + " -m immediate stop >/dev/null 2>&1";
    if (!Start()) {
      problem_ = "the server did not start: " + TempDir::Read(dir_ / "server.log");
      return;
    }
    uri_ = UriOf("postgres");
    createdb_ = bin + "/createdb -h " + dir_.path() + " -p 5432 -U postgres ";
    dropdb_ = bin + "/dropdb --if-exists -h " + dir_.path() + " -p 5432 -U postgres ";
  }
  ~PostgresServer() {
    if (!stop_.empty()) Stop();
  }

  // An outage, and the end of it.
  bool Stop() { return Run(stop_); }
  bool Start() { return Run(start_); }

  // Empty when the server runs.
  const std::string& problem() const { return problem_; }
  const std::string& uri() const { return uri_; }
  // A new empty database `name` on the server (one of that name made
  // before is dropped), for a test that needs one of its own; its URI, or
  // empty when it could not be made.
  std::string NewDatabase(const std::string& name) {
    Run(dropdb_ + name + " >/dev/null 2>&1");
    return Run(createdb_ + name + " >/dev/null 2>&1") ? UriOf(name) : "";
  }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string UriOf(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_.path() + "&port=5432&user=postgres";
  }

  TempDir dir_;
  std::string problem_, uri_, start_, stop_, createdb_, dropdb_;
};

}  // namespace ottersend::testing
