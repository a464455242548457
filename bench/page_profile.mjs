// Where the download page's main thread spends its time while it receives
// a file from ottersend-cli in headless Chromium: the page's task and script
// time per MB (Chromium's own counters) and the functions that took the most
// time (a sampling profile). Not a test. Run inside tests/netns-run:
//   node bench/page_profile.mjs SIGNAL CLI FILE
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startCli, startSignal, tempDir, waitFor } from '../tests/browser/helpers.mjs';

const [signalBin, cliBin, file] = process.argv.slice(2);
process.env.OTTERSEND_SIGNAL = signalBin;
process.env.OTTERSEND_CLI = cliBin;
const dir = tempDir();
const signal = await startSignal(dir.path);
const cli = await startCli(join(dir.path, 'work'), signal.url, ['share', file]);
const browser = await launchBrowser();
try {
  const [, , url] = await cli.started;
  // The checksum is computed after the link is given: wait for it.
  await waitFor(() => JSON.parse(readFileSync(join(dir.path, 'work', 'cfg', 'transfers.json'), 'utf8'))[0]?.fileChecksum,
    { timeout: 300_000, interval: 200 });
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await cdp.send('Performance.enable');
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
  const before = await metrics();
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const started = Date.now();
  await page.click('#download');
  await page.waitForFunction(() => ['done', 'failed', 'mismatch'].includes(document.body.dataset.state), null,
    { timeout: 600_000, polling: 100 });
  const seconds = (Date.now() - started) / 1000;
  const after = await metrics();
  const { profile } = await cdp.send('Profiler.stop');

  // Self time by function.
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  profile.samples.forEach((id, i) => {
    const { functionName, url: source, lineNumber } = nodes.get(id).callFrame;
    const key = `${functionName || '(anonymous)'} ${source.split('/').pop()}:${lineNumber + 1}`;
    self.set(key, (self.get(key) || 0) + (profile.timeDeltas[i] || 0));
  });
  const mb = statSync(file).size / 1e6;
  const perMB = (name) => `${(((after[name] - before[name]) / mb) * 1000).toFixed(1)} ms`;
  console.log(`${await page.evaluate(() => document.body.dataset.state)}, ${(mb / seconds).toFixed(1)} MB/s; per MB: `
    + `tasks ${perMB('TaskDuration')}, script ${perMB('ScriptDuration')}`);
  for (const [key, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 12)) console.log(`  ${(us / 1000).toFixed(0)} ms  ${key}`);
} finally {
  await browser.close();
  await cli.stop();
  await signal.stop();
  dir.remove();
}
