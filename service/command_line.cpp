/*
 * Walks the arguments once, left to right, filling a CommandLine that starts from the defaults of
 * its ServerOptions. Flags are handled first; any other known option consumes the next argument as
 * its value, checked and converted on the spot, and the first bad one ends parsing with an error.
 * Rules that tie two options together are tested after the loop, so the order of options does not
 * matter to them. A repeated option overwrites its earlier value.
 */
#include "service/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "service/page_export.h"

namespace ottersend::service {

// The header's extern declaration gives this const pointer external linkage; without it, a const
// at namespace scope would be private to this file.
const char* const kUsage =
    "usage: ottersend-signal [--listen HOST:PORT] [--public-url URL] [--db FILE] [--appversion FILE]\n"
    "                        [--ice-servers FILE] [--tls-cert FILE --tls-key FILE]\n"
    "                        [--behind-proxy ADDRESS[/BITS],...] [--max-connections N] [--ice-relay-only]\n"
    "       ottersend-signal --export-page DIR [--page-service URL]\n"
    "       ottersend-signal -h | --help\n"
    "  --listen      address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --public-url  base URL the service is reached at (default http://HOST:PORT)\n"
    "  --db          SQLite file of registered shares (default ottersend-signal.db), or a\n"
    "                PostgreSQL URI (postgresql://...) that several instances share\n"
    "  --appversion  JSON file answered on /appversion (default: a built-in record)\n"
    "  --ice-servers JSON list of STUN/TURN servers for receivers, as the app's ICEServersList\n"
    "                (default: two public STUN servers)\n"
    "  --tls-cert    PEM certificate (chain) to serve HTTPS with; needs --tls-key\n"
    "  --tls-key     PEM private key of that certificate\n"
    "  --behind-proxy  the reverse proxies to trust, addresses or CIDR ranges separated by commas\n"
    "                (e.g. 127.0.0.1,::1): their X-Forwarded-For/-Proto/-Host count for limits and\n"
    "                links, and their own connections are not limited per address\n"
    "  --max-connections  open connections at most (default 20000); hosts keep theirs open\n"
    "  --ice-relay-only  receivers connect only through the TURN servers of --ice-servers\n"
    "  --export-page DIR  write the download page to DIR as static files (index.html, assets/,\n"
    "                sw.js) and exit, instead of serving\n"
    "  --page-service URL  the service's address, written into the exported page\n"
    "  -h, --help    this text\n";

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  ServerOptions& opt = cmd.Server;
  // Remembered until the loop ends, since --export-page may come after --page-service.
  bool pageService = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help wins over whatever was parsed before it and leaves later arguments unread, but an error
    // in an earlier argument is reported first. As an option's value it is not seen here: "--db
    // -h" names a file.
    if (a == "-h" || a == "--help") {
      cmd.Do = CommandLine::Action::kHelp;
      return cmd;
    }
    // An old unit file that still names it fails at start, rather than its
    // operator learning from hosts of earlier versions that get no offers.
    if (a == "--open-polls")
      return Error("--open-polls was removed: a poll or answer must name the share's host, or anyone with a link "
                   "could take its receivers' offers");
    if (a == "--ice-relay-only") {
      opt.ICERelayOnly = true;
      continue;
    }
    // Must match the chain of branches below: a name missing here is refused as unknown before its
    // branch is reached, and a name without a branch would be swallowed along with its value.
    static constexpr std::string_view kTakeValues[] = {"--listen",      "--public-url",   "--db",
                                                       "--appversion",  "--ice-servers",  "--tls-cert",
                                                       "--tls-key",     "--behind-proxy", "--max-connections",
                                                       "--export-page", "--page-service"};
    if (std::find(std::begin(kTakeValues), std::end(kTakeValues), a) == std::end(kTakeValues))
      return Error("unknown option " + a + "\n" + kUsage);
    if (i + 1 >= args.size()) return Error("missing value for " + a + "\n" + kUsage);
    // Advancing i here keeps the loop from reading the value as an option.
    const std::string& v = args[++i];
    if (a == "--listen") {
      // The last colon splits host from port, so "::1:8080" gives host "::1" and port 8080.
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return Error("--listen needs HOST:PORT");
      const std::string port = v.substr(colon + 1);
      char* end = nullptr;
      long n = std::strtol(port.c_str(), &end, 10);
      // The end pointer catches trailing text such as "80x", and an overflowing number saturates
      // in strtol and fails the range test.
      if (port.empty() || *end != '\0' || n < 0 || n > 65535) return Error("bad port in " + v);
      opt.Host = v.substr(0, colon);
      opt.Port = static_cast<int>(n);
    } else if (a == "--public-url") {
      // Every trailing slash is cut; a value of slashes alone becomes empty.
      opt.PublicURL = v;
      while (!opt.PublicURL.empty() && opt.PublicURL.back() == '/') opt.PublicURL.pop_back();
    } else if (a == "--db") {
      opt.DBPath = v;
    } else if (a == "--appversion") {
      opt.AppVersionFile = v;
    } else if (a == "--ice-servers") {
      // The list is loaded during parsing, so a failure comes back as a usage error before
      // anything is served.
      auto servers = LoadICEServers(v);
      if (!servers) return servers.error();
      opt.ICEServers = std::move(*servers);
    } else if (a == "--tls-cert") {
      opt.TLSCertFile = v;
    } else if (a == "--tls-key") {
      opt.TLSKeyFile = v;
    } else if (a == "--behind-proxy") {
      auto proxies = TrustedProxies::Parse(v);
      if (!proxies)
        return Error("--behind-proxy needs the proxies' addresses or CIDR ranges, separated by commas (e.g. "
                     "127.0.0.1,::1): " + proxies.error().text());
      opt.Proxies = std::move(*proxies);
    } else if (a == "--max-connections") {
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // strtoul wraps a small negative such as -5 to a huge value, which the upper bound then
      // refuses.
      if (v.empty() || *end != '\0' || n < 16 || n > 1000000)
        return Error("--max-connections needs a number from 16 to 1000000");
      opt.MaxConnections = static_cast<unsigned>(n);
    } else if (a == "--export-page") {
      if (v.empty()) return Error("--export-page needs a directory");
      // Parsing goes on after this, so later options are still checked and a later --help replaces
      // the action.
      cmd.Do = CommandLine::Action::kExportPage;
      cmd.ExportDir = v;
    } else if (a == "--page-service") {
      auto url = PageServiceURL(v);
      if (!url) return url.error();
      cmd.PageService = std::move(*url);
      pageService = true;
    }
  }
  if (pageService && cmd.Do != CommandLine::Action::kExportPage)
    return Error("--page-service goes with --export-page");
  // The search includes the opening quote, so it finds strings beginning with turn, "turns:" among
  // them, but not "stun:".
  if (opt.ICERelayOnly && opt.ICEServers.dump().find("\"turn") == std::string::npos)
    return Error("--ice-relay-only needs a TURN server in --ice-servers");
  return cmd;
}

}  // namespace ottersend::service
