// The download page's own receiver (service/page/receiver.js) for the
// benchmarks: a page of the service's origin offers for a share, and the
// page's Receiver takes the file into a sink that counts the bytes and keeps
// none. The file is checked against its checksum as the page checks it.
//
// `page` must be at a URL of the service (say /api/shares/<id>), so that the
// receiver's module and its imports load from there. `window` and `binary`
// are what the meta acknowledgement asks for (the page asks for 32 and
// bytes). Resolves with the receiver's result, the bytes counted and the
// time from META to EOF as the page saw it.
// Opens a "fileTransfer" channel from `page` (at a URL of the service) to
// the share `id`: an offer through the service, the answer it relays. The
// channel is left in the page as window.benchChannel; what arrives before
// a consumer takes over waits in window.benchBacklog.
export async function openChannel(page, id) {
  await page.evaluate(async (id) => {
    const pc = new RTCPeerConnection();
    pc.createDataChannel('probe');
    const channel = new Promise((r) => { pc.ondatachannel = (e) => e.channel.label === 'fileTransfer' && r(e.channel); });
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
    });
    // As the page does: an address with receivers already waiting for the
    // share (several receivers of one machine) is told to ask again.
    let res;
    for (let attempt = 0; attempt < 60; attempt++) {
      res = await fetch('/api/offer', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ transferID: id, sdp: pc.localDescription.sdp }),
      });
      if (res.status !== 429) break;
      await new Promise((r) => setTimeout(r, 1000 * (Number(res.headers.get('Retry-After')) || 1)));
    }
    if (res.status !== 201) throw new Error(`the offer was refused: ${res.status} ${await res.text()}`);
    const { clientID } = await res.json();
    for (;;) {
      const a = await fetch(`/api/answer/${clientID}`);
      if (a.status === 200) { await pc.setRemoteDescription({ type: 'answer', sdp: (await a.json()).sdp }); break; }
      await new Promise((r) => setTimeout(r, 100));
    }
    window.benchPeer = pc;
    const ch = await channel;
    ch.binaryType = 'arraybuffer';
    window.benchBacklog = [];
    ch.onmessage = (e) => window.benchBacklog.push(e.data);
    window.benchChannel = ch;
  }, id);
}

export async function receiveWithPageReceiver(page, { id, window, binary }) {
  await openChannel(page, id);
  return page.evaluate(async ({ window, binary }) => {
    const { Receiver } = await import('/assets/receiver.js');
    const ch = globalThis.benchChannel;
    let counted = 0, meta = 0, eof = 0;
    const sink = { open() {}, write(bytes) { counted += bytes.length; }, close() {}, abort() {} };
    const receiver = new Receiver({
      sink, send: (text) => ch.readyState === 'open' && ch.send(text), window, binary,
      onMeta: () => { meta = performance.now(); },
      onVerify: () => { eof = performance.now(); },
    });
    ch.onmessage = (e) => receiver.push(e.data);
    for (const data of globalThis.benchBacklog.splice(0)) receiver.push(data);
    ch.onclose = () => receiver.fail(new Error('the channel closed before the file was complete'));
    const result = await receiver.done;
    await new Promise((r) => { if (ch.readyState === 'closed') r(); else ch.addEventListener('close', r); });
    globalThis.benchPeer.close();
    return { ...result, counted, meta_to_eof_seconds: eof && meta ? +((eof - meta) / 1000).toFixed(3) : null };
  }, { window, binary });
}
