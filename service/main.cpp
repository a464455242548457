// ottersend-signal [--listen 127.0.0.1:8080] [--public-url URL] [--db FILE] [--appversion FILE]
//                  [--ice-servers FILE] [--tls-cert FILE --tls-key FILE] [--behind-proxy PROXIES]
//                  [--max-connections N] [--ice-relay-only]
// ottersend-signal --export-page DIR [--page-service URL]
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stop_signals.h"
#include "service/command_line.h"
#include "service/page_export.h"
#include "service/signal_server.h"

using namespace ottersend;

int main(int argc, char** argv) {
  const StopSignals stop;  // before any thread starts

  auto cmd = service::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cmd) {
    std::cerr << "ottersend-signal: " << cmd.error().text() << std::endl;
    return 2;
  }
  switch (cmd->Do) {
    case service::CommandLine::Action::kHelp:
      std::cout << service::kUsage;
      return 0;
    case service::CommandLine::Action::kExportPage:
      if (auto st = service::ExportPage(cmd->ExportDir, cmd->PageService); !st) {
        std::cerr << "ottersend-signal: failed to export the page: " << st.error().text() << std::endl;
        return 1;
      }
      std::cout << "page written to " << cmd->ExportDir << std::endl;
      return 0;
    case service::CommandLine::Action::kServe:
      break;
  }

  // Every host keeps a connection open: as many as the system lets us.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  Logger log;
  auto server = service::SignalServer::Create(cmd->Server, log);
  if (!server) {
    std::cerr << "ottersend-signal: " << server.error().text() << std::endl;
    return 1;
  }
  if (auto st = (*server)->Start(); !st) {
    std::cerr << "ottersend-signal: " << st.error().text() << std::endl;
    return 1;
  }
  // Tools that start the service on port 0 read the chosen port here.
  std::cout << "listening " << (*server)->url() << std::endl;
  stop.Wait();
  (*server)->Stop();
  log.Info("signaling service stopped");
  return 0;
}
