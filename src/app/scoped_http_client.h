// A net::HttpClient in front of another that ends every request when a lifetime
// scope ends, on top of the request's own scope. The App sends everything
// (its update check, and through its signaling client every message of the
// engine) through one, bound to the app scope: ending that scope aborts every
// request in flight, whatever scope its caller gave it.
#pragma once

#include "base/cancel.h"
#include "net/http_client.h"

namespace ottersend::app {

class ScopedHttpClient : public net::HttpClient {
 public:
  // `inner` outlives this client; `lifetime` is never null.
  ScopedHttpClient(net::HttpClient& inner, ScopePtr lifetime) : inner_(inner), lifetime_(std::move(lifetime)) {}

  Result<net::HttpResponse> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                  const net::HttpOptions& options = {}) override;
  Result<net::HttpResponse> Get(const std::string& url, const net::HttpOptions& options = {}) override;

 private:
  template <typename Send>
  Result<net::HttpResponse> Bound(const net::HttpOptions& options, Send send);

  net::HttpClient& inner_;
  const ScopePtr lifetime_;
};

}  // namespace ottersend::app
