// How long an honest receiver waits for a share that cheap receivers hold.
// Two attacks, each against a fresh ottersend-signal and ottersend-cli
// sharing 4 MiB, with the real download page as the honest receiver (saving
// and verifying the file):
//   slow:   8 receivers that acknowledge one chunk every 5 s (under the
//           sender's 30 s idle limit) hold every slot of the share;
//   silent: 16 offers without candidates (they never connect) posted from
//           two addresses as fast as the service takes them.
// Prints one JSON line per run: the attack, the honest page's wait from its
// click to the verified file (or null when it was still waiting at the
// cap), and how many slots the sender took back.
//
//   node bench/lockout.mjs SIGNAL CLI [RUNS=3] [CAP_SECONDS=180]
// Runs inside a loopback-only network namespace (tests/netns-run).
import { request } from 'node:http';
import {
  downloadWithPage, launchBrowser, shareLog, slowReceivers, startSharing, tempDir, waitFor,
} from '../tests/browser/helpers.mjs';

const [signalBin, cliBin, runsArg = '3', capArg = '180'] = process.argv.slice(2);
process.env.OTTERSEND_SIGNAL = signalBin;
process.env.OTTERSEND_CLI = cliBin;
const runs = Number(runsArg);
const capMs = Number(capArg) * 1000;

// An offer shaped as a browser's, with no candidate: it never connects.
const SILENT_OFFER = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n'
  + 'm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n'
  + 'a=ice-ufrag:Xq3b\r\na=ice-pwd:4mXPyGgYB7rtPNpHjKmvXlPs\r\n'
  + 'a=fingerprint:sha-256 2E:8B:6E:4C:43:AE:35:8A:B8:5A:6A:4E:11:6F:6C:4E:0F:1A:59:A6:4A:56:1F:4C:0E:1B:57:7C:30:2B:21:10\r\n'
  + 'a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n';

function postOffer(signalURL, transferID, from) {
  const { port } = new URL(signalURL);
  const body = JSON.stringify({ transferID, sdp: SILENT_OFFER });
  return new Promise((resolve) => {
    const req = request({
      host: '127.0.0.1', port, path: '/api/offer', method: 'POST', localAddress: from,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

// Posts `n` silent offers from two addresses, each again once the service
// refuses it, until all were taken in.
async function silentOffers(signalURL, transferID, n) {
  let posted = 0;
  await Promise.all(['127.0.0.2', '127.0.0.3'].map(async (from) => {
    while (posted < n) {
      if (await postOffer(signalURL, transferID, from) === 201) posted++;
      else await new Promise((r) => setTimeout(r, 150));
    }
  }));
}

async function run(attack) {
  const dir = tempDir();
  const { signal, cli, id, url } = await startSharing(dir.path, 4 * 1024 * 1024);
  const browser = await launchBrowser();
  try {
    let attackers;
    if (attack === 'slow') {
      attackers = await slowReceivers(browser, signal.url, cli, id, 8);
    } else {
      attackers = silentOffers(signal.url, id, 16);
      await waitFor(() => shareLog(cli, id, 'received offer').length >= 8);
    }
    let clicked = 0;
    const got = await downloadWithPage(browser, url, { timeout: capMs, beforeClick: () => { clicked = Date.now(); } })
      .catch(() => null);
    const waited = got?.state === 'done' ? (Date.now() - clicked) / 1000 : null;
    const given = shareLog(cli, id, 'giving its slot up').length;
    await cli.stop();
    await Promise.race([attackers.done ?? attackers, new Promise((r) => setTimeout(r, 10_000))]);
    return { attack, honest_wait_seconds: waited, state: got?.state ?? 'still waiting', slots_given_up: given };
  } finally {
    await cli.stop();
    await browser.close();
    await signal.stop();
    dir.remove();
  }
}

for (let i = 0; i < runs; i++) {
  for (const attack of ['slow', 'silent']) console.log(JSON.stringify(await run(attack)));
}
