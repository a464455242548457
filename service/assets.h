// The download page's files, packed into the service at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace ottersend::service {

struct Asset {
  const char* Path;  // URL path below /assets/, e.g. "/download.js"
  const char* ContentType;
  const char* Data;
  size_t Size;
};

const Asset* FindAsset(const std::string& path);
// Every packed file, in the order of the build's list.
std::span<const Asset> AllAssets();

}  // namespace ottersend::service
