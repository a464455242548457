// A small HTTP client edge: POST with a body and GET, returning the status,
// the status line text and the body. One instance is shared by every caller;
// it is safe for concurrent use and reuses connections.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace ottersend::net {

struct HttpResponse {
  long Status = 0;
  std::string StatusText;  // code and reason phrase, e.g. "409 Conflict"
  std::string Body;
  bool BodyTooLarge = false;  // the body went over the limit and was dropped
  // The header fields, by lower-case name (of a repeated one, the last).
  std::map<std::string, std::string> Headers;
  // A header's value, or empty.
  std::string Header(const std::string& lowerCaseName) const {
    auto it = Headers.find(lowerCaseName);
    return it == Headers.end() ? std::string() : it->second;
  }
};

// What a caller adds to one request.
struct HttpOptions {
  // The request is aborted (a transport failure) once this scope ends.
  ScopePtr Scope;
  // Extra header lines, "Name: value".
  std::vector<std::string> Headers;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                    const HttpOptions& options = {}) = 0;
  virtual Result<HttpResponse> Get(const std::string& url, const HttpOptions& options = {}) = 0;
};

// libcurl-backed client: 10 s to connect, 60 s per request (running out of
// time is a transport failure), bodies over 1 MiB are flagged too large. A
// request whose scope ends is aborted at once.
// Trusts the system's certificate authorities, or those of the PEM file
// that the environment variable OTTERSEND_CA_BUNDLE names (a service with a
// certificate of a team's own authority).
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  Result<HttpResponse> Post(const std::string& url, const std::string& contentType, const std::string& body,
                            const HttpOptions& options = {}) override;
  Result<HttpResponse> Get(const std::string& url, const HttpOptions& options = {}) override;

  static constexpr size_t kMaxBody = 1 << 20;

 private:
  struct Handle;
  Result<HttpResponse> Perform(const std::string& url, const std::string* postBody, const std::string& contentType,
                               const HttpOptions& options);
  // A handle not in use, or a new one; none when libcurl cannot make one.
  std::shared_ptr<Handle> Take();
  void Give(std::shared_ptr<Handle> handle);

  const std::string caBundle_;  // empty: the system's authorities
  std::mutex mu_;                             // guards idle_
  std::vector<std::shared_ptr<Handle>> idle_;  // handles not in use; each keeps its connections
};

}  // namespace ottersend::net
