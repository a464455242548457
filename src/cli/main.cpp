// ottersend-cli: the headless front end. Same start-up and shutdown path as
// the desktop app, without a window.
//
//   ottersend-cli [-l] [--server URL] [--config-dir DIR] serve
//   ottersend-cli [...] list [--json]
//   ottersend-cli [...] delete ID
//   ottersend-cli [...] share FILE...
//
// Exit status: 0 success, 1 failure (error text on standard error), 2 usage.
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "app/app.h"
#include "app/service_address.h"
#include "base/files.h"
#include "base/stop_signals.h"
#include "net/http_client.h"
#include "host/settings.h"
#include "cli/cli_shell.h"
#include "cli/engine.h"

using namespace ottersend;

namespace {

const char* kUsage =
    "usage: ottersend-cli [-l] [--server URL] [--config-dir DIR] COMMAND\n"
    "\n"
    "commands:\n"
    "  serve            restore and serve the saved shares until SIGINT or SIGTERM\n"
    "  list [--json]    list the saved shares\n"
    "  delete ID        delete a share\n"
    "  share FILE...    share files, print \"ID URL\" for each, then serve\n"
    "\n"
    "options:\n"
    "  -l               use localhost signaling server\n"
    "  --server URL     signaling service base URL (else $OTTERSEND_SERVER, else the\n"
    "                   address saved from the desktop app's Support view)\n"
    "  --config-dir DIR directory of settings.json and transfers.json\n";

int UsageError(const std::string& problem) {
  std::cerr << "ottersend-cli: " << problem << "\n" << kUsage;
  return 2;
}

int Fail(const std::string& text) {
  std::cerr << "ottersend-cli: " << text << std::endl;
  return 1;
}

void PrintList(const Json& list, bool asJson) {
  if (asJson) {
    std::cout << DumpIndented(list) << std::endl;
    return;
  }
  for (const auto& t : list) {
    std::string status = t["DownloadStatus"].get<std::string>();
    std::cout << t["ID"].get<std::string>() << "  " << t["URL"].get<std::string>() << "  "
              << t["FileName"].get<std::string>() << "  " << t["FileSize"].get<int64_t>() << " bytes  expires "
              << t["TimeOutUTC"].get<std::string>() << "  downloads " << t["Downloads"].get<int64_t>() << "  "
              << (status.empty() ? "disabled" : status) << "\n";
  }
}

// The thread that waits for SIGINT or SIGTERM and then ends a scope. It
// ends, and is joined, when the scope ends or the owner goes.
class StopOnSignal {
 public:
  StopOnSignal(const StopSignals& signals, ScopePtr scope)
      : scope_(std::move(scope)), thread_([&signals, s = scope_] {
          if (signals.Wait(*s)) s->Cancel();
        }) {}
  ~StopOnSignal() {
    scope_->Cancel();
    thread_.join();
  }

 private:
  const ScopePtr scope_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const StopSignals stop;  // before any thread starts

  app::AppConfig config = app::AppConfig::Defaults();
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& a = args[i];
    if (a == "-l") {
      config.commandLine.Localhost = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--server" && i + 1 < args.size()) {
      auto url = app::NormalizeServiceURL(args[++i]);
      if (!url) return UsageError(url.error().text());
      config.serverURL = *url;
    } else if (a == "--config-dir" && i + 1 < args.size()) {
      config.configDir = args[++i];
    } else {
      return UsageError("unknown or incomplete option " + a);
    }
  }
  if (i == args.size()) return UsageError("missing command");
  std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());

  bool asJson = false;
  if (command == "list") {
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json")) return UsageError("list takes only --json");
    asJson = rest.size() == 1;
  } else if (command == "delete") {
    if (rest.size() != 1) return UsageError("delete takes one ID");
  } else if (command == "serve") {
    if (!rest.empty()) return UsageError("serve takes no arguments");
  } else if (command == "share") {
    if (rest.empty()) return UsageError("share needs at least one file");
  } else {
    return UsageError("unknown command " + command);
  }

  // The log goes to standard error so that standard output carries results.
  Logger log(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  cli::CliShell shell;
  net::CurlHttpClient http;
  bool serving = command == "serve" || command == "share";
  // Listing and deleting never arm a share nor ask for updates.
  std::unique_ptr<rtc::PeerConnectionFactory> factory = serving ? cli::MakeEngine(log) : nullptr;
  config.startupTask = serving;

  app::App application(shell, log, config, http, factory.get());
  ScopePtr root = Scope::Root();
  // While serving, SIGINT and SIGTERM end the root scope, and with it the
  // app scope: a share being created or a request the service leaves
  // hanging is abandoned and the program goes on to its shutdown. Declared
  // after the App, so that it is joined before the App goes.
  std::optional<StopOnSignal> stopper;
  if (serving) stopper.emplace(stop, root);
  application.startup(root);

  if (command == "list") {
    PrintList(application.GetAllTransfers(), asJson);
    return 0;
  }
  if (command == "delete") {
    if (!application.manager()->GetTransfer(rest[0])) return Fail("no share with ID " + rest[0]);
    application.DeleteTransfer(rest[0]);
    return 0;
  }

  int status = 0;
  if (command == "share") {
    size_t created = 0;
    for (const auto& file : rest) {
      if (root->Done()) break;
      auto t = application.manager()->NewTransfer(file);
      if (!t) {
        std::cerr << "ottersend-cli: " << t.error().text() << std::endl;
        status = 1;
      } else if (!*t) {
        std::cerr << "ottersend-cli: " << file << " is already shared" << std::endl;
      } else {
        std::cout << (*t)->ID << " " << (*t)->Link() << std::endl;
        ++created;
      }
    }
    if (created == 0 && status != 0) {
      application.shutdown(root);
      return status;
    }
  }

  root->Wait();
  application.shutdown(root);
  return status;
}
