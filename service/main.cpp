// ottersend-signal [--listen 127.0.0.1:8080] [--public-url URL] [--db FILE] [--appversion FILE]
//                  [--ice-servers FILE] [--tls-cert FILE --tls-key FILE] [--behind-proxy]
//                  [--open-polls] [--max-connections N] [--ice-relay-only]
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stop_signals.h"
#include "service/signal_server.h"

using namespace ottersend;

namespace {

const char* kUsage =
    "usage: ottersend-signal [--listen HOST:PORT] [--public-url URL] [--db FILE] [--appversion FILE]\n"
    "                        [--ice-servers FILE] [--tls-cert FILE --tls-key FILE] [--behind-proxy]\n"
    "                        [--open-polls] [--max-connections N] [--ice-relay-only]\n"
    "  --listen      address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --public-url  base URL the service is reached at (default http://HOST:PORT)\n"
    "  --db          SQLite file of registered shares (default ottersend-signal.db), or a\n"
    "                PostgreSQL URI (postgresql://...) that several instances share\n"
    "  --appversion  JSON file answered on /appversion (default: a built-in record)\n"
    "  --ice-servers JSON list of STUN/TURN servers for receivers, as the app's ICEServersList\n"
    "                (default: two public STUN servers)\n"
    "  --tls-cert    PEM certificate (chain) to serve HTTPS with; needs --tls-key\n"
    "  --tls-key     PEM private key of that certificate\n"
    "  --behind-proxy  trust X-Forwarded-For/-Proto/-Host of a reverse proxy for limits and links\n"
    "  --open-polls  serve polls and answers that name no host (senders of earlier versions)\n"
    "  --max-connections  open connections at most (default 20000); hosts keep theirs open\n"
    "  --ice-relay-only  receivers connect only through the TURN servers of --ice-servers\n";

}  // namespace

int main(int argc, char** argv) {
  const StopSignals stop;  // before any thread starts

  service::ServerOptions opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--open-polls" || a == "--behind-proxy" || a == "--ice-relay-only") {
      (a == "--open-polls" ? opt.OpenPolls : a == "--behind-proxy" ? opt.BehindProxy : opt.ICERelayOnly) = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::cerr << "ottersend-signal: missing value for " << a << "\n" << kUsage;
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "--listen") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::cerr << "ottersend-signal: --listen needs HOST:PORT\n";
        return 2;
      }
      opt.Host = v.substr(0, colon);
      try {
        opt.Port = std::stoi(v.substr(colon + 1));
      } catch (...) {
        std::cerr << "ottersend-signal: bad port in " << v << "\n";
        return 2;
      }
    } else if (a == "--public-url") {
      opt.PublicURL = v;
      while (!opt.PublicURL.empty() && opt.PublicURL.back() == '/') opt.PublicURL.pop_back();
    } else if (a == "--db") {
      opt.DBPath = v;
    } else if (a == "--appversion") {
      opt.AppVersionFile = v;
    } else if (a == "--ice-servers") {
      auto servers = service::LoadICEServers(v);
      if (!servers) {
        std::cerr << "ottersend-signal: " << servers.error().text() << "\n";
        return 2;
      }
      opt.ICEServers = std::move(*servers);
    } else if (a == "--tls-cert") {
      opt.TLSCertFile = v;
    } else if (a == "--tls-key") {
      opt.TLSKeyFile = v;
    } else if (a == "--max-connections") {
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 16 || n > 1000000) {
        std::cerr << "ottersend-signal: --max-connections needs a number from 16 to 1000000\n";
        return 2;
      }
      opt.MaxConnections = static_cast<unsigned>(n);
    } else {
      std::cerr << "ottersend-signal: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }

  // Every host keeps a connection open: as many as the system lets us.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  if (opt.ICERelayOnly && opt.ICEServers.dump().find("\"turn") == std::string::npos) {
    std::cerr << "ottersend-signal: --ice-relay-only needs a TURN server in --ice-servers\n";
    return 2;
  }

  Logger log;
  auto server = service::SignalServer::Create(opt, log);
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
