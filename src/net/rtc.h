// The WebRTC edge of the engine: the few operations the serving session needs
// of a peer connection and a data channel. The libwebrtc implementation lives
// in peer_connection_factory.cpp; nothing else sees libwebrtc.
//
// Threads: handlers run on the stack's own thread and must not block; every
// call may hop to that thread, so callers hold no engine lock while calling.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "base/result.h"
#include "base/json.h"

namespace ottersend::rtc {

enum class ICECredentialType { Password, OAuth };

// One ICE server as the WebRTC stack defines it.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  // Null when no credential is set. With the password type it holds the
  // credential exactly as read (normally text); with the OAuth type an object
  // with the text members "MACKey" and "AccessToken".
  Json Credential;
  ICECredentialType CredentialType = ICECredentialType::Password;

  bool operator==(const ICEServer&) const = default;
};


struct DataChannelHandlers {
  std::function<void()> OnOpen;
  std::function<void(std::string_view payload, bool isText)> OnMessage;
  std::function<void(const std::string& error)> OnError;
  std::function<void()> OnClose;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual bool IsOpen() const = 0;
  // Sends one binary message; fails when the channel is not open or the
  // stack refuses the message.
  virtual Status Send(std::string_view bytes) = 0;
  virtual uint64_t BufferedAmount() const = 0;
  virtual void Close() = 0;
  // Installs the handlers; they stay until the channel is gone.
  virtual void SetHandlers(DataChannelHandlers handlers) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) = 0;
  // State names: "new", "checking", "connected", "completed", "disconnected",
  // "failed", "closed".
  virtual void OnICEConnectionStateChange(std::function<void(const std::string& state)> fn) = 0;
  // A local candidate's text, or nullopt once gathering has completed.
  virtual void OnICECandidate(std::function<void(const std::optional<std::string>& candidate)> fn) = 0;
  virtual Status SetRemoteOffer(const std::string& sdp) = 0;
  virtual Result<std::string> CreateAnswer() = 0;
  virtual Status SetLocalAnswer(const std::string& sdp) = 0;
  // Waits until the connection has gathered its candidates (all of them,
  // or those of the servers that answered, GatheringWait) or `limit` ends;
  // true when gathered. Never on the stack's signaling thread, which is the
  // one that says so.
  virtual bool WaitForGathering(const ScopePtr& limit) = 0;
  virtual Result<std::string> LocalDescription() = 0;
  virtual void Close() = 0;
};

// A DTLS identity: a private key with its self-signed certificate. A
// connection made with it shows that certificate to the receiver, whose
// browser checks it against the fingerprint in the answer.
struct Certificate {
  std::string PEM;  // the private key, then the certificate
  int64_t ExpiresUnixSeconds = 0;
};

class PeerConnectionFactory {
 public:
  virtual ~PeerConnectionFactory() = default;
  // A new connection with the given ICE servers, showing `certificate` (a
  // fresh one of the stack's own when null); `stateLog` receives the "peer
  // connection state changed" lines.
  virtual Result<std::shared_ptr<PeerConnection>> Create(const std::vector<ICEServer>& servers, bool logging,
                                                         const Logger& stateLog,
                                                         const Certificate* certificate = nullptr) = 0;
  // A new ECDSA P-256 identity, valid for `lifetimeSeconds`.
  virtual Result<Certificate> NewCertificate(int64_t lifetimeSeconds) = 0;
  // The identity that `pem` holds (as Certificate::PEM writes it).
  virtual Result<Certificate> ReadCertificate(const std::string& pem) = 0;
};

}  // namespace ottersend::rtc
