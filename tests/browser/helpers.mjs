// Shared pieces of the browser tests: Debian's chromium driven by
// playwright-core, and the development signaling service on a free port.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'ottersend-browser-'));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
}

// Starts a program and resolves once a line of its standard output matches.
export function startProcess(cmd, args, ready, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const started = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(ready);
      if (m) resolve(m);
    });
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}: ${err}`)));
  });
  return {
    child, started,
    output: () => out,
    errors: () => err,
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on('exit', (code) => resolve(code));
      child.kill('SIGTERM');
    }),
  };
}

export async function startSignal(dir) {
  const bin = process.env.OTTERSEND_SIGNAL;
  if (!bin) throw new Error('OTTERSEND_SIGNAL names the ottersend-signal binary');
  const proc = startProcess(bin, ['--listen', '127.0.0.1:0', '--db', join(dir, 'signal.db')], /^listening (http\S+)$/m);
  const [, url] = await proc.started;
  return { ...proc, url };
}
