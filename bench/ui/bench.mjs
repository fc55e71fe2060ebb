// See run.sh. Every figure is measured here against a baseline taken in the same run.
import http from 'node:http';
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { Stack, CHROMIUM } from '../../tests/browser/harness.mjs';

const HERE = fileURLToPath(new URL('.', import.meta.url));
// playwright-core is installed for the browser tests; the benchmark borrows it from there.
const { chromium } = createRequire(join(HERE, '../../tests/browser/package.json'))('playwright-core');
const SHARED = process.env.QUON_SHARED_DIR || join(HERE, '../../../shared');
const JARGON = join(SHARED, 'corpus/jargon.jsonl');
const QUERIES = readFileSync(join(SHARED, 'corpus/queries.txt'), 'utf8').split('\n').filter(Boolean);
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const SCHEMA = { fields: ['id', 'title', 'body'].map((name) => ({ name, type: name === 'id' ? 'str' : 'text', stored: true, indexed: true })) };

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p99 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.99))]; };
const ms = (x) => x.toFixed(3).padStart(8) + ' ms';

// JSON-RPC straight to the server: one kept-alive Unix-socket connection (the cheapest client).
const unixAgent = new http.Agent({ keepAlive: true, maxSockets: 4 });
let rpcId = 0;
function rpc(socketPath, method, params) {
  const body = JSON.stringify({ jsonrpc: '2.0', method, params, id: ++rpcId });
  return new Promise((resolve, reject) => {
    const req = http.request({ socketPath, path: '/rpc', method: 'POST', agent: unixAgent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => { const v = JSON.parse(data); v.error ? reject(new Error(v.error.message)) : resolve(v.result); });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The page's API over loopback TCP, with its session and header, kept alive like a browser's.
const tcpAgent = new http.Agent({ keepAlive: true, maxSockets: 4 });
function api(origin, authorization, path, params) {
  const body = JSON.stringify(params);
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: '/api/' + path, method: 'POST', agent: tcpAgent,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), authorization, 'x-quon-ui': '1' } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(data))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The "Authorization" value of a new session, obtained as the page gets one.
async function login(origin, token) {
  const u = new URL(origin);
  const body = JSON.stringify({ token });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: '/api/session', method: 'POST',
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), 'x-quon-ui': '1' } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve('Bearer ' + JSON.parse(data).session) : reject(new Error(data))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function directImport(socket, db, lines) {
  const started = performance.now();
  const inFlight = new Set();
  for (let i = 0; i < lines.length; i += 500) {
    const documents = lines.slice(i, i + 500).map((l) => JSON.parse(l));
    const p = rpc(socket, 'doc.add_batch', { db, documents }).finally(() => inFlight.delete(p));
    inFlight.add(p);
    if (inFlight.size >= 2) await Promise.race(inFlight);
  }
  await Promise.all(inFlight);
  return lines.length / ((performance.now() - started) / 1000);
}

// The page's files as they are in the tree: [path under web/, bytes].
function webFiles(dir, under = '') {
  return readdirSync(dir).sort().flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? webFiles(p, `${under}${f}/`) : [[under + f, statSync(p).size]];
  });
}

// What the UI sends for each of them when no compression is asked for: what a browser parses.
async function servedBytes(origin, files) {
  let total = 0;
  for (const [path] of files) {
    const res = await fetch(`${origin}/${path}`, { headers: { 'Accept-Encoding': 'identity' } });
    if (!res.ok) throw new Error(`/${path}: HTTP ${res.status}`);
    total += (await res.arrayBuffer()).byteLength;
  }
  return total;
}

// What the browser's resource timing says the page's own files cost (the API's answers left out):
// transferSize is headers and body as sent, encodedBodySize the body before decoding.
function pageFilesSent(page) {
  return page.evaluate(() => {
    const own = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
      .filter((e) => e.name.startsWith(location.origin) && !new URL(e.name).pathname.startsWith('/api/'));
    const sum = (k) => own.reduce((n, e) => n + e[k], 0);
    return { files: own.length, transfer: sum('transferSize'), encoded: sum('encodedBodySize'), decoded: sum('decodedBodySize') };
  });
}

const stack = await new Stack().start();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
try {
  const lines = readFileSync(JARGON, 'utf8').split('\n').filter(Boolean);
  await rpc(stack.serverSocket, 'db.create', { name: 'bench', schema: SCHEMA });
  await directImport(stack.serverSocket, 'bench', lines);
  const session = await login(stack.origin, stack.token);

  // 1. Search: the same queries, interleaved, so both sides see the same machine state.
  const direct = [], viaUi = [];
  for (let r = 0; r < ROUNDS; r++) {
    for (const q of QUERIES) {
      const params = { db: 'bench', query: { match: q }, limit: 10 };
      let t = performance.now();
      await rpc(stack.serverSocket, 'search.query', params);
      direct.push(performance.now() - t);
      t = performance.now();
      await api(stack.origin, session, 'search.query', params);
      viaUi.push(performance.now() - t);
    }
  }
  console.log(`search (${direct.length} queries, top 10)`);
  console.log(`  straight to the server  median ${ms(median(direct))}   p99 ${ms(p99(direct))}`);
  console.log(`  through the UI API      median ${ms(median(viaUi))}   p99 ${ms(p99(viaUi))}`);
  console.log(`  difference of medians   ${ms(median(viaUi) - median(direct))}   (goal: within 1 ms)`);

  // 2. First render: from navigation to the overview drawn with its data, in a fresh page each time.
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${stack.origin}/?token=${stack.token}`);
  await page.getByRole('heading', { name: 'Overview' }).waitFor();
  const firstLoad = await pageFilesSent(page);
  const renders = [], paints = [];
  let reload = null;
  for (let i = 0; i < 15; i++) {
    const p = await context.newPage();
    const t = performance.now();
    await p.goto(stack.origin + '/#/');
    await p.locator('table.list tbody tr').first().waitFor();
    renders.push(performance.now() - t);
    if (i === 0) reload = await pageFilesSent(p);
    paints.push(await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
    await p.close();
  }
  console.log('first render of the overview (headless chromium, 15 loads)');
  console.log(`  until the database list shows  median ${ms(median(renders))}   (goal: under 200 ms)`);
  console.log(`  first contentful paint         median ${ms(median(paints))}`);

  // 3. The page's own files: in the tree, uncompressed, and what the browser was sent for them.
  const files = webFiles(join(HERE, '../../apps/quon_indexer_ui/web'));
  const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
  const size = files.reduce((n, [, bytes]) => n + bytes, 0);
  console.log(`page files: ${kb(size)} in ${files.length} files in the tree`);
  console.log(`  as served, uncompressed (comment lines left out): ${kb(await servedBytes(stack.origin, files))}   (goal: at most 100 KB)`);
  console.log(`  sent, first load: ${kb(firstLoad.transfer)} over the wire, bodies ${kb(firstLoad.encoded)} for ${kb(firstLoad.decoded)} of files (${firstLoad.files} files)`);
  console.log(`  sent, a later load: ${kb(reload.transfer)} over the wire (unchanged files revalidated)`);

  // 4. Search as you type on the large dictionary corpus (BENCH_UI_CORPUS; jargon without it):
  // each query typed a letter at a time, each letter's results awaited, timed in the page from the
  // key's event to the frame after its answer was drawn.
  const big = process.env.BENCH_UI_CORPUS;
  const typed = big ? readFileSync(big, 'utf8').split('\n').filter(Boolean) : lines;
  await rpc(stack.serverSocket, 'db.create', { name: 'typing', schema: SCHEMA });
  await directImport(stack.serverSocket, 'typing', typed);
  await page.goto(`${stack.origin}/#/db/typing`);
  await page.reload();
  await page.locator('.results[data-for]').waitFor();
  await page.evaluate(() => {
    const results = document.querySelector('.results');
    addEventListener('keydown', () => { window.keyAt = performance.now(); }, true);
    new MutationObserver(() => {
      if (results.hasAttribute('aria-busy')) return;
      const at = results.dataset.for;
      // The frame the answer is drawn in, then the task after it: the answer is on screen.
      requestAnimationFrame(() => setTimeout(() => { window.painted = { at, ms: performance.now() - window.keyAt }; }));
    }).observe(results, { attributes: true, attributeFilter: ['data-for', 'aria-busy'] });
    window.painted = { at: location.hash };
  });
  const hashOf = (q) => '#/db/typing' + (q ? '?' + new URLSearchParams({ q }) : '');
  const keys = [];
  const input = page.getByLabel('Query');
  for (const q of QUERIES.slice(0, Number(process.env.BENCH_TYPED || 60))) {
    await input.fill('');
    await page.waitForFunction((h) => window.painted?.at === h, hashOf(''));
    for (let i = 1; i <= q.length; i++) {
      await page.keyboard.type(q[i - 1]);
      keys.push((await page.waitForFunction((h) => window.painted?.at === h && window.painted, hashOf(q.slice(0, i)))).jsonValue());
    }
  }
  const perKey = (await Promise.all(keys)).map((p) => p.ms);
  const p95 = (xs) => { const s2 = [...xs].sort((a, b) => a - b); return s2[Math.min(s2.length - 1, Math.floor(s2.length * 0.95))]; };
  console.log(`search as you type (${typed.length} documents, ${perKey.length} keystrokes)`);
  console.log(`  keystroke to results drawn  median ${ms(median(perKey))}   p95 ${ms(p95(perKey))}   (goal: p95 under 100 ms)`);
  const searchRenders = [];
  for (let i = 0; i < 15; i++) {
    const p = await context.newPage();
    const t = performance.now();
    await p.goto(stack.origin + '/#/db/typing?q=water');
    await p.locator('.results[data-for] .hit').first().waitFor();
    searchRenders.push(performance.now() - t);
    await p.close();
  }
  console.log(`  first render of a search address  median ${ms(median(searchRenders))}   (goal: under 200 ms)`);

  // 5. Import: the page (file read, split, batched through the UI) against doc.add_batch straight
  // to the server with the same batch size and two batches in flight; each into a fresh database.
  const file = join(stack.dir, 'jargon.jsonl');
  writeFileSync(file, lines.join('\n') + '\n');
  const directRates = [], pageRates = [], outerRates = [];
  for (let round = 0; round < 2; round++) {
    await rpc(stack.serverSocket, 'db.create', { name: `direct${round}`, schema: SCHEMA });
    directRates.push(await directImport(stack.serverSocket, `direct${round}`, lines));
    await rpc(stack.serverSocket, 'db.create', { name: `paged${round}`, schema: SCHEMA });
    await page.goto(`${stack.origin}/#/db/paged${round}/import`);
    await page.reload();
    await page.getByRole('heading', { name: `paged${round}` }).waitFor();
    await page.locator('#import-file').setInputFiles(file);
    const t = performance.now();
    await page.getByRole('button', { name: 'Start import' }).click();
    await page.getByText(/^Finished:/).waitFor({ timeout: 120000 });
    outerRates.push(lines.length / ((performance.now() - t) / 1000));
    pageRates.push(lines.length / (Number(await page.locator('.stats').getAttribute('data-ms')) / 1000));
  }
  // The better of two rounds each: both sides at their best on a shared machine.
  const directRate = Math.max(...directRates), pageRate = Math.max(...pageRates), outerRate = Math.max(...outerRates);
  console.log(`import of jargon.jsonl (${lines.length} documents)`);
  console.log(`  doc.add_batch straight to the server  ${directRate.toFixed(0).padStart(7)} docs/s`);
  console.log(`  through the page (its own clock)      ${pageRate.toFixed(0).padStart(7)} docs/s`);
  console.log(`  through the page (click to "Finished") ${outerRate.toFixed(0).padStart(6)} docs/s`);
  console.log(`  ratio page / direct                   ${(pageRate / directRate).toFixed(2).padStart(7)}   (goal: at least 0.8)`);
} finally {
  unixAgent.destroy();
  tcpAgent.destroy();
  await browser.close();
  await stack.stop();
}
