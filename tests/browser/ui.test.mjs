// The admin page in a real browser: Debian's chromium driven by playwright-core. Each step keeps a
// screenshot in SCREENSHOT_DIR (the build tree) so a person can look at what the page showed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { Stack, CHROMIUM, rpc } from './harness.mjs';
import { fileURLToPath } from 'node:url';

const HERE = fileURLToPath(new URL('.', import.meta.url));

const SHOTS = process.env.SCREENSHOT_DIR || join(HERE, '../../build/browser-screenshots');
const CORPUS = process.env.QUON_CORPUS || join(HERE, '../integration/data');
const JARGON = join(CORPUS, 'jargon.jsonl');
const BAD_LINE = 1000;  // where the malformed line goes in the imported file
const DB = 'jargon_ui';

const skip = !existsSync(CHROMIUM) ? `no chromium at ${CHROMIUM}` : !existsSync(JARGON) ? `no corpus at ${JARGON}` : false;

test('admin page', { skip, timeout: 180000 }, async (t) => {
  mkdirSync(SHOTS, { recursive: true });
  const stack = await new Stack().start();
  // A search server without the document methods gets the page's reduced form; these steps wait for it.
  const probe = await rpc(stack.serverSocket, 'doc.get', { db: 'none', id: 'x' });
  const noDocs = probe.error && probe.error.code === -32601 && 'the search server has no doc.get/doc.delete';
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, acceptDownloads: true });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Statuses the page expects (a rejected schema, an unreachable server) are logged by the
  // browser as failed loads; anything else on the console is a fault of the page.
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text()); });
  page.on('dialog', (d) => { errors.push('unexpected dialog: ' + d.message()); d.dismiss(); });
  const shot = (name) => page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
  const searchFor = async (q) => {
    if (await page.getByRole('dialog').count()) await page.keyboard.press('Escape');
    await page.getByLabel('Query').fill(q);
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    // Results of an earlier search stay on screen until this one's answer replaces them.
    await page.waitForFunction((text) => {
      const shown = document.querySelector('.results:not([aria-busy])');
      return shown && shown.dataset.for === location.hash && new URLSearchParams(location.hash.split('?')[1] || '').get('q') === text;
    }, q);
    await page.locator('.summary').waitFor();
  };
  // The database's heading is read again after a change, a moment after the change shows.
  const metaShows = (count) => page.locator('.meta', { hasText: new RegExp(`^${count} documents`) }).waitFor();

  try {
    await t.test('without the access link the page asks for it and the API refuses', async () => {
      const anon = await browser.newContext();
      const p = await anon.newPage();
      await p.goto(stack.origin + '/');
      await p.getByRole('heading', { name: 'Sign in' }).waitFor();
      await p.getByText('quon_indexer_ui --print-url').waitFor();
      await p.screenshot({ path: join(SHOTS, '01-no-token.png') });
      await p.goto(`${stack.origin}/?token=${'0'.repeat(64)}`);
      await p.getByRole('heading', { name: 'Access link not valid' }).waitFor();
      assert.equal(new URL(p.url()).search, '', 'even a wrong token leaves the address bar');
      assert.equal(await p.evaluate(() => localStorage.length), 0);
      await p.screenshot({ path: join(SHOTS, '01-bad-token.png') });
      const api = await p.request.get(stack.origin + '/api/overview', { headers: { 'X-Quon-UI': '1' } });
      assert.equal(api.status(), 401);
      // A session this UI no longer knows (it was restarted) is forgotten, and the page says so.
      await p.evaluate(() => localStorage.setItem('quon_ui_session', 'f'.repeat(64)));
      await p.goto(stack.origin + '/');
      await p.getByRole('heading', { name: 'Session ended' }).waitFor();
      assert.equal(await p.evaluate(() => localStorage.length), 0);
      await p.screenshot({ path: join(SHOTS, '01-session-ended.png') });
      await anon.close();
    });

    await t.test('the access link signs in; reload and a second tab keep the session, no cookie carries it', async () => {
      await page.goto(`${stack.origin}/?token=${stack.token}`);
      await page.getByRole('heading', { name: 'Overview' }).waitFor();
      assert.equal(new URL(page.url()).search, '');
      await page.getByText('Server online').waitFor();
      const session = await page.evaluate(() => localStorage.getItem('quon_ui_session'));
      assert.match(session, /^[0-9a-f]{64}$/);
      // A cookie would go to every port of 127.0.0.1, and so to other users' servers there.
      assert.deepEqual(await context.cookies(), []);
      assert.equal(await page.evaluate(() => document.cookie), '');
      await page.reload();
      await page.getByText('Server online').waitFor();
      const second = await context.newPage();
      await second.goto(stack.origin + '/');
      await second.getByRole('heading', { name: 'Overview' }).waitFor();
      await second.close();
      // The session goes in a header: the same call with it only as a cookie is refused.
      const headers = { 'X-Quon-UI': '1', 'Content-Type': 'application/json' };
      const asHeader = await page.request.post(stack.origin + '/api/db.list',
        { headers: { ...headers, Authorization: `Bearer ${session}` }, data: '{}' });
      assert.equal(asHeader.status(), 200);
      const asCookie = await page.request.post(stack.origin + '/api/db.list',
        { headers: { ...headers, Cookie: `quon_ui_session=${session}` }, data: '{}' });
      assert.equal(asCookie.status(), 401);
      assert.deepEqual(await context.cookies(), []);
      await shot('02-overview-empty');
    });

    await t.test('creating a database shows the server\'s complaints beside their fields, then succeeds', async () => {
      await page.getByRole('link', { name: 'New database' }).click();
      await page.getByLabel('Name', { exact: true }).fill(DB);
      await page.getByRole('button', { name: '+ Add field' }).click();
      const names = page.getByLabel('Field name');
      await names.nth(3).fill('9lives');  // not a valid field name
      await page.getByLabel('Type').nth(3).selectOption('str');
      // The shard count is the server's to check; the page shows its refusal at the field.
      const shards = page.getByLabel('Shards');
      await shards.fill('9');
      await page.getByRole('button', { name: 'Create database' }).click();
      const shardsError = page.locator('#db-shards-error');
      await shardsError.waitFor();
      assert.equal(await shardsError.textContent(), 'parameter "shards" must be an integer from 1 to 8, found 9');
      assert.equal(await page.locator('.schema-row.invalid').count(), 0);
      await shot('03a-create-shards-error');
      await shards.fill('3');
      await page.getByRole('button', { name: 'Create database' }).click();
      const rowError = page.locator('.schema-row.invalid .field-error');
      await rowError.waitFor();
      assert.match(await rowError.textContent(), /schema\.fields\[3\]\.name "9lives" is not a valid field name/);
      assert.equal(await page.locator('.schema-row.invalid').count(), 1);
      assert.equal(await shardsError.isVisible(), false);
      await shot('03-create-field-error');

      await names.nth(3).fill('tags');
      await page.locator('.schema-row').nth(4).getByLabel('Fast').check();
      await page.getByLabel('Tokenizer').nth(2).selectOption('en_stem');
      await page.getByRole('button', { name: 'Create database' }).click();
      await page.getByRole('heading', { name: DB }).waitFor();
      assert.match(await page.locator('.meta').textContent(), /^0 documents · 3 shards · [\d.]+ [KM]?B on disk$/);
      await page.getByRole('link', { name: 'Settings' }).click();
      const rows = page.locator('table.list tbody tr');
      await rows.nth(3).waitFor();
      assert.deepEqual(await rows.nth(3).locator('td').allTextContents(), ['tags', 'str', '—', 'yes', 'yes', 'yes']);
      assert.equal(await rows.nth(2).locator('td').nth(2).textContent(), 'en_stem');
      await shot('04-schema');
    });

    await t.test('importing the corpus with one malformed line reports that line and stores the rest', async () => {
      const lines = readFileSync(JARGON, 'utf8').split('\n').filter(Boolean);
      lines.splice(BAD_LINE - 1, 0, '{"id": "broken", "title": oops}');
      const file = join(stack.dir, 'jargon-bad.jsonl');
      writeFileSync(file, lines.join('\n') + '\n');
      await page.getByRole('link', { name: 'Import & export' }).click();
      await page.locator('#import-file').setInputFiles(file);
      await page.getByRole('button', { name: 'Start import' }).click();
      await page.getByText(/^Finished:/).waitFor({ timeout: 60000 });
      assert.match(await page.locator('.stats').textContent(), /Finished: 2,307 stored \(0 replaced\), 1 failed/);
      assert.equal(await page.locator('progress').evaluate((p) => p.value), 1);
      assert.equal(await page.getByRole('button', { name: 'Cancel' }).isVisible(), false);
      const failure = page.locator('.failures tbody tr');
      assert.equal(await failure.count(), 1);
      assert.equal(await failure.locator('td').first().textContent(), String(BAD_LINE));
      await metaShows('2,307');
      await shot('05-import-done');

      // The export streams every document back, one per line, in id order.
      const [download] = await Promise.all([page.waitForEvent('download'),
        page.getByRole('button', { name: 'Export as NDJSON' }).click()]);
      const exported = readFileSync(await download.path(), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      assert.equal(exported.length, 2307);
      assert.equal(download.suggestedFilename(), `${DB}.ndjson`);
      const ids = exported.map((d) => d.id);
      assert.deepEqual(ids, [...ids].sort());
      assert.deepEqual(exported.find((d) => d.id === 'jargon-1'), JSON.parse(lines.find((l) => l.includes('"jargon-1"'))));
    });

    await t.test('a JSON array imports too, each failure at the line its element starts', async () => {
      const file = join(stack.dir, 'array.json');
      writeFileSync(file, '[\n  {"id": "arr-1",\n   "title": "one, [two]"},\n  {"id": "arr-2", "nope": {"a": [1, 2]}},\n  {"id": "arr-3",\n   "body": "x"}\n]\n');
      await page.reload();
      await page.locator('#import-file').setInputFiles(file);
      await page.getByRole('button', { name: 'Start import' }).click();
      await page.getByText(/^Finished:/).waitFor();
      assert.match(await page.locator('.stats').textContent(), /Finished: 2 stored \(0 replaced\), 1 failed/);
      assert.deepEqual(await page.locator('.failures tbody tr td').allTextContents(),
        ['4', 'document: unknown field "nope" (not in the schema)']);
      await shot('05b-import-array');
    });

    await t.test('an import can be cancelled and the page stays usable', async () => {
      const slow = (route) => setTimeout(() => route.continue().catch(() => {}), 500);
      await page.route('**/api/import?*', slow);
      await page.reload();
      await page.locator('#import-file').setInputFiles(join(stack.dir, 'jargon-bad.jsonl'));
      await page.getByRole('button', { name: 'Start import' }).click();
      await page.getByRole('button', { name: 'Cancel' }).click();
      await page.getByText(/^Cancelled after [\d,]+ documents/).waitFor();
      await page.unroute('**/api/import?*', slow);
      assert.equal(await page.getByRole('button', { name: 'Cancel' }).isVisible(), false);
      assert.equal(await page.getByRole('button', { name: 'Start import' }).isEnabled(), true);
      await page.getByRole('link', { name: 'Search' }).click();
      await page.getByLabel('Query').waitFor();
    });

    await t.test('a search shows titles, scores, highlights and pages', async () => {
      await page.getByRole('link', { name: 'Search' }).click();
      await searchFor('hacker');
      const summary = await page.locator('.summary').textContent();
      assert.match(summary, /^(about )?[\d,]+ results/);
      assert.equal(await page.locator('.hit').count(), 10);
      if (!noDocs) {
        assert.ok(await page.locator('.hit mark').count() > 0, 'no highlighted words');
        assert.match((await page.locator('.hit mark').first().textContent()).toLowerCase(), /hacker/);
      }
      await shot('06-search-hacker');
      const first = await page.locator('.hit .hit-id').first().textContent();
      await page.getByRole('button', { name: 'Next →' }).click();
      await page.getByText(/^Page 2 of/).waitFor();
      assert.notEqual(await page.locator('.hit .hit-id').first().textContent(), first);
      assert.equal(await page.locator('ol.hits').getAttribute('start'), '11');
      await shot('07-search-page-2');
    });

    let removed;
    await t.test('a document can be opened, deleted and added again', { skip: noDocs }, async () => {
      await searchFor('kludge');
      await page.locator('.hit button.link').first().click();
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      removed = JSON.parse(await dialog.locator('pre').textContent());
      assert.equal(typeof removed.id, 'string');
      await shot('08-document');
      await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
      await dialog.getByRole('button', { name: 'Delete document' }).click();
      await dialog.waitFor({ state: 'detached' });
      await searchFor(`id:${removed.id}`);
      assert.equal(await page.locator('.hit').count(), 0);
      await metaShows('2,308');

      await page.getByRole('button', { name: 'Add document' }).click();
      const editor = page.getByLabel('Document JSON');
      await editor.fill('{\n  "id": "x",\n  "title": "broken"\n  "body": ""\n}');
      await page.getByText('Line 4, column 3: expected “,” or “}”, found “"”').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Add document' }).last().isDisabled(), true);
      await shot('09-editor-parse-error');
      await editor.fill(JSON.stringify(removed, null, 2));
      await page.getByText('Valid JSON').waitFor();
      await page.getByRole('dialog').getByRole('button', { name: 'Add document' }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await searchFor('kludge');
      assert.ok((await page.locator('.hit .hit-id').allTextContents()).includes(removed.id));
      await metaShows('2,309');
    });

    await t.test('markup in a document shows as text', async () => {
      const doc = { id: 'markup-1', title: '<img src=x onerror="window.__hit=1">', body: 'zebra <script>window.__hit=2</script> <b>bold</b> zebra', tags: '<i>' };
      await page.getByRole('button', { name: 'Add document' }).click();
      await page.getByLabel('Document JSON').fill(JSON.stringify(doc));
      await page.getByRole('dialog').getByRole('button', { name: 'Add document' }).click();
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await searchFor('zebra');
      const hit = page.locator('.hit').first();
      assert.equal(await hit.locator('button.link').textContent(), doc.title);
      assert.match(await hit.locator('.snippets').textContent(), /<script>window\.__hit=2<\/script> <b>bold<\/b>/);
      assert.equal(await page.locator('.results img, .results script, .results b').count(), 0);
      await shot('10-markup-as-text');
      await hit.locator('button.link').click();
      assert.equal(JSON.parse(await page.getByRole('dialog').locator('pre').textContent()).title, doc.title);
      assert.equal(await page.evaluate(() => window.__hit), undefined);
      await shot('10b-markup-document');
      await page.getByRole('dialog').getByRole('button', { name: 'Close', exact: true }).last().click();
    });

    await t.test('a narrow window keeps everything reachable', async () => {
      await page.setViewportSize({ width: 380, height: 800 });
      await searchFor('hacker');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
      await shot('11-narrow-search');
      await page.goto(stack.origin + '/#/new');
      await page.getByRole('heading', { name: 'New database' }).waitFor();
      await shot('12-narrow-create');
      await page.goto(`${stack.origin}/#/db/${DB}/settings`);
      await page.getByRole('region', { name: 'Storage' }).waitFor();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), 'the settings scroll sideways');
      await shot('12b-narrow-settings');
      await page.setViewportSize({ width: 1280, height: 860 });
    });

    await t.test('the overview lists the shards; compacting shows before and after, busy while it runs', async () => {
      await page.goto(stack.origin + '/#/');
      const row = page.locator('table.list tbody tr', { has: page.getByRole('link', { name: DB }) });
      assert.equal(await row.locator('td').nth(2).textContent(), '3');
      await shot('16-overview-shards');
      await row.getByRole('link', { name: DB }).click();
      await page.getByRole('link', { name: 'Settings' }).click();
      const storage = page.getByRole('region', { name: 'Storage' });
      await storage.waitFor();
      assert.equal(await storage.locator('dd').nth(1).textContent(), '3');
      const sizeBefore = await storage.locator('dd').nth(2).textContent();

      // The call is held until the page has been seen busy.
      let release;
      const held = new Promise((r) => { release = r; });
      const hold = async (route) => { await held; await route.continue(); };
      await page.route('**/api/db.compact', hold);
      const button = storage.locator('.compact-row button');
      const reply = page.waitForResponse('**/api/db.compact');
      await button.click();
      assert.equal(await button.isDisabled(), true);
      assert.equal(await button.textContent(), 'Compacting…');
      release();
      const r = await (await reply).json();
      await page.unroute('**/api/db.compact', hold);
      assert.equal(r.compacted, true);
      assert.ok(r.disk_bytes_after < r.disk_bytes_before, JSON.stringify(r));
      const done = storage.locator('.alert.ok');
      await done.waitFor();
      assert.match(await done.textContent(), /^Compacted: [\d.]+ [KM]?B → [\d.]+ [KM]?B \(\d+% smaller\)$/);
      assert.equal(await button.isEnabled(), true);
      assert.equal(await button.textContent(), 'Compact');
      // The facts and the heading's size follow the compaction (read again: the log's idle
      // clean-up may have changed the size since the compaction's own figure).
      const size = await storage.locator('dd').nth(2).textContent();
      assert.notEqual(size, sizeBefore);
      assert.ok((await page.locator('.meta').textContent()).endsWith(` · ${size} on disk`));
      await shot('17-compacted');

      // A database that went away meanwhile: the server's error, shown like any other.
      await rpc(stack.serverSocket, 'db.create', { name: 'gone', schema: { fields: [{ name: 'id', type: 'str', stored: true, indexed: true }] } });
      await page.goto(`${stack.origin}/#/db/gone/settings`);
      // The previous database's settings are still on screen until this one's have loaded.
      await page.getByRole('heading', { level: 1, name: 'gone' }).waitFor();
      await page.getByRole('region', { name: 'Storage' }).waitFor();
      await rpc(stack.serverSocket, 'db.delete', { name: 'gone' });
      await page.locator('.compact-row button').click();
      const err = page.getByRole('region', { name: 'Storage' }).getByRole('alert');
      await err.waitFor();
      assert.match(await err.textContent(), /gone/);
      assert.equal(await page.locator('.compact-row button').isEnabled(), true);
      await shot('18-compact-error');
    });

    await t.test('deleting the database needs its name typed', async () => {
      await page.goto(`${stack.origin}/#/db/${DB}/settings`);
      await page.getByRole('heading', { level: 1, name: DB }).waitFor();
      const del = page.getByRole('button', { name: 'Delete this database' });
      await del.waitFor();
      assert.equal(await del.isDisabled(), true);
      await page.getByLabel('Type the database name to confirm').fill(DB.slice(0, -1));
      assert.equal(await del.isDisabled(), true);
      await page.getByLabel('Type the database name to confirm').fill(DB);
      await shot('13-delete-confirm');
      await del.click();
      await page.getByRole('heading', { name: 'Overview' }).waitFor();
      await page.getByText('No databases yet.').waitFor();
      await shot('14-overview-after-delete');
    });

    await t.test('a search server that goes away is reported, with its socket', async () => {
      stack.server.kill('SIGTERM');
      await stack.server.exited;
      await page.goto(stack.origin + '/#/');
      await page.reload();
      await page.getByText('The search server is not reachable.').waitFor();
      assert.ok((await page.locator('dd.mono').first().textContent()).endsWith('rpc.sock'));
      await page.getByText('Server unreachable').waitFor();
      await shot('15-server-down');
    });

    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await stack.stop();
  }
});
