// libwebrtc behind the small rtc:: interfaces. The only file (with
// webrtc_logging.cpp) that sees libwebrtc headers.
#include "net/peer_connection_factory.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/sctp_transport_factory_interface.h"
#include "media/sctp/dcsctp_transport.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "net/gathering_wait.h"
#include "net/sctp_packet.h"
#include "net/webrtc_logging.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/base/port.h"
#include "p2p/client/basic_port_allocator.h"
#include "rtc_base/network.h"
#include "rtc_base/rtc_certificate.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/ssl_fingerprint.h"
#include "rtc_base/ssl_identity.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/clock.h"

namespace ottersend::rtc {
namespace {

// These strings reach the handler set with OnICEConnectionStateChange, so changing one changes
// what that handler has to compare with.
const char* IceStateName(webrtc::PeerConnectionInterface::IceConnectionState s) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (s) {
    case S::kIceConnectionNew: return "new";
    case S::kIceConnectionChecking: return "checking";
    case S::kIceConnectionConnected: return "connected";
    case S::kIceConnectionCompleted: return "completed";
    case S::kIceConnectionFailed: return "failed";
    case S::kIceConnectionDisconnected: return "disconnected";
    case S::kIceConnectionClosed: return "closed";
    default: return "unknown";
  }
}

const char* PeerStateName(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew: return "new";
    case S::kConnecting: return "connecting";
    case S::kConnected: return "connected";
    case S::kDisconnected: return "disconnected";
    case S::kFailed: return "failed";
    case S::kClosed: return "closed";
  }
  return "unknown";
}

// An RTCError may carry a type without a message; the type's name then stands in, so the resulting
// error is not blank.
Error FromRTC(const webrtc::RTCError& e) {
  std::string msg = e.message();
  return Error(msg.empty() ? std::string(webrtc::ToString(e.type())) : msg);
}

// Makes an asynchronous libwebrtc operation synchronous for an engine thread.
// Never used on the signaling thread, which would wait on itself.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    desc->ToString(&sdp);
    // The observer owns the description it is handed, so it is freed here once its text has been
    // taken.
    delete desc;
    done_.set_value(std::move(sdp));
  }
  void OnFailure(webrtc::RTCError error) override { done_.set_value(FromRTC(error)); }
  // Blocks until one of the two callbacks has set the promise. A promise gives out its future
  // once, so each observer serves one operation and one Wait.
  Result<std::string> Wait() { return done_.get_future().get(); }

 private:
  std::promise<Result<std::string>> done_;
};

// Completion of a set-description operation, for both directions.
template <typename Interface>
class SetDescriptionObserver : public Interface {
 public:
  // In each instantiation one of these two methods overrides the interface's virtual and the other
  // is an ordinary method that nothing calls, which is why neither is marked override.
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) { Done(error); }
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) { Done(error); }
  Status Wait() { return done_.get_future().get(); }

 private:
  void Done(const webrtc::RTCError& error) { done_.set_value(error.ok() ? Status() : Status(FromRTC(error))); }
  std::promise<Status> done_;
};
using SetRemoteObserver = SetDescriptionObserver<webrtc::SetRemoteDescriptionObserverInterface>;
using SetLocalObserver = SetDescriptionObserver<webrtc::SetLocalDescriptionObserverInterface>;

// Adapts a libwebrtc data channel to rtc::DataChannel. Calls pass straight through to dc_; events
// come back through the observer methods, which copy the handlers under mu_ and call them with the
// lock released. The channel registers itself as observer only in SetHandlers, so no event is
// delivered before that.
class LibDataChannel : public rtc::DataChannel, public webrtc::DataChannelObserver {
 public:
  LibDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc, ::rtc::Thread* signaling)
      : dc_(std::move(dc)), signaling_(signaling) {}

  ~LibDataChannel() override {
    // Unregistering hops to the signaling thread; afterwards no callback can
    // reach this object.
    dc_->UnregisterObserver();
  }

  bool IsOpen() const override { return dc_->state() == webrtc::DataChannelInterface::kOpen; }
  uint64_t BufferedAmount() const override { return dc_->buffered_amount(); }
  void Close() override { dc_->Close(); }

  Status Send(std::string_view bytes) override {
    if (!IsOpen()) return Error("data channel is not open");
    // The buffer takes its own copy of the bytes, so the caller's view need only last for this
    // call. Messages are sent as binary, whatever they contain.
    webrtc::DataBuffer buffer(::rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), /*binary=*/true);
    if (!dc_->Send(buffer)) return Error("data channel refused the message");
    return Ok();
  }

  // Drops the handlers (and what they hold); nothing is called afterwards.
  void ClearHandlers() {
    // Declared outside the locked block so that the old handlers are destroyed after mu_ is
    // released: destroying them may let go of objects whose destructors run further code.
    rtc::DataChannelHandlers old;
    {
      std::lock_guard lk(mu_);
      old = std::move(handlers_);
      handlers_ = {};
    }
  }

  void SetHandlers(rtc::DataChannelHandlers handlers) override {
    {
      std::lock_guard lk(mu_);
      // Stored before the observer is registered below, so that the first event already finds the
      // handlers in place.
      handlers_ = std::move(handlers);
    }
    dc_->RegisterObserver(this);
  }

  // Observer callbacks run on the signaling thread.
  void OnStateChange() override {
    auto state = dc_->state();
    // Working on a copy leaves mu_ free while a handler runs, so a handler may itself call
    // SetHandlers or Close.
    rtc::DataChannelHandlers h = Handlers();
    if (state == webrtc::DataChannelInterface::kOpen) {
      if (h.OnOpen) h.OnOpen();
    } else if (state == webrtc::DataChannelInterface::kClosed) {
      bool first;
      {
        std::lock_guard lk(mu_);
        // Only the first closed event passes; a repeated one returns below, so OnError and OnClose
        // run at most once per channel.
        first = !closeReported_;
        closeReported_ = true;
      }
      if (!first) return;
      // A channel that ended with an error reports it before OnClose, so the close handler can
      // already know the cause.
      if (auto err = dc_->error(); !err.ok() && h.OnError) h.OnError(FromRTC(err).text());
      if (h.OnClose) h.OnClose();
      // A closed channel calls nothing more: dropping the handlers releases
      // what they hold (which may hold this channel in turn).
      std::lock_guard lk(mu_);
      // The copy in h was made before this lock was taken and outlives it, so the last references
      // the handlers hold are let go after mu_ is released.
      handlers_ = {};
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The view passed on points into libwebrtc's buffer and is valid only during the call; a
    // handler that needs the bytes later must copy them. The second argument is true for a text
    // message.
    rtc::DataChannelHandlers h = Handlers();
    if (h.OnMessage)
      h.OnMessage(std::string_view(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.data.size()),
                  !buffer.binary);
  }

 private:
  rtc::DataChannelHandlers Handlers() {
    std::lock_guard lk(mu_);
    return handlers_;
  }

  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  ::rtc::Thread* const signaling_;
  std::mutex mu_;  // guards handlers_ and closeReported_
  rtc::DataChannelHandlers handlers_;
  bool closeReported_ = false;
};

class LibPeerConnection : public rtc::PeerConnection, public webrtc::PeerConnectionObserver {
 public:
  LibPeerConnection(::rtc::Thread* signaling, Logger stateLog, bool relayExpected)
      : signaling_(signaling), stateLog_(std::move(stateLog)), gathering_(relayExpected) {}

  ~LibPeerConnection() override {
    // Null when the factory could not create the connection: the object then dies without Attach
    // having been called.
    if (!pc_) return;
    pc_->Close();
    // The channels' handlers may hold the channels themselves (through the
    // state they share); with the connection gone nothing is delivered any
    // more, so they are dropped to end that cycle.
    for (auto& w : channels_)
      if (auto dc = w.lock()) dc->ClearHandlers();
    // Dropping the last reference on the signaling thread itself (inside a
    // callback) would tear the connection down under its own feet: release
    // it in a task there instead.
    if (signaling_->IsCurrent()) signaling_->PostTask([pc = std::move(pc_)] {});
  }

  // Second half of construction. libwebrtc wants the observer before it makes the connection, so
  // this object exists first and receives pc_ afterwards; the observer methods therefore do not
  // touch pc_.
  void Attach(::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc) { pc_ = std::move(pc); }

  Result<std::shared_ptr<rtc::DataChannel>> CreateDataChannel(const std::string& label) override {
    // A null configuration means libwebrtc's defaults, an ordered and reliable channel.
    auto dc = pc_->CreateDataChannelOrError(label, nullptr);
    if (!dc.ok()) return FromRTC(dc.error());
    auto channel = std::make_shared<LibDataChannel>(dc.MoveValue(), signaling_);
    {
      std::lock_guard lk(mu_);
      // Kept as a weak pointer, so the list does not prolong a channel's life; the destructor
      // skips those already gone.
      channels_.push_back(channel);
    }
    return std::shared_ptr<rtc::DataChannel>(channel);
  }

  void OnICEConnectionStateChange(std::function<void(const std::string&)> fn) override {
    std::lock_guard lk(mu_);
    onIce_ = std::move(fn);
  }
  void OnICECandidate(std::function<void(const std::optional<std::string>&)> fn) override {
    std::lock_guard lk(mu_);
    onCandidate_ = std::move(fn);
  }

  Status SetRemoteOffer(const std::string& sdp) override {
    webrtc::SdpParseError err;
    // Parsing happens on the calling thread, so malformed text fails here with the offending line,
    // before the connection's state is touched.
    auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &err);
    if (!desc) return Error("invalid offer: " + err.description + " (line \"" + err.line + "\")");
    auto obs = ::rtc::make_ref_counted<SetRemoteObserver>();
    pc_->SetRemoteDescription(std::move(desc), obs);
    return obs->Wait();
  }

  Result<std::string> CreateAnswer() override {
    auto obs = ::rtc::make_ref_counted<CreateObserver>();
    // This only produces the text. It takes effect, and candidate gathering starts, once it is
    // passed to SetLocalAnswer.
    pc_->CreateAnswer(obs.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    return obs->Wait();
  }

  Status SetLocalAnswer(const std::string& sdp) override {
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &err);
    if (!desc) return Error("invalid answer: " + err.description);
    auto obs = ::rtc::make_ref_counted<SetLocalObserver>();
    pc_->SetLocalDescription(std::move(desc), obs);
    return obs->Wait();
  }

  // The stack's notices come on its signaling thread, where nothing may
  // wait: they go to gathering_, which the caller's thread waits on.
  bool WaitForGathering(const ScopePtr& limit) override { return gathering_.Wait(limit); }

  Result<std::string> LocalDescription() override {
    // The description is state of the signaling thread: read it there.
    std::optional<std::string> sdp;
    // Writes to sdp by reference, which holds because BlockingCall returns only after read has
    // run. If no description has been set, sdp stays empty and becomes an error below. Once there
    // is one, its text includes the candidates gathered so far, so a caller that wants them all
    // reads it after gathering is complete.
    auto read = [&] {
      if (const auto* d = pc_->local_description()) {
        std::string s;
        d->ToString(&s);
        sdp = std::move(s);
      }
    };
    if (signaling_->IsCurrent())
      read();
    else
      signaling_->BlockingCall(read);
    if (!sdp) return Error("no local description");
    return *sdp;
  }

  void Close() override { pc_->Close(); }

  // PeerConnectionObserver, on the signaling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
    gathering_.Complete();
    if (auto fn = CandidateHandler()) fn(std::nullopt);
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    const std::string& type = candidate->candidate().type();
    gathering_.Gathered(type == cricket::RELAY_PORT_TYPE  ? GatheringWait::Candidate::Relay
                        : type == cricket::STUN_PORT_TYPE ? GatheringWait::Candidate::ServerReflexive
                                                          : GatheringWait::Candidate::Host);
    std::string text;
    candidate->ToString(&text);
    if (auto fn = CandidateHandler()) fn(text);
  }
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState state) override {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lk(mu_);
      fn = onIce_;
    }
    if (fn) fn(IceStateName(state));
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    stateLog_.Info("peer connection state changed", {{"state", PeerStateName(state)}});
  }

 private:
  std::function<void(const std::optional<std::string>&)> CandidateHandler() {
    std::lock_guard lk(mu_);
    return onCandidate_;
  }

  ::rtc::Thread* const signaling_;
  const Logger stateLog_;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::mutex mu_;  // guards the two handlers and channels_
  std::vector<std::weak_ptr<LibDataChannel>> channels_;
  std::function<void(const std::string&)> onIce_;
  std::function<void(const std::optional<std::string>&)> onCandidate_;
  GatheringWait gathering_;  // told by the stack's notices (on its signaling thread)
};

// The key and certificate of `pem`: the key first, the certificate from
// its BEGIN line on. Null when either is missing or unreadable.
::rtc::scoped_refptr<::rtc::RTCCertificate> Native(const std::string& pem) {
  // The position found is also the length of the key part. Zero means the text starts with the
  // certificate, so it is refused even if a key follows.
  auto at = pem.find("-----BEGIN CERTIFICATE-----");
  if (at == std::string::npos || at == 0) return nullptr;
  return ::rtc::RTCCertificate::FromPEM(::rtc::RTCCertificatePEM(pem.substr(0, at), pem.substr(at)));
}

// Answers name the certificate by its SHA-256 fingerprint, which is what
// links carry: one that the stack would name otherwise is refused.
Result<Certificate> Describe(const ::rtc::scoped_refptr<::rtc::RTCCertificate>& native, std::string pem) {
  // libwebrtc picks the digest from the certificate's own signature algorithm, so a certificate
  // signed with SHA-384, for example, yields another algorithm name and is turned down.
  auto fp = ::rtc::SSLFingerprint::CreateFromCertificate(*native);
  if (!fp || fp->algorithm != "sha-256") return Error("the certificate has no SHA-256 fingerprint");
  Certificate c;
  c.PEM = std::move(pem);
  // Expires() is in milliseconds of the Unix epoch.
  c.ExpiresUnixSeconds = static_cast<int64_t>(native->Expires() / 1000);
  return c;
}

// The network interfaces and sockets every connection gathers its
// candidates on, one set for all of them as libwebrtc's own defaults are.
// Kept alive by the factory and by every allocator using it; the last of
// them lets go of it on the network thread, where it lives (the factory in
// its destructor, a connection's allocator as the connection goes).
struct Networks {
  explicit Networks(::rtc::SocketServer* sockets) : manager(sockets), sockets(sockets) {}
  ::rtc::BasicNetworkManager manager;
  ::rtc::BasicPacketSocketFactory sockets;
};

// Holds the networks for PortAllocator: a base before BasicPortAllocator,
// so that they outlive its destructor.
struct NetworksHeld {
  std::shared_ptr<Networks> networks;
};

// libwebrtc's port allocator, gathering without pauses. Its phases (UDP and
// the STUN servers, then the TURN servers, then TCP) are spaced 50 ms apart
// by the connection, and the answer waits for the last: 100 ms before every
// download. The phases' sockets do not depend on each other, and a STUN or
// TURN server's reply, not the pause, is what the candidates wait for.
class PortAllocator : private NetworksHeld, public cricket::BasicPortAllocator {
 public:
  explicit PortAllocator(std::shared_ptr<Networks> networks)
      : NetworksHeld{std::move(networks)}, BasicPortAllocator(&this->networks->manager, &this->networks->sockets) {}

  // On the network thread, as each connection starts gathering; the
  // connection set its pause after this allocator was made.
  cricket::PortAllocatorSession* CreateSessionInternal(absl::string_view content, int component,
                                                       absl::string_view ufrag, absl::string_view pwd) override {
    set_step_delay(0);
    return BasicPortAllocator::CreateSessionInternal(content, component, ufrag, pwd);
  }
};

// An SCTP socket's callbacks that ask the receiver to acknowledge each of
// the association's first kStartPackets packets at once
// (AskForImmediateAck, net/sctp_packet.h), so that its congestion window
// doubles each round trip while it opens, and pass everything else on.
// Through an emulated 100 Mbit/s link the page's 16 MiB took 6-11 % less
// time at 50 ms and 13-14 % at 100 ms, the same at 0 ms. Only the start:
// with every packet acknowledged all along, Chromium's page over loopback
// got a fifth of its rate. On the network thread, as the socket is.
class StartAckingCallbacks : public dcsctp::DcSctpSocketCallbacks {
 public:
  // About twice the packets a 100 Mbit/s link 100 ms long holds: what the
  // window's start sends before it fills such a link.
  static constexpr int64_t kStartPackets = 2000;

  explicit StartAckingCallbacks(dcsctp::DcSctpSocketCallbacks& inner) : inner_(inner) {}

  dcsctp::SendPacketStatus SendPacketWithStatus(::rtc::ArrayView<const uint8_t> data) override {
    if (left_ > 0) {
      packet_.assign(data.begin(), data.end());
      if (AskForImmediateAck(packet_)) {
        --left_;
        return inner_.SendPacketWithStatus(packet_);
      }
    }
    return inner_.SendPacketWithStatus(data);
  }
  std::unique_ptr<dcsctp::Timeout> CreateTimeout(webrtc::TaskQueueBase::DelayPrecision precision) override {
    return inner_.CreateTimeout(precision);
  }
  std::unique_ptr<dcsctp::Timeout> CreateTimeout() override {
    return inner_.CreateTimeout(webrtc::TaskQueueBase::DelayPrecision::kLow);
  }
  dcsctp::TimeMs TimeMillis() override { return inner_.TimeMillis(); }
  uint32_t GetRandomInt(uint32_t low, uint32_t high) override { return inner_.GetRandomInt(low, high); }
  void OnMessageReceived(dcsctp::DcSctpMessage message) override { inner_.OnMessageReceived(std::move(message)); }
  void OnError(dcsctp::ErrorKind error, absl::string_view message) override { inner_.OnError(error, message); }
  void OnAborted(dcsctp::ErrorKind error, absl::string_view message) override { inner_.OnAborted(error, message); }
  void OnConnected() override { inner_.OnConnected(); }
  void OnClosed() override { inner_.OnClosed(); }
  void OnConnectionRestarted() override { inner_.OnConnectionRestarted(); }
  void OnStreamsResetFailed(::rtc::ArrayView<const dcsctp::StreamID> streams, absl::string_view reason) override {
    inner_.OnStreamsResetFailed(streams, reason);
  }
  void OnStreamsResetPerformed(::rtc::ArrayView<const dcsctp::StreamID> streams) override {
    inner_.OnStreamsResetPerformed(streams);
  }
  void OnIncomingStreamsReset(::rtc::ArrayView<const dcsctp::StreamID> streams) override {
    inner_.OnIncomingStreamsReset(streams);
  }
  void OnBufferedAmountLow(dcsctp::StreamID stream) override { inner_.OnBufferedAmountLow(stream); }
  void OnTotalBufferedAmountLow() override { inner_.OnTotalBufferedAmountLow(); }
  void OnLifecycleMessageFullySent(dcsctp::LifecycleId id) override { inner_.OnLifecycleMessageFullySent(id); }
  void OnLifecycleMessageExpired(dcsctp::LifecycleId id, bool maybeDelivered) override {
    inner_.OnLifecycleMessageExpired(id, maybeDelivered);
  }
  void OnLifecycleMessageDelivered(dcsctp::LifecycleId id) override { inner_.OnLifecycleMessageDelivered(id); }
  void OnLifecycleEnd(dcsctp::LifecycleId id) override { inner_.OnLifecycleEnd(id); }

 private:
  dcsctp::DcSctpSocketCallbacks& inner_;
  int64_t left_ = kStartPackets;  // packets still to ask for
  std::vector<uint8_t> packet_;   // the one being changed
};

// The sockets of one SCTP transport. Their callbacks live here: the
// transport lets go of its socket before its factory.
class StartAckingSockets : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    callbacks_.push_back(std::make_unique<StartAckingCallbacks>(callbacks));
    return dcsctp::DcSctpSocketFactory::Create(prefix, *callbacks_.back(), std::move(observer), options);
  }

 private:
  std::vector<std::unique_ptr<StartAckingCallbacks>> callbacks_;
};

// libwebrtc's SCTP transport (dcsctp) on StartAckingSockets.
class SctpTransports : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit SctpTransports(::rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(::rtc::PacketTransportInternal* transport) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, transport, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<StartAckingSockets>());
  }

 private:
  ::rtc::Thread* const network_;
};

class LibFactory : public rtc::PeerConnectionFactory {
 public:
  explicit LibFactory(bool allowLoopback) {
    ::rtc::InitializeSSL();
    SilenceWebRTCLog();
    network_ = ::rtc::Thread::CreateWithSocketServer();
    worker_ = ::rtc::Thread::Create();
    signaling_ = ::rtc::Thread::Create();
    network_->SetName("ottersend-net", nullptr);
    worker_->SetName("ottersend-worker", nullptr);
    signaling_->SetName("ottersend-signaling", nullptr);
    network_->Start();
    worker_->Start();
    signaling_->Start();
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.sctp_factory = std::make_unique<SctpTransports>(network_.get());
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    networks_ = network_->BlockingCall([&] { return std::make_shared<Networks>(network_->socketserver()); });
    if (factory_ && allowLoopback) {
      webrtc::PeerConnectionFactoryInterface::Options options;
      options.network_ignore_mask = 0;
      factory_->SetOptions(options);
    }
  }

  ~LibFactory() override {
    factory_ = nullptr;
    network_->BlockingCall([&] { networks_ = nullptr; });
    signaling_->Stop();
    worker_->Stop();
    network_->Stop();
    ::rtc::CleanupSSL();
  }

  Result<std::shared_ptr<rtc::PeerConnection>> Create(const std::vector<ICEServer>& servers, bool logging,
                                                      const Logger& stateLog, const Certificate* certificate) override {
    if (!factory_) return Error("failed to create peer connection: WebRTC is unavailable");
    if (logging) EnableWebRTCLog();
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    if (certificate) {
      auto native = Native(certificate->PEM);
      if (!native) return wrap("failed to create peer connection", Error("the certificate cannot be read"));
      config.certificates.push_back(native);
    }
    for (const auto& s : servers) {
      if (s.CredentialType == ICECredentialType::OAuth) {
        // libwebrtc speaks only password credentials.
        stateLog.Warn("ICE server with an OAuth credential left out", {{"urls", s.URLs}});
        continue;
      }
      webrtc::PeerConnectionInterface::IceServer server;
      server.urls = s.URLs;
      server.username = s.Username;
      if (s.Credential.is_string()) server.password = s.Credential.get<std::string>();
      config.servers.push_back(std::move(server));
    }
    // With TURN servers configured the answer waits for a relay candidate.
    bool relayExpected = std::any_of(config.servers.begin(), config.servers.end(), [](const auto& server) {
      return std::any_of(server.urls.begin(), server.urls.end(),
                         [](const std::string& u) { return u.starts_with("turn:") || u.starts_with("turns:"); });
    });
    auto conn = std::make_shared<LibPeerConnection>(signaling_.get(), stateLog, relayExpected);
    webrtc::PeerConnectionDependencies deps(conn.get());
    deps.allocator = std::make_unique<PortAllocator>(networks_);
    auto pc = factory_->CreatePeerConnectionOrError(config, std::move(deps));
    if (!pc.ok()) return wrap("failed to create peer connection", FromRTC(pc.error()));
    conn->Attach(pc.MoveValue());
    return std::shared_ptr<rtc::PeerConnection>(conn);
  }

  Result<Certificate> NewCertificate(int64_t lifetimeSeconds) override {
    auto identity = ::rtc::SSLIdentity::Create("ottersend", ::rtc::KeyParams::ECDSA(::rtc::EC_NIST_P256),
                                               static_cast<time_t>(lifetimeSeconds));
    if (!identity) return Error("failed to create a certificate");
    auto native = ::rtc::RTCCertificate::Create(std::move(identity));
    auto pem = native->ToPEM();
    // Key first, then certificate: Native splits the text in this order, so ReadCertificate can
    // load what is returned here.
    return Describe(native, pem.private_key() + pem.certificate());
  }

  Result<Certificate> ReadCertificate(const std::string& pem) override {
    auto native = Native(pem);
    if (!native) return Error("not a private key and certificate in PEM form");
    return Describe(native, pem);
  }


 private:
  std::unique_ptr<::rtc::Thread> network_, worker_, signaling_;  // owned; stopped after the factory is gone
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::shared_ptr<Networks> networks_;  // made and let go of on the network thread
};

}  // namespace

std::unique_ptr<rtc::PeerConnectionFactory> NewPeerConnectionFactory(bool allowLoopback) {
  return std::make_unique<LibFactory>(allowLoopback);
}

bool LoopbackRequested() {
  const char* v = std::getenv("OTTERSEND_ICE_LOOPBACK");
  // Only the exact value "1" turns loopback on; unset, empty, "0" and "true" all give false.
  return v && std::string(v) == "1";
}

}  // namespace ottersend::rtc
