#include "service/page_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "service/assets.h"

namespace ottersend::service {
namespace {

// Makes `path` a directory with mode 0755 unless it is one already (an
// existing one keeps its mode); its parents are made as needed.
Status MakeDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  if (auto made = MakeDirs(path, 0755); !made) return made;
  // mkdir's mode passes through the umask; the folder is for a web server
  // that may run as another user.
  if (::chmod(path.c_str(), 0755) != 0) return SysError("chmod", path, errno);
  return Ok();
}

// Writes one file of the page, making the directories below `dir` it lies in.
Status WritePageFile(const std::string& dir, std::string_view name, std::string_view data) {
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    if (auto made = MakeDirectory(JoinPath(dir, name.substr(0, slash))); !made) return made;
  }
  return WriteFileAtomic(JoinPath(dir, name), data, 0644);
}

}  // namespace

Result<std::string> PageServiceURL(std::string_view text) {
  const auto invalid = [&] {
    return Error("--page-service needs an http:// or https:// URL without credentials, query or fragment, not \"" +
                 std::string(text) + "\"");
  };
  std::string url;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      url = std::string(scheme) + std::string(text.substr(scheme.size()));
      break;
    }
  }
  if (url.empty()) return invalid();
  const size_t rest = url.find("://") + 3;
  // Letters, digits and the URL characters that mean nothing in HTML: no
  // quote, angle bracket, ampersand or space; no "@" (credentials would be
  // published with the page), "?" or "#".
  for (size_t i = rest; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && std::string_view("-._~:/[]%!$()*+,;=").find(static_cast<char>(c)) == std::string_view::npos)
      return invalid();
  }
  while (url.size() > rest && url.back() == '/') url.pop_back();
  if (url.size() == rest || url[rest] == '/') return invalid();  // no host
  return url;
}

Result<std::string> PageForFolder(std::string_view html, std::string_view serviceURL) {
  std::string page(html);
  constexpr std::string_view kAbsolute = "\"/assets/", kRelative = "\"assets/";
  for (size_t at = page.find(kAbsolute); at != std::string::npos; at = page.find(kAbsolute, at + kRelative.size()))
    page.replace(at, kAbsolute.size(), kRelative);
  if (serviceURL.empty()) return page;
  // The element as the page writes it, its content left empty there.
  constexpr std::string_view kEmpty = " content=\"\"";
  const auto missing = [] {
    return Error("the page has no <meta name=\"ottersend-service\" content=\"\"> to name the service in");
  };
  const size_t name = page.find("name=\"ottersend-service\"");
  if (name == std::string::npos) return missing();
  const size_t start = page.rfind('<', name), end = page.find('>', name);
  if (start == std::string::npos || end == std::string::npos) return missing();
  const size_t content = page.find(kEmpty, start);
  if (content == std::string::npos || content > end) return missing();
  page.replace(content, kEmpty.size(), " content=\"" + std::string(serviceURL) + "\"");
  return page;
}

Status ExportPage(const std::string& dir, std::string_view serviceURL) {
  const Asset* index = FindAsset("/index.html");
  const Asset* worker = FindAsset("/stream-worker.js");
  if (index == nullptr || worker == nullptr) return Error("the packed page lacks its index.html or service worker");
  auto page = PageForFolder(std::string_view(index->Data, index->Size), serviceURL);
  if (!page) return page.error();
  if (auto made = MakeDirectory(dir); !made) return made;
  for (const Asset& a : AllAssets()) {
    if (auto st = WritePageFile(dir, std::string("assets") + a.Path, std::string_view(a.Data, a.Size)); !st) return st;
  }
  if (auto st = WritePageFile(dir, "sw.js", std::string_view(worker->Data, worker->Size)); !st) return st;
  return WritePageFile(dir, "index.html", *page);
}

}  // namespace ottersend::service
