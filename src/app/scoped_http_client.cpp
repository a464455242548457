#include "app/scoped_http_client.h"

namespace ottersend::app {

template <typename Send>
Result<net::HttpResponse> ScopedHttpClient::Bound(const net::HttpOptions& options, Send send) {
  net::HttpOptions bound = options;
  // A child of the caller's scope keeps its deadline (a deadline fires no
  // callback, so it could not be forwarded); the lifetime's end is forwarded
  // by a callback that the registration removes when the request is over.
  bound.Scope = options.Scope ? options.Scope->Child() : lifetime_->Child();
  Scope::Registration forward;
  if (options.Scope) forward = lifetime_->OnEnd([s = bound.Scope] { s->Cancel(); });
  return send(bound);
}

Result<net::HttpResponse> ScopedHttpClient::Post(const std::string& url, const std::string& contentType,
                                                  const std::string& body, const net::HttpOptions& options) {
  return Bound(options, [&](const net::HttpOptions& o) { return inner_.Post(url, contentType, body, o); });
}

Result<net::HttpResponse> ScopedHttpClient::Get(const std::string& url, const net::HttpOptions& options) {
  return Bound(options, [&](const net::HttpOptions& o) { return inner_.Get(url, o); });
}

}  // namespace ottersend::app
