// Routes libwebrtc's diagnostic output to standard output as lines starting
// "webrtc Debug: ", "webrtc Info: ", "webrtc Warn: " or "webrtc Error: ".
//
// libwebrtc logs process-wide, without per-subsystem loggers. Each source
// file of the library stands for a subsystem: the first line from a file
// prints "Creating logger for <file> " once, as when a subsystem asks for its
// own logger. Off by default; the stack's own stderr output is silenced.
#pragma once

namespace ottersend::rtc {

// Silences libwebrtc's default output (done once when the engine starts).
void SilenceWebRTCLog();
// Starts routing (idempotent); the sink lives until the process ends.
void EnableWebRTCLog();

}  // namespace ottersend::rtc
