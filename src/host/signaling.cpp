#include "host/signaling.h"

#include "host/settings.h"
#include "host/transfer.h"

namespace ottersend::host {

using types::MetaData;

Result<std::optional<SignalingMessage>> SignalingClient::sendToSignalingServer(SignalingMessage m) {
  if (m.Type != "poll") log_.Info("send to signalserver", {{"type", m.Type}, {"id", m.TransferID}});
  std::string body = types::Encode(m);
  auto reply = http_.Post(Settings().SignalingServerURL + "/sender", "application/json", body);
  if (!reply) return reply.error();
  const HttpResponse& r = *reply;
  if (r.Status == 202) return std::optional<SignalingMessage>{};
  log_.Info("from signalserver", {{"status", r.Status}, {"id", m.TransferID}});
  if (r.Status == 409) {
    if (m.Type == "poll") return std::optional<SignalingMessage>{};
    return Error("conflict: " + r.StatusText);
  }
  auto decoded = r.BodyTooLarge ? Result<SignalingMessage>(Error("reply body over 1 MiB"))
                                : types::DecodeSignalingMessage(r.Body);
  if (!decoded) {
    log_.Error("received invalid answer from signalserver", {{"error", decoded.error()}});
    return std::optional<SignalingMessage>{};
  }
  log_.Info("from signalserver", {{"type", decoded->Type}, {"id", decoded->TransferID}});
  return std::optional<SignalingMessage>(std::move(*decoded));
}

namespace {

SignalingMessage Control(const Transfer& t, const MetaData& meta, int64_t command) {
  SignalingMessage m;
  m.TransferID = t.ID;
  m.Type = "control";
  m.SDP = types::Encode(meta);
  m.Command = command;
  return m;
}

}  // namespace

Status SignalingClient::sendInitMessage(const Transfer& t) {
  MetaData meta;
  meta.FileName = t.FileName;
  meta.FileSize = t.FileSize;
  meta.TimeOutUTC = t.TimeOutUTC;
  meta.HostID = t.HostID;
  meta.HostVersion = Settings().HostVersion;
  meta.IsTest = t.IsTest;
  auto r = sendToSignalingServer(Control(t, meta, types::kCommandInit));
  if (!r) return r.error();
  return Ok();
}

Status SignalingClient::sendDeleteMessage(const Transfer& t) {
  MetaData meta;
  meta.HostID = t.HostID;
  auto r = sendToSignalingServer(Control(t, meta, types::kCommandDelete));
  if (!r) return r.error();
  return Ok();
}

Result<std::optional<SignalingMessage>> SignalingClient::sendPollMessage(const std::string& id) {
  SignalingMessage m;
  m.TransferID = id;
  m.Type = "poll";
  return sendToSignalingServer(std::move(m));
}

}  // namespace ottersend::host
