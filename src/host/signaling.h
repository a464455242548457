// The client of the signaling service: every message is one POST of one JSON
// SignalingMessage to "<SignalingServerURL>/sender", sent on the caller's
// thread. Stateless apart from the shared HTTP client; safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "host/http_client.h"
#include "types/signaling_message.h"

namespace ottersend::host {

class Transfer;
using types::SignalingMessage;

class SignalingClient {
 public:
  // `log` is the process-wide logger; `http` outlives the client.
  SignalingClient(HttpClient& http, Logger log) : http_(http), log_(std::move(log)) {}

  // Sends and interprets the reply: a message, none (202, 409 on a poll, or
  // an unreadable body), or an error (transport, or 409 on anything but a
  // poll: "conflict: 409 Conflict").
  Result<std::optional<SignalingMessage>> sendToSignalingServer(SignalingMessage m);

  Status sendInitMessage(const Transfer& t);
  Status sendDeleteMessage(const Transfer& t);
  Result<std::optional<SignalingMessage>> sendPollMessage(const std::string& id);

  HttpClient& http() { return http_; }

 private:
  HttpClient& http_;
  const Logger log_;
};

}  // namespace ottersend::host
