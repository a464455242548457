#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ottersend::net {
namespace {

struct Exchange {
  HttpResponse response;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Reporting the bytes as taken keeps the transfer going, since libcurl treats a smaller count as
  // a write error. The caller thus still gets the status and headers of an oversized answer.
  if (ex->response.BodyTooLarge) return len;
  // A body of exactly 1048576 bytes is kept; one more byte drops it all.
  if (ex->response.Body.size() + len > CurlHttpClient::kMaxBody) {
    ex->response.BodyTooLarge = true;
    ex->response.Body.clear();
    ex->response.Body.shrink_to_fit();
    return len;
  }
  ex->response.Body.append(data, len);
  return len;
}

// Header fields kept of one response; a server that sends more is not one
// this client has any use for.
constexpr size_t kMaxHeaders = 100;

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A status line starts every response (also each interim one, e.g. 100).
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    // "HTTP/1.1 409 Conflict" gives "409 Conflict", while an HTTP/2 line gives just the code,
    // which Perform completes.
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    ex->response.StatusText = std::string(rest);
    ex->response.Headers.clear();  // those of an interim response
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && ex->response.Headers.size() < kMaxHeaders) {
    std::string name(line.substr(0, colon));
    // Header() looks a name up exactly as given, and servers differ in case, so names are stored
    // in lower case.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    ex->response.Headers[std::move(name)] = std::string(value);
  }
  return size * n;
}

const char* ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

namespace {

std::string CABundleFromEnvironment() {
  const char* path = std::getenv("OTTERSEND_CA_BUNDLE");
  return path ? path : "";
}

}  // namespace

// An easy handle and the multi handle it runs in: the multi handle keeps
// its connections between requests, and a scope that ends wakes its wait.
// Shared with a scope's end callback, which may run as the request ends.
struct CurlHttpClient::Handle {
  CURL* Easy = curl_easy_init();
  CURLM* Multi = curl_multi_init();
  ~Handle() {
    if (Easy) curl_easy_cleanup(Easy);
    if (Multi) curl_multi_cleanup(Multi);
  }
};

CurlHttpClient::CurlHttpClient() : caBundle_(CABundleFromEnvironment()) { curl_global_init(CURL_GLOBAL_DEFAULT); }

CurlHttpClient::~CurlHttpClient() = default;

std::shared_ptr<CurlHttpClient::Handle> CurlHttpClient::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_shared<Handle>();
  return h->Easy && h->Multi ? h : nullptr;
}

void CurlHttpClient::Give(std::shared_ptr<Handle> handle) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(handle));
}

Result<HttpResponse> CurlHttpClient::Post(const std::string& url, const std::string& contentType,
                                          const std::string& body, const HttpOptions& options) {
  return Perform(url, &body, contentType, options);
}

Result<HttpResponse> CurlHttpClient::Get(const std::string& url, const HttpOptions& options) {
  return Perform(url, nullptr, "", options);
}

Result<HttpResponse> CurlHttpClient::Perform(const std::string& url, const std::string* postBody,
                                             const std::string& contentType, const HttpOptions& options) {
  if (options.Scope && options.Scope->Done())
    return Error(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + options.Scope->Err());
  auto handle = Take();
  if (!handle) return Error("http: cannot create a request");
  CURL* h = handle->Easy;
  curl_easy_reset(h);
  Exchange ex;
  curl_slist* headers = nullptr;
  for (const auto& line : options.Headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!caBundle_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caBundle_.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (postBody) {
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(handle->Multi, h);
  bool aborted = false;
  if (mc == CURLM_OK) {
    // A scope that ends wakes the wait at once: a request the service
    // holds (a poll waiting for a receiver) is let go as soon as its share
    // or the app stops.
    Scope::Registration woken;
    if (options.Scope) woken = options.Scope->OnEnd([handle] { curl_multi_wakeup(handle->Multi); });
    for (;;) {
      int running = 0;
      if ((mc = curl_multi_perform(handle->Multi, &running)) != CURLM_OK) break;
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(handle->Multi, &left))
          if (m->msg == CURLMSG_DONE) rc = m->data.result;
        break;
      }
      if (options.Scope && options.Scope->Done()) {
        aborted = true;
        break;
      }
      // A scope's deadline wakes nobody: the wait ends by it.
      int waitMs = 1000;
      if (auto deadline = options.Scope ? options.Scope->Deadline() : std::nullopt) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, waitMs));
      }
      if ((mc = curl_multi_poll(handle->Multi, nullptr, 0, waitMs, nullptr)) != CURLM_OK) break;
    }
    curl_multi_remove_handle(handle->Multi, h);
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  // Removed from its multi handle mid-transfer, an aborted request's
  // connection is closed, not kept.
  Give(std::move(handle));
  if (aborted)
    return Error(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + options.Scope->Err());
  if (mc != CURLM_OK)
    return Error(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + curl_multi_strerror(mc));
  if (rc != CURLE_OK) {
    return Error(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + curl_easy_strerror(rc));
  }
  ex.response.Status = code;
  // HTTP/2 has no reason phrase: fill in the standard one.
  auto codeText = std::to_string(code);
  if (ex.response.StatusText.empty() || ex.response.StatusText == codeText) {
    ex.response.StatusText = codeText;
    if (const char* reason = ReasonPhrase(code); *reason) ex.response.StatusText += std::string(" ") + reason;
  }
  return std::move(ex.response);
}

}  // namespace ottersend::net
