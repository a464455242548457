// The command line of the desktop app: -l, --server URL and files to share.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ottersend::app {

struct CommandLine {
  bool Localhost = false;  // -l: use the development service on 127.0.0.1:8080
  std::optional<std::string> Server;  // --server URL: use this signaling service
  std::vector<std::string> Files;     // files to share at start
  bool Help = false;       // -h
  bool Invalid = false;    // an unknown option or a stray argument
  std::string Problem;     // what was wrong, for the usage line
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text that -h and a bad option print.
std::string Usage(const std::string& program);

}  // namespace ottersend::app
