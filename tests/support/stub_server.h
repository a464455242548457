// A real HTTP server on loopback whose replies a test scripts per request.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ottersend::testing {

class StubServer {
 public:
  struct Reply {
    int status = 202;
    std::string body;
    std::string reason = {};  // empty: the standard phrase
    bool hang = false;   // never answer: the request waits until the server stops
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  using Script = std::function<Reply(const httplib::Request&)>;

  // port 0: any free port; another: that one, as for a service that comes back.
  explicit StubServer(Script script, int port = 0) : script_(std::move(script)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lk(mu_);
        requests_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                             req.get_header_value("X-Ottersend-Busy"), req.get_header_value("Authorization"),
                             req.get_param_value("wait")});
        r = script_(req);
      }
      if (r.hang) {
        std::unique_lock lk(mu_);
        stopping_cv_.wait(lk, [this] { return stopping_; });
        return;
      }
      res.status = r.status;
      if (!r.reason.empty()) res.reason = r.reason;
      for (const auto& [name, value] : r.headers) res.set_header(name, value);
      if (!r.body.empty()) res.set_content(r.body, "application/json");
    };
    // One request per connection: a client that keeps its connection would
    // otherwise hold up the server's stop until the keep-alive times out.
    server_.set_keep_alive_max_count(1);
    server_.Post(".*", handle);
    server_.Get(".*", handle);
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StubServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Request {
    std::string method, path, body, contentType;
    std::string busy;           // the X-Ottersend-Busy header
    std::string authorization;  // the Authorization header
    std::string wait;           // the query's "wait"
  };
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void SetScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }

 private:
  std::mutex mu_;  // guards script_, requests_ and stopping_
  std::condition_variable stopping_cv_;  // releases hanging requests
  bool stopping_ = false;
  Script script_;
  std::vector<Request> requests_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ottersend::testing
