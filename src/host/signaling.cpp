/*
 * Turns a share's registration, removal and polling into requests to the signaling service and
 * sorts the replies into messages, empty results and errors. The three senders build a
 * SignalingMessage and pass it to sendToSignalingServer, which adds the host's authorization,
 * posts it and decides by status code. Init and delete keep only success or failure from the
 * result. A poll also reads the ReplyStatus filled along the way, because an empty result alone
 * cannot tell an idle service from one that does not know the share.
 */
#include "host/signaling.h"

#include <algorithm>

#include "host/settings.h"
#include "host/transfer.h"

namespace ottersend::host {

using types::MetaData;

namespace {

// The service's own error text from a JSON error body, if there is one.
std::string ServiceError(const net::HttpResponse& r) {
  // The body may be anything, so each step is checked: no JSON, no object or no string under
  // "error" gives an empty text, and the caller then reports the status alone.
  auto j = ParseJson(r.Body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return "";
  std::string text = it->get<std::string>();
  if (text.size() > 200) text.resize(200);
  return text;
}

// A header holding a whole number of at most `max` (Retry-After as seconds;
// the service never sends a date); 0 when absent or of another form.
int64_t HeaderNumber(const net::HttpResponse& r, const std::string& name, int64_t max) {
  std::string v = r.Header(name);
  // Ten digits at most always fit in 64 bits, so std::stoll below cannot throw. With a max of
  // 86400, "90000" gives 86400, while "-5" and "1.5" give 0.
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::min<int64_t>(std::stoll(v), max);
}

}  // namespace

Result<std::optional<SignalingMessage>> SignalingClient::sendToSignalingServer(SignalingMessage m,
                                                                               const std::string& hostID,
                                                                               net::HttpOptions options, ReplyStatus* status,
                                                                               const std::string& query) {
  // Cleared before the request, so that after a transport failure the code stays 0, which
  // sendPollMessage relies on to tell such a failure from a refusal.
  if (status) *status = {};
  options.Headers.push_back("Authorization: Bearer " + hostID);
  if (m.Type != "poll") log_.Info("send to signalserver", {{"type", m.Type}, {"id", m.TransferID}});
  std::string body = types::Encode(m);
  auto reply = http_.Post(Settings().SignalingServerURL + "/sender" + query, "application/json", body, options);
  if (!reply) return reply.error();
  const net::HttpResponse& r = *reply;
  // Filled before the first return that depends on the status, so the caller sees the code and
  // counts even when the result is empty or an error.
  if (status) *status = {r.Status, std::chrono::seconds(HeaderNumber(r, "retry-after", 24 * 3600)),
                         HeaderNumber(r, "x-ottersend-waiting", 1 << 20),
                         HeaderNumber(r, "x-ottersend-waiting-others", 1 << 20)};
  if (r.Status == 202) return std::optional<SignalingMessage>{};
  log_.Info("from signalserver", {{"status", r.Status}, {"id", m.TransferID}});
  // Must come before the general check for 400 and above, which would otherwise turn a poll's 409
  // into a refusal.
  if (r.Status == 409) {
    if (m.Type == "poll") return std::optional<SignalingMessage>{};
    return Error("conflict: " + r.StatusText);
  }
  // A refusal is a failure: a share the service did not register must not
  // be shown as shared, and a refused poll is no sign of a working service.
  if (r.Status >= 400) {
    std::string cause = ServiceError(r);
    return Error("refused: " + r.StatusText + (cause.empty() ? "" : ": " + cause));
  }
  auto decoded = r.BodyTooLarge ? Result<SignalingMessage>(Error("reply body over 1 MiB"))
                                : types::DecodeSignalingMessage(r.Body);
  // The status was below 400 here, so an unreadable or oversized body counts as no message: an
  // init or delete still succeeds.
  if (!decoded) {
    log_.Error("received invalid answer from signalserver", {{"error", decoded.error()}});
    return std::optional<SignalingMessage>{};
  }
  log_.Info("from signalserver", {{"type", decoded->Type}, {"id", decoded->TransferID}});
  return std::optional<SignalingMessage>(std::move(*decoded));
}

namespace {

// The metadata travels encoded in the SDP field, which a control message uses for this instead of
// a session description.
SignalingMessage Control(const Transfer& t, const MetaData& meta, int64_t command) {
  SignalingMessage m;
  m.TransferID = t.ID;
  m.Type = "control";
  m.SDP = types::Encode(meta);
  m.Command = command;
  return m;
}

}  // namespace

Status SignalingClient::sendInitMessage(const Transfer& t, const ScopePtr& scope) {
  MetaData meta;
  meta.FileName = t.FileName;
  meta.FileSize = t.FileSize;
  meta.TimeOutUTC = t.TimeOutUTC;
  meta.HostID = t.HostID;
  meta.HostVersion = Settings().HostVersion;
  meta.IsTest = t.IsTest;
  meta.TakesMediaSections = true;
  auto r = sendToSignalingServer(Control(t, meta, types::kCommandInit), t.HostID, {scope, {}});
  if (!r) return r.error();
  return Ok();
}

Status SignalingClient::sendDeleteMessage(const Transfer& t, const ScopePtr& scope) {
  MetaData meta;
  meta.HostID = t.HostID;
  auto r = sendToSignalingServer(Control(t, meta, types::kCommandDelete), t.HostID, {scope, {}});
  if (!r) return r.error();
  return Ok();
}

Result<SignalingClient::PollReply> SignalingClient::sendPollMessage(const std::string& id, const std::string& hostID,
                                                                    const ScopePtr& scope, bool busy,
                                                                    const std::vector<std::string>& fullFrom,
                                                                    std::chrono::seconds wait) {
  SignalingMessage m;
  m.TransferID = id;
  m.Type = "poll";
  net::HttpOptions options{scope, {}};
  if (busy) options.Headers.push_back("X-Ottersend-Busy: 1");
  // Tags are joined by commas without spaces: "a" and "b" give "a,b".
  if (!fullFrom.empty()) {
    std::string tags;
    for (const auto& tag : fullFrom) tags += (tags.empty() ? "" : ",") + tag;
    options.Headers.push_back("X-Ottersend-Full-From: " + tags);
  }
  ReplyStatus status;
  // A zero or negative wait leaves the query out, so the service is not asked to hold the poll.
  const std::string query = wait > std::chrono::seconds::zero() ? "?wait=" + std::to_string(wait.count()) : "";
  auto reply = sendToSignalingServer(std::move(m), hostID, options, &status, query);
  // A refusal is returned as a value, not an error, so that its retry time reaches the caller: a
  // 429 with "Retry-After: 30" gives Refused and 30 seconds. A 409 does not come this way, since
  // it arrives as an empty success.
  if (!reply && status.Code >= 400) return PollReply{{}, false, reply.error(), status.RetryAfter};
  if (!reply) return reply.error();
  return PollReply{std::move(*reply), status.Code == 409, std::nullopt, {}, status.Waiting, status.WaitingOthers};
}

}  // namespace ottersend::host
