// Further connections to the sender for one download ("lanes"). Over a long
// round trip one connection carries far less than the link holds: its
// congestion window grows slowly back after every loss, and the browser's
// socket buffer for it overflows. Several connections side by side carry
// more. The sender grants lanes in "BLOCKS:"; the page then makes each
// lane's offer and sends it over the download's first channel, whose peer
// is already the verified sender, and the sender answers there ("LANE:").
// Chunks on every lane carry their numbers; the receiver puts them back in
// order. A lane that fails after it opened loses the chunks it carried:
// the download goes on over a new connection, from what it holds.
import { windowFor } from './receiver.js';
import { answerMatches } from './sender-pin.js';

// Connections in all, the first one included, a download asks for when
// its round trip is at least LANE_RTT_MS, over connections whose sockets
// drop what the browser does not read in time (Chromium's without a video
// section, `newConnection`). Measured with the real page through an
// emulated 100 Mbit/s link (bench/run rtt, the same run each): there four
// connections carried 1.2-1.5x what one did in Chromium at 50 and 100 ms.
// Firefox's one connection carries more than four (6-13 %), and so does
// Chromium's with the larger socket buffers: 5.5 against 3.6 MB/s at
// 50 ms, 3.8 against 2.1 at 100 ms (a window of 32 split four ways is too
// little for each), so neither asks for lanes.
export const LANES = 4;
export const LANE_RTT_MS = 30;

// Firefox (Gecko); its page asks for neither lanes nor a video section.
function isGecko() {
  return /\bGecko\/\d/.test(navigator.userAgent);
}

// Chromium and the browsers built on it (their user agents name Chrome, or
// HeadlessChrome; Safari's and Firefox's do not).
function isChromium() {
  return /Chrome\/\d/.test(navigator.userAgent);
}

// Whether this page's connections to the sender carry a video section to
// get larger socket buffers (`newConnection`): in Chromium, which then
// enlarges them (measured there only), and only to a sender that answers
// such offers (`share`, the share's facts from the service).
export function wantsMediaSection(share) {
  return share.takesMediaSections === true && isChromium();
}

const GATHER_WAIT_MS = 2_000;
// How long after the ICE servers that matter gave their first candidates
// the others are waited for (`waitForGathering`).
const GATHER_SETTLE_MS = 1_000;
// A connection interrupted this long (its path broke without a word) is
// given up: a lane's chunks in flight hold every later one back.
export const DISCONNECTED_GRACE_MS = 10_000;

// A connection to the sender, its offer ready to be made: one data section
// (the sender's channel arrives in-band; this one only makes the offer
// carry it) and, with `mediaSection`, a video section the sender answers
// inactive. Chromium gives the sockets of a connection that may receive
// video a receive buffer of 2 MiB instead of 128 KiB (as the system counts
// them, `ss -uam`), and with one bundle the data section has that socket
// too: what arrives while the browser is busy waits there instead of being
// dropped, and nothing has to be sent again (at 50 ms a quarter of the
// link's bytes were retransmissions).
export function newConnection(config, mediaSection) {
  const pc = new RTCPeerConnection(mediaSection ? { ...config, bundlePolicy: 'max-bundle' } : config);
  watchGathering(pc, config);
  pc.createDataChannel('probe');
  if (mediaSection) pc.addTransceiver('video', { direction: 'recvonly' });
  return pc;
}

// When each connection's ICE servers gave their first candidates:
// { server, relay } (performance.now(), null until then), relayExpected
// (TURN servers are configured), and the waiters to tell.
const gatherings = new WeakMap();

function watchGathering(pc, config) {
  const urls = (config.iceServers || []).flatMap((s) => [].concat(s.urls || []));
  const g = { server: null, relay: null, relayExpected: urls.some((u) => /^turns?:/.test(u)), wakes: new Set() };
  pc.addEventListener('icecandidate', ({ candidate }) => {
    if (candidate?.type !== 'srflx' && candidate?.type !== 'relay') return;
    const now = performance.now();
    g.server ??= now;
    if (candidate.type === 'relay') g.relay ??= now;
    for (const wake of g.wakes) wake();
  });
  gatherings.set(pc, g);
}

// Resolves once `pc` gathered its candidates: all of them, or those of the
// ICE servers that answered (GATHER_SETTLE_MS after the first candidate a
// STUN or TURN server gave, and the first relay candidate when TURN servers
// are configured: a server that never answers, down or blocked by the
// receiver's network, keeps the browser gathering for many seconds); after
// GATHER_WAIT_MS at most.
export function waitForGathering(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  const g = gatherings.get(pc);
  return new Promise((resolve) => {
    let settle = null;
    const done = () => {
      clearTimeout(limit);
      clearTimeout(settle);
      g?.wakes.delete(heard);
      resolve();
    };
    const limit = setTimeout(done, GATHER_WAIT_MS);
    const heard = () => {
      if (settle !== null || g.server === null || (g.relayExpected && g.relay === null)) return;
      const settledAt = Math.max(g.server, g.relay ?? g.server) + GATHER_SETTLE_MS;
      settle = setTimeout(done, Math.max(0, settledAt - performance.now()));
    };
    if (g) {
      g.wakes.add(heard);
      heard();
    }
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') done();
    });
  });
}

// The round trip of `pc`'s connection in milliseconds, as ICE measured
// it; null when the browser does not say.
export async function roundTripMs(pc) {
  const stats = await pc.getStats();
  let pair = null;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair ??= stats.get(s.selectedCandidatePairId);
  });
  stats.forEach((s) => {
    if (s.type === 'candidate-pair' && (s.selected || (s.nominated && s.state === 'succeeded'))) pair ??= s;
  });
  const rtt = pair?.currentRoundTripTime;
  return typeof rtt === 'number' ? rtt * 1000 : null;
}

export class Lanes {
  // first: the first connection; config: its RTCPeerConnection
  // configuration; pin: the link's pin (null when it has none), which every
  // lane's answer must match as the first one's did; mediaSection: whether
  // lanes' offers carry a video section, as the first one's did
  // (`newConnection`); onMessage(data): a lane's message; onLost(): a lane
  // that had opened failed or closed.
  constructor(first, config, { pin = null, mediaSection = false, onMessage = () => {}, onLost = () => {} } = {}) {
    this.first = first;
    this.config = config;
    this.mediaSection = mediaSection;
    this.pin = pin;
    this.onMessage = onMessage;
    this.onLost = onLost;
    this.connections = new Map();  // lane number -> RTCPeerConnection
    this.closed = false;
    this.planned = null;
  }

  // What the download asks for over this connection's round trip,
  // measured once: `count` connections in all (LANES over a long round
  // trip where they help, else 1) and a window of `window` chunks
  // (windowFor).
  plan() {
    const smallBuffers = !isGecko() && !this.mediaSection;
    this.planned ??= roundTripMs(this.first).catch(() => null).then((rtt) => ({
      count: smallBuffers && rtt !== null && rtt >= LANE_RTT_MS ? LANES : 1,
      window: windowFor(rtt, !smallBuffers),
    }));
    return this.planned;
  }

  // Offers lanes 1 to count - 1 over `send` (the first channel's).
  async open(count, send) {
    const offers = [];
    for (let n = 1; n < count; n++) offers.push(this.offer(n, send));
    await Promise.all(offers);
  }

  async offer(n, send) {
    if (this.closed || this.connections.has(n)) return;
    const pc = newConnection(this.config, this.mediaSection);
    this.connections.set(n, pc);
    let opened = false;
    let interrupted = null;
    const lost = () => {
      clearTimeout(interrupted);
      if (opened && !this.closed) this.onLost();
      opened = false;
    };
    pc.addEventListener('datachannel', ({ channel }) => {
      if (channel.label !== 'fileTransferLane') return;
      channel.binaryType = 'arraybuffer';
      channel.addEventListener('open', () => { opened = true; });
      channel.addEventListener('message', (e) => this.onMessage(e.data));
      channel.addEventListener('close', lost);
    });
    pc.addEventListener('connectionstatechange', () => {
      clearTimeout(interrupted);
      if (pc.connectionState === 'failed') lost();
      if (pc.connectionState === 'disconnected') interrupted = setTimeout(lost, DISCONNECTED_GRACE_MS);
    });
    await pc.setLocalDescription(await pc.createOffer());
    await waitForGathering(pc);
    if (!this.closed) send(JSON.stringify({ type: 'lane', lane: n, sdp: pc.localDescription.sdp }));
  }

  // The sender's answer for lane `n`. An answer the link's pin does not
  // match is never applied: that lane stays unused.
  async answer(n, sdp) {
    const pc = this.connections.get(n);
    if (!pc || this.closed || pc.remoteDescription || typeof sdp !== 'string') return;
    if (this.pin && !answerMatches(sdp, this.pin)) {
      pc.close();
      return;
    }
    await pc.setRemoteDescription({ type: 'answer', sdp });
  }

  // Every chunk is in: from now on no lane's end is a loss. The lanes stay
  // open until the download's connections close (the sender, which may
  // not have every acknowledgement yet, would take a lane's close for a
  // loss).
  settle() {
    this.closed = true;
  }

  // Closes every lane; from now on none is a loss.
  close() {
    this.closed = true;
    for (const pc of this.connections.values()) pc.close();
  }
}
