// Starts a search server and the admin UI on temporary sockets and a free port, and stops them.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = fileURLToPath(new URL('.', import.meta.url));

export const BIN = process.env.QUON_BIN_DIR || join(HERE, '../../build/bin');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const WAIT_MS = 20000;

function waitFor(what, test, ms = WAIT_MS) {
  const end = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tick = () => {
      let v;
      try { v = test(); } catch { v = null; }
      if (v) return resolve(v);
      if (Date.now() > end) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 25);
    };
    tick();
  });
}

export class Stack {
  async start({ withServer = true } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'qb'));
    this.serverSocket = join(this.dir, 'rpc.sock');
    this.procs = [];
    if (withServer) {
      this.server = this.spawn('quon_indexer_server', ['--socket', this.serverSocket, '--data-dir', join(this.dir, 'data')]);
      await waitFor('the search server', () => existsSync(this.serverSocket));
    }
    await this.startUi('127.0.0.1:0');
    this.token = readFileSync(join(this.dir, 'state', 'token'), 'utf8').trim();
    return this;
  }

  async startUi(listen) {
    this.ui = this.spawn('quon_indexer_ui', ['--socket', join(this.dir, 'ui.sock'), '--server-socket', this.serverSocket,
      '--listen', listen, '--state-dir', join(this.dir, 'state')]);
    const ui = this.ui;
    const port = await waitFor('the UI to listen', () => /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(ui.log)?.[1]);
    this.origin = `http://127.0.0.1:${port}`;
  }

  /** Stops the UI and starts it again on the same port (so the page keeps its origin and storage). */
  async restartUi() {
    const port = new URL(this.origin).port;
    this.ui.kill('SIGTERM');
    await this.ui.exited;
    await this.startUi(`127.0.0.1:${port}`);
  }

  spawn(name, args) {
    const p = spawn(join(BIN, name), args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, QUON_LOG: 'info' } });
    p.log = '';
    p.stderr.on('data', (d) => { p.log += d; });
    p.exited = new Promise((r) => p.on('exit', (code, sig) => r({ code, sig })));
    this.procs.push(p);
    return p;
  }

  async stop() {
    for (const p of this.procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
      const t = setTimeout(() => p.kill('SIGKILL'), WAIT_MS);
      await p.exited;
      clearTimeout(t);
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

/** One JSON-RPC call straight to the search server; resolves with the reply envelope. */
export function rpc(socketPath, method, params = {}) {
  const body = JSON.stringify({ jsonrpc: '2.0', method, params, id: 1 });
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, path: '/rpc', method: 'POST',
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve(JSON.parse(data)));
    });
    req.on('error', reject);
    req.end(body);
  });
}
