// The client of the signaling service: every message is one POST of one JSON
// SignalingMessage to "<SignalingServerURL>/sender", sent on the caller's
// thread. Stateless apart from the shared HTTP client; safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "net/http_client.h"
#include "types/signaling_message.h"

namespace ottersend::host {

class Transfer;
using types::SignalingMessage;

class SignalingClient {
 public:
  // `log` is the process-wide logger; `http` outlives the client.
  SignalingClient(net::HttpClient& http, Logger log) : http_(http), log_(std::move(log)) {}

  // Sends and interprets the reply: a message, none (202, 409 on a poll, or
  // an unreadable body), or an error: a transport failure, 409 on anything
  // but a poll ("conflict: 409 Conflict"), and any other 4xx or 5xx
  // ("refused: 429 Too Many Requests: <the service's error text>"). The
  // request is aborted when `options.Scope` ends. `status`, when given,
  // receives the reply's status code (0 without one) and its Retry-After.
  // Every request names its host with "Authorization: Bearer <hostID>":
  // the service answers polls and takes answers only from a share's host.
  struct ReplyStatus {
    long Code = 0;
    std::chrono::seconds RetryAfter{0};  // "Retry-After" in seconds; 0 without one
    int64_t Waiting = 0;                 // "X-Ottersend-Waiting": receivers waiting for the share
    int64_t WaitingOthers = 0;           // "X-Ottersend-Waiting-Others": of them, of addresses not named full
  };
  // `query`, when given, follows the endpoint ("?wait=2").
  Result<std::optional<SignalingMessage>> sendToSignalingServer(SignalingMessage m, const std::string& hostID,
                                                                net::HttpOptions options = {},
                                                                ReplyStatus* status = nullptr,
                                                                const std::string& query = "");

  Status sendInitMessage(const Transfer& t, const ScopePtr& scope = nullptr);
  Status sendDeleteMessage(const Transfer& t, const ScopePtr& scope = nullptr);
  // What a poll brought: a reply (an offer when its type is "offer"),
  // whether the service said it does not know the share (409: its
  // registration was lost, and the caller may register it again), or that
  // the service refused the poll (a limit, an outage: any other 4xx or 5xx),
  // with how long it asked the host to wait. A busy poll hears how many
  // receivers wait for the share, and how many of them are of addresses
  // the poll did not name as full.
  struct PollReply {
    std::optional<SignalingMessage> Reply;
    bool UnknownShare = false;
    std::optional<Error> Refused;
    std::chrono::seconds RetryAfter{0};
    int64_t Waiting = 0;
    int64_t WaitingOthers = 0;
  };
  // A poll. `busy` tells the service that the host takes no new receiver
  // now (header "X-Ottersend-Busy: 1"): it hands out no offer and tells
  // waiting receivers that the sender is busy rather than offline.
  // `fullFrom` names the address tags that hold their share of the host's
  // slots (header "X-Ottersend-Full-From"): their receivers come after
  // everyone else's. `wait` (whole seconds): the service may hold the poll
  // that long for an offer to come ("?wait=S"), and answers as soon as one
  // does.
  Result<PollReply> sendPollMessage(const std::string& id, const std::string& hostID, const ScopePtr& scope = nullptr,
                                    bool busy = false, const std::vector<std::string>& fullFrom = {},
                                    std::chrono::seconds wait = {});

 private:
  net::HttpClient& http_;
  const Logger log_;
};

}  // namespace ottersend::host
