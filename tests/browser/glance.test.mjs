// The overview's charts and the page's shell in a real browser: sign-in screens, sessions across a
// restart of the UI, a database while the server is down, empty states, field errors, toasts and
// the schema on a phone. Every screen is shot at 1280x800 and 390x844 into SCREENSHOT_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Stack, CHROMIUM, rpc } from './harness.mjs';

const HERE = fileURLToPath(new URL('.', import.meta.url));
const SHOTS = process.env.SCREENSHOT_DIR || join(HERE, '../../build/browser-screenshots');
const CORPUS = process.env.QUON_CORPUS || join(HERE, '../integration/data');
const JARGON = join(CORPUS, 'jargon.jsonl');
const DB = 'jargon_glance';
const EMPTY = 'empty_glance';
const DOCS = 300;
// The UI reads the server every 5 s: two reads make the first rates; this bounds the wait for them.
const CHARTS_WAIT_MS = 30000;
const STEP_WAIT_MS = 15000;
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

const skip = !existsSync(CHROMIUM) ? `no chromium at ${CHROMIUM}` : !existsSync(JARGON) ? `no corpus at ${JARGON}` : false;

const SCHEMA = { fields: [
  { name: 'id', type: 'str', stored: true, indexed: true, fast: false },
  { name: 'title', type: 'text', stored: true, indexed: true, fast: false, tokenizer: 'default' },
  { name: 'body', type: 'text', stored: true, indexed: true, fast: false, tokenizer: 'en_stem' },
  { name: 'letter', type: 'str', stored: true, indexed: true, fast: true },
] };

// Watches one page for every console error, uncaught error and failed request.
function watch(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('requestfailed', (r) => { if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${new URL(r.url()).pathname}`); });
  return {
    problems,
    /** Takes out what a step provoked on purpose (one match each), so the rest must be empty. */
    expect(...patterns) {
      for (const re of patterns) {
        const at = problems.findIndex((p) => re.test(p));
        assert.notEqual(at, -1, `expected ${re} among ${JSON.stringify(problems)}`);
        problems.splice(at, 1);
      }
    },
    assertClean(where) {
      assert.deepEqual(problems.splice(0), [], `nothing failed on ${where}`);
    },
  };
}

// The rectangles of the toasts and of every visible control or figure outside the header.
function overlaps(page) {
  return page.evaluate(() => {
    const box = (e) => e.getBoundingClientRect();
    const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const toasts = [...document.querySelectorAll('.toast')].map(box);
    const things = [...document.querySelectorAll('main button, main a.button, main input, main select, main textarea, main figure, main svg, .pager button')]
      .filter((e) => e.offsetParent !== null).map((e) => ({ what: e.outerHTML.slice(0, 80), r: box(e) }));
    return { toasts: toasts.length, hits: things.filter((t) => toasts.some((r) => meet(r, t.r))).map((t) => t.what) };
  });
}

test('the service at a glance and the page shell', { skip, timeout: 240000 }, async (t) => {
  mkdirSync(SHOTS, { recursive: true });
  const stack = await new Stack().start();
  const lines = readFileSync(JARGON, 'utf8').split('\n').filter(Boolean).slice(0, DOCS);
  const docs = lines.map((l) => { const d = JSON.parse(l); return { ...d, letter: (d.title || '?').trim().charAt(0).toLowerCase() || '?' }; });
  for (const name of [DB, EMPTY]) assert.ok(!(await rpc(stack.serverSocket, 'db.create', { name, schema: SCHEMA })).error);
  const added = await rpc(stack.serverSocket, 'doc.add_batch', { db: DB, documents: docs });
  assert.equal(added.result.added, DOCS);
  // Traffic for the charts: a few searches straight to the server.
  for (const q of ['hacker', 'kludge', 'unix', 'foo', 'bar']) await rpc(stack.serverSocket, 'search.query', { db: DB, query: { match: q } });

  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: DESKTOP });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_WAIT_MS);
  const w = watch(page);
  // Each screen in both sizes; the page is left at the desktop size.
  const shots = async (name, p = page) => {
    for (const [size, vp] of [['1280', DESKTOP], ['390', PHONE]]) {
      await p.setViewportSize(vp);
      await p.screenshot({ path: join(SHOTS, `glance-${name}-${size}.png`), fullPage: true });
      const wide = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(wide, 0, `${name} at ${size} px scrolls sideways`);
    }
    await p.setViewportSize(DESKTOP);
  };

  try {
    await t.test('a signed-out page shows the exact command, and that command prints a working link', async () => {
      const anon = await browser.newContext({ viewport: DESKTOP });
      const p = await anon.newPage();
      const aw = watch(p);
      await p.goto(stack.origin + '/');
      await p.getByRole('heading', { name: 'Sign in' }).waitFor();
      const command = await p.locator('.signin pre.code').textContent();
      // The test's binaries are not on PATH: the command names the executable by its path, and
      // the state directory and port this UI runs with.
      assert.ok(command.startsWith('/'), command);
      assert.match(command, /\/quon_indexer_ui --print-url/);
      assert.ok(command.includes(`--state-dir ${join(stack.dir, 'state')}`), command);
      assert.ok(command.includes(`--listen 127.0.0.1:${new URL(stack.origin).port}`), command);
      await shots('signin', p);
      aw.assertClean('the sign-in screen');
      const url = execFileSync('sh', ['-c', command], { encoding: 'utf8', env: { ...process.env, PATH: '/usr/bin:/bin' } }).trim();
      assert.equal(url, `${stack.origin}/?token=${stack.token}`);
      await p.goto(url);
      await p.getByRole('heading', { name: 'Overview' }).waitFor();
      // A session the UI does not take is found out without a failed request.
      await p.evaluate(() => localStorage.setItem('quon_ui_session', 'f'.repeat(64)));
      await p.reload();
      await p.getByRole('heading', { name: 'Session ended' }).waitFor();
      assert.equal(await p.evaluate(() => localStorage.length), 0);
      await shots('session-ended', p);
      aw.assertClean('the session-ended screen');
      await anon.close();
    });

    await t.test('the overview charts the last 15 minutes, kept by the UI across page loads', async () => {
      await page.goto(`${stack.origin}/?token=${stack.token}`);
      await page.getByRole('heading', { name: 'Overview' }).waitFor();
      const rps = page.locator('figure', { hasText: 'Requests per second' });
      await rps.locator('polyline').first().waitFor({ timeout: CHARTS_WAIT_MS });
      // A reload draws the history at once: the UI process kept it, not the page.
      await page.reload();
      await page.getByRole('heading', { name: 'Overview' }).waitFor();
      assert.ok(await page.locator('figure', { hasText: 'Requests per second' }).locator('polyline').count() >= 1);
      assert.equal(await page.locator('figure.chart-box').count(), 4);
      for (const title of ['Requests per second', 'Latency', 'Documents', 'Size on disk'])
        assert.equal(await page.locator('figure.chart-box', { hasText: title }).locator('svg').count(), 1, title);
      assert.match(await page.locator('figure', { hasText: 'Documents' }).locator('svg').getAttribute('aria-label'), new RegExp(`documents ${DOCS}`));
      const methods = await page.locator('#latency-method option').allTextContents();
      assert.ok(methods.includes('search.query'), methods.join());
      assert.equal(await page.locator('#latency-method').inputValue(), 'search.query', 'the search latency is shown first');
      await page.locator('#latency-method').selectOption('db.info');
      assert.match(await page.locator('figure', { hasText: 'Latency' }).locator('svg').getAttribute('aria-label'), /^Latency of db\.info/);
      const m = await (await page.request.get(stack.origin + '/api/metrics', { headers: { 'X-Quon-UI': '1',
        Authorization: 'Bearer ' + await page.evaluate(() => localStorage.getItem('quon_ui_session')) } })).json();
      const latest = m.points[m.points.length - 1];
      assert.equal(latest.documents, DOCS);
      assert.ok(latest.disk_bytes > 0);
      await shots('overview-charts');
      w.assertClean('the overview');
    });

    await t.test('a database view asks the server for its methods instead of probing', async () => {
      const asked = [];
      const onRequest = (r) => asked.push(new URL(r.url()).pathname);
      page.on('request', onRequest);
      await page.goto(`${stack.origin}/#/db/${DB}`);
      await page.locator('.summary').waitFor();
      page.off('request', onRequest);
      assert.ok(asked.includes('/api/rpc.discover'), asked.join());
      assert.ok(!asked.includes('/api/doc.get'), asked.join());
      w.assertClean('the database view');
    });

    await t.test('an empty database offers Import and Add', async () => {
      await page.goto(`${stack.origin}/#/db/${EMPTY}`);
      const empty = page.locator('.empty', { hasText: 'no documents yet' });
      await empty.waitFor();
      assert.equal(await empty.getByRole('link', { name: 'Import a file' }).getAttribute('href'), `#/db/${EMPTY}/import`);
      await shots('empty-database');
      await empty.getByRole('button', { name: 'Add a document' }).click();
      await page.getByRole('dialog', { name: 'Add a document' }).waitFor();
      await page.keyboard.press('Escape');
      await empty.getByRole('link', { name: 'Import a file' }).click();
      await page.locator('a.tab[aria-current=page]', { hasText: 'Import' }).waitFor();
      w.assertClean('the empty database');
    });

    await t.test("a field's error goes once the field is changed", async () => {
      await page.goto(`${stack.origin}/#/new`);
      await page.getByRole('button', { name: 'Create database' }).click();
      const nameError = page.locator('#db-name-error');
      await nameError.filter({ hasText: 'Give the database a name.' }).waitFor();
      await page.getByLabel('Name', { exact: true }).fill('glance_bad');
      assert.equal(await nameError.textContent(), '');
      // The server refuses an "id" that is not a str and names the field: the row shows it.
      const first = page.locator('.schema-rows .schema-row').first();
      await first.getByLabel('Type').selectOption('i64');
      await page.getByRole('button', { name: 'Create database' }).click();
      await first.locator('.field-error').filter({ hasText: /schema\.fields\[0\]/ }).waitFor();
      assert.ok(await first.evaluate((r) => r.classList.contains('invalid')));
      await shots('field-error');
      w.expect(/HTTP 400: \/api\/db\.create/, /console: Failed to load resource.*400/);
      await first.getByLabel('Type').selectOption('str');
      assert.equal(await first.locator('.field-error').textContent(), '');
      assert.ok(!(await first.evaluate((r) => r.classList.contains('invalid'))));
      w.assertClean('the new-database form');
    });

    await t.test('a toast never lies over a button or a figure', async () => {
      for (const [name, vp] of [['glance_toast_wide', DESKTOP], ['glance_toast_phone', PHONE]]) {
        await page.setViewportSize(vp);
        await page.goto(`${stack.origin}/#/new`);
        await page.getByLabel('Name', { exact: true }).fill(name);
        await page.getByRole('button', { name: 'Create database' }).click();
        await page.locator('.toast', { hasText: `Database “${name}” created` }).waitFor();
        await page.locator('.empty', { hasText: 'no documents yet' }).waitFor();
        const o = await overlaps(page);
        assert.ok(o.toasts >= 1);
        assert.deepEqual(o.hits, [], `at ${vp.width} px`);
        await page.screenshot({ path: join(SHOTS, `glance-toast-${vp.width}.png`) });
      }
      await page.setViewportSize(DESKTOP);
      w.assertClean('the toasts');
    });

    await t.test('the schema reads on a phone', async () => {
      await page.setViewportSize(PHONE);
      await page.goto(`${stack.origin}/#/db/${DB}/settings`);
      const table = page.locator('table.schema-table');
      await table.waitFor();
      const fit = await page.locator('.table-wrap').filter({ has: table }).evaluate((e) => e.scrollWidth - e.clientWidth);
      assert.equal(fit, 0, 'the schema table fits without scrolling sideways');
      // Each value sits under its own label, inside the card.
      const cells = await table.locator('tbody td').evaluateAll((tds) => tds.map((td) => {
        const r = td.getBoundingClientRect();
        return { label: td.dataset.label, right: r.right, width: r.width };
      }));
      assert.equal(cells.length, SCHEMA.fields.length * 6);
      for (const c of cells) assert.ok(c.right <= PHONE.width && c.width > 40, JSON.stringify(c));
      await shots('schema');
      w.assertClean('the settings tab');
    });

    await t.test('a restart of the UI keeps the session', async () => {
      await page.goto(`${stack.origin}/#/`);
      await page.getByRole('heading', { name: 'Overview' }).waitFor();
      const before = await page.evaluate(() => localStorage.getItem('quon_ui_session'));
      await stack.restartUi();
      await page.reload();
      await page.getByRole('heading', { name: 'Overview' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('quon_ui_session')), before);
      await page.getByText('Server online').waitFor();
      w.assertClean('the overview after a restart of the UI');
    });

    await t.test('with the server down a database keeps its breadcrumb and says how to start it', async () => {
      stack.server.kill('SIGTERM');
      await stack.server.exited;
      await page.goto(`${stack.origin}/#/db/${DB}`);
      await page.getByRole('heading', { name: DB }).waitFor();
      const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' });
      assert.equal(await crumbs.getByRole('link', { name: 'Overview' }).getAttribute('href'), '#/');
      await page.getByRole('alert').filter({ hasText: 'quon_indexer --start' }).waitFor();
      await page.getByRole('button', { name: 'Try again' }).waitFor();
      await page.getByText('Server unreachable').waitFor();
      await shots('db-server-down');
      await page.goto(`${stack.origin}/#/`);
      await page.getByRole('alert').filter({ hasText: 'not reachable' }).waitFor();
      await shots('overview-server-down');
      w.assertClean('the views while the server is down');
    });
  } finally {
    await browser.close();
    await stack.stop();
  }
});
