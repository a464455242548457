/*
 * Converts the signaling records to compact JSON text and back. Each decoder parses the text
 * first, then reads all fields through one ObjectReader and looks at its status once at the end,
 * so a record is returned only if no read reported an error.
 */
#include "types/signaling_message.h"

#include "base/json.h"

namespace ottersend::types {

std::string Encode(const SignalingMessage& m) {
  Json j = Json::object();
  j["clientID"] = m.ClientID;
  j["transferID"] = m.TransferID;
  j["type"] = m.Type;
  j["sdp"] = m.SDP;
  // An unknown sender address leaves the key out instead of writing an empty text.
  if (!m.From.empty()) j["from"] = m.From;
  j["command"] = m.Command;
  j["timeUTC"] = m.TimeUTC.Format();
  return DumpCompact(j);
}

std::string Encode(const MetaData& m) {
  Json j = Json::object();
  j["filename"] = m.FileName;
  j["filesize"] = m.FileSize;
  j["timeoutUTC"] = m.TimeOutUTC.Format();
  j["hostID"] = m.HostID;
  j["hostVersion"] = m.HostVersion;
  j["isTest"] = m.IsTest;
  // Written only when true; the member's default of false stands for a host that does not mention
  // it.
  if (m.TakesMediaSections) j["takesMediaSections"] = true;
  return DumpCompact(j);
}

Result<SignalingMessage> DecodeSignalingMessage(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  SignalingMessage m;
  ObjectReader r(*j, "SignalingMessage");
  r.Text("clientID", m.ClientID);
  r.Text("transferID", m.TransferID);
  r.Text("type", m.Type);
  r.Text("sdp", m.SDP);
  r.Text("from", m.From);
  r.Int("command", m.Command);
  r.Instant("timeUTC", m.TimeUTC);
  // Must come after the last read, or an error in a later field would go unnoticed.
  if (!r.ok()) return r.status().error();
  return m;
}

Result<MetaData> DecodeMetaData(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  MetaData m;
  ObjectReader r(*j, "MetaData");
  r.Text("filename", m.FileName);
  r.Int("filesize", m.FileSize);
  r.Instant("timeoutUTC", m.TimeOutUTC);
  r.Text("hostID", m.HostID);
  r.Text("hostVersion", m.HostVersion);
  r.Bool("isTest", m.IsTest);
  r.Bool("takesMediaSections", m.TakesMediaSections);
  if (!r.ok()) return r.status().error();
  return m;
}

}  // namespace ottersend::types
