// An HttpClient in front of another that ends every request when a lifetime
// scope ends, on top of the request's own scope. The App sends everything
// (its update check, and through its signaling client every message of the
// engine) through one, bound to the app scope: ending that scope aborts every
// request in flight, whatever scope its caller gave it.
#pragma once

#include "base/cancel.h"
#include "host/http_client.h"

namespace ottersend::app {

class ScopedHttpClient : public host::HttpClient {
 public:
  // `inner` outlives this client; `lifetime` is never null.
  ScopedHttpClient(host::HttpClient& inner, ScopePtr lifetime) : inner_(inner), lifetime_(std::move(lifetime)) {}

  Result<host::HttpResponse> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                  const host::HttpOptions& options = {}) override;
  Result<host::HttpResponse> Get(const std::string& url, const host::HttpOptions& options = {}) override;

 private:
  template <typename Send>
  Result<host::HttpResponse> Bound(const host::HttpOptions& options, Send send);

  host::HttpClient& inner_;
  const ScopePtr lifetime_;
};

}  // namespace ottersend::app
