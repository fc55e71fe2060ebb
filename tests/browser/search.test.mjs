// The admin page's search view in Debian's chromium, on the jargon corpus given fast fields (a
// usage label, a word count, a date). What the search server does not answer yet (corrections,
// explanations, search settings) is filled in by `page.route` in the server's own reply format,
// and only where the real reply lacks it: with a server that has them, the routes pass it through.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Stack, CHROMIUM, rpc } from './harness.mjs';

const HERE = fileURLToPath(new URL('.', import.meta.url));
const SHOTS = process.env.SCREENSHOT_DIR || join(HERE, '../../build/browser-screenshots');
const JARGON = join(process.env.QUON_CORPUS || join(HERE, '../integration/data'), 'jargon.jsonl');
const DB = 'jargon_search';
const WAIT_MS = 15000;
const SIZES = { wide: { width: 1280, height: 800 }, narrow: { width: 390, height: 844 } };

const skip = !existsSync(CHROMIUM) ? `no chromium at ${CHROMIUM}` : !existsSync(JARGON) ? `no corpus at ${JARGON}` : false;

const SCHEMA = { fields: [
  { name: 'id', type: 'str', stored: true, indexed: true },
  { name: 'title', type: 'text', stored: true, indexed: true },
  { name: 'body', type: 'text', stored: true, indexed: true },
  { name: 'usage', type: 'str', stored: true, indexed: true, fast: true },
  { name: 'words', type: 'i64', stored: true, indexed: true, fast: true },
  { name: 'added', type: 'date', stored: true, indexed: true, fast: true },
] };

// The entry's own label ("[Usenet] ...", "[very common; from ...]") where it has a short one.
function withFastFields(line) {
  const d = JSON.parse(line);
  const label = /^[^[]{0,80}\[([A-Za-z]+(?: [A-Za-z]+)?)[\];,]/.exec(d.body);
  if (label) d.usage = label[1].trim().toLowerCase();
  d.words = d.body.split(/\s+/).filter(Boolean).length;
  const n = Number(d.id.replace(/\D/g, ''));
  d.added = new Date(Date.UTC(2000, 0, 1) + n * 86400000).toISOString().replace('.000', '');
  return d;
}

// A value as the address carries it.
const enc = (v) => new URLSearchParams({ v }).toString().slice(2);
const searchBody = (req) => (req.url().endsWith('/api/search.query') && req.method() === 'POST' ? JSON.parse(req.postData()) : null);

test('search view', { skip, timeout: 240000 }, async (t) => {
  mkdirSync(SHOTS, { recursive: true });
  const stack = await new Stack().start();
  const direct = async (method, params) => {
    const r = await rpc(stack.serverSocket, method, params);
    if (r.error) throw new Error(`${method}: ${r.error.message}`);
    return r.result;
  };
  const docs = readFileSync(JARGON, 'utf8').split('\n').filter(Boolean).map(withFastFields);
  await direct('db.create', { name: DB, schema: SCHEMA });
  for (let i = 0; i < docs.length; i += 500) await direct('doc.add_batch', { db: DB, documents: docs.slice(i, i + 500) });
  const ids = (r) => r.hits.map((x) => x.id);

  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: SIZES.wide });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Refusals the page expects show as failed loads (a 400 for settings the server rejects).
  page.on('console', (m) => { if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text()); });
  // Only searches the page gave up on (a newer one replaced them) may fail, and the icon's load
  // that a reload drops.
  page.on('requestfailed', (r) => { if (!(/\/(api\/search\.query|api\/doc\.scan|favicon\.svg)$/.test(r.url()) && r.failure()?.errorText === 'net::ERR_ABORTED')) errors.push(`${r.url()}: ${r.failure()?.errorText}`); });
  const shot = async (name) => {
    for (const [size, viewport] of Object.entries(SIZES)) {
      await page.setViewportSize(viewport);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${name} at ${size} scrolls sideways by ${overflow}px`);
      await page.screenshot({ path: join(SHOTS, `search-${name}-${size}.png`), fullPage: true });
    }
    await page.setViewportSize(SIZES.wide);
  };
  const base = () => `${stack.origin}/#/db/${DB}`;
  const hitIds = () => page.locator('.hit .hit-id').allTextContents();
  // The summary of the answer to exactly this state of the address.
  const shows = async (hash) => {
    await page.waitForFunction((h) => location.hash === h && document.querySelector('.results:not([aria-busy])')?.dataset.for === h, hash)
      .catch(async (e) => { throw new Error(`${e.message}: want ${hash}, at ${await page.evaluate(() => location.hash)}`); });
  };
  const total = async () => Number((await page.locator('.summary strong').textContent()).replace(/\D/g, ''));

  try {
    await page.goto(`${stack.origin}/?token=${stack.token}`);
    await page.getByRole('heading', { name: 'Overview' }).waitFor();

    await t.test('an empty query lists documents by id, without a score, page by page', async () => {
      await page.goto(base());
      await shows('#/db/jargon_search');
      const byId = docs.map((d) => d.id).sort();
      assert.deepEqual(await hitIds(), byId.slice(0, 10));
      assert.equal(await page.locator('.hit .score, .hit button.why').count(), 0);
      assert.match(await page.locator('.summary').textContent(), /^2,307 results · by id/);
      // The facets count every document.
      const all = (await direct('search.query', { db: DB, query: { match: '' }, limit: 0, facets: [{ field: 'usage' }] })).facets.usage;
      const usage = page.getByRole('group', { name: 'usage' });
      assert.deepEqual(await usage.locator('.facet-count').allTextContents(), all.map((c) => c.count.toLocaleString('en-US')));
      await page.getByRole('button', { name: 'Next →' }).click();
      await shows('#/db/jargon_search?page=2');
      assert.deepEqual(await hitIds(), byId.slice(10, 20));
      // A page reached from the address alone lists the same.
      await page.goto(base() + '?page=3');
      await page.reload();
      await shows('#/db/jargon_search?page=3');
      assert.deepEqual(await hitIds(), byId.slice(20, 30));
      await shot('empty-query');
      // Filtered, the list cannot be read in id order, and says in which it is.
      await usage.locator('.facet-value').first().click();
      await shows(`#/db/jargon_search?f.usage=${enc(all[0].value)}`);
      assert.match(await page.locator('.summary').textContent(), new RegExp(`^${all[0].count} results · in the order stored`));
      assert.equal(await page.locator('.hit .score').count(), 0);
    });

    await t.test('results follow the typing; a stale answer is aborted and never shown; the old results stay meanwhile', async () => {
      await page.goto(base());
      await shows('#/db/jargon_search');
      // The search for "klu" is held until the whole word's answer is on screen.
      let release;
      const held = new Promise((r) => { release = r; });
      const hold = async (route) => {
        if (searchBody(route.request())?.query.match === 'klu') { await held; return route.continue().catch(() => {}); }
        return route.continue();
      };
      await page.route('**/api/search.query', hold);
      const staleFailed = page.waitForEvent('requestfailed', { predicate: (r) => searchBody(r)?.query.match === 'klu' });
      const input = page.getByLabel('Query');
      const sent = page.waitForRequest((r) => searchBody(r)?.query.match === 'klu');
      await input.fill('klu');
      await sent;
      // While it waits, the answer before it stays on screen, marked busy.
      assert.equal(await page.locator('.results[aria-busy=true] .hit').count(), 10);
      await input.pressSequentially('dge');
      await shows('#/db/jargon_search?q=kludge');
      const want = ids(await direct('search.query', { db: DB, query: { match: 'kludge' } }));
      assert.deepEqual(await hitIds(), want);
      release();
      await staleFailed;
      assert.deepEqual(await hitIds(), want);
      await page.unroute('**/api/search.query', hold);
      // Enter searches what the box holds at once, and the answer is the same address's.
      await input.fill('hacker ethic');
      await input.press('Enter');
      await shows('#/db/jargon_search?q=hacker+ethic');
      assert.deepEqual(await hitIds(), ids(await direct('search.query', { db: DB, query: { match: 'hacker ethic' } })));
    });

    const prefixServer = ids(await direct('search.query', { db: DB, query: { match: 'klud' } })).length > 0;
    await t.test('a word typed letter by letter shows its entry once 60% of it is typed',
      { skip: !prefixServer && 'this search server does not complete the last word' }, async () => {
        const entry = docs.find((d) => d.title === 'kludge').id;
        await page.goto(base());
        await shows('#/db/jargon_search');
        await page.getByLabel('Query').pressSequentially('klud');
        await shows('#/db/jargon_search?q=klud');
        assert.ok((await hitIds()).includes(entry), 'no entry for "klud"');
      });

    await t.test('facets count the current query, OR the values of a field, and a second click clears', async () => {
      await page.goto(base() + '?q=hacker');
      await shows('#/db/jargon_search?q=hacker');
      const counts = (await direct('search.query', { db: DB, query: { match: 'hacker' }, limit: 0, facets: [{ field: 'usage' }] })).facets.usage;
      const usage = page.getByRole('group', { name: 'usage' });
      const value = (v) => usage.locator('.facet-value', { has: page.locator('.facet-name', { hasText: new RegExp(`^${v}$`) }) });
      assert.deepEqual(await usage.locator('.facet-name').allTextContents(), counts.map((c) => c.value));
      assert.deepEqual(await usage.locator('.facet-count').allTextContents(), counts.map((c) => String(c.count)));
      const [a, b] = counts;
      await value(a.value).click();
      await shows(`#/db/jargon_search?q=hacker&f.usage=${enc(a.value)}`);
      assert.equal(await total(), a.count);
      // The field's other values stay to be added.
      await value(b.value).click();
      await shows(`#/db/jargon_search?q=hacker&f.usage=${enc(a.value)}&f.usage=${enc(b.value)}`);
      assert.equal(await total(), a.count + b.count);
      assert.deepEqual(await usage.locator('[aria-pressed=true] .facet-name').allTextContents(), [a.value, b.value]);
      await shot('facets');
      await value(a.value).click();
      await shows(`#/db/jargon_search?q=hacker&f.usage=${enc(b.value)}`);
      assert.equal(await total(), b.count);

      // Ranges of a number and a date, and a sort on a fast field.
      await page.getByLabel('words from').fill('100');
      await page.getByLabel('words from').press('Tab');
      await shows(`#/db/jargon_search?q=hacker&f.usage=${enc(b.value)}&min.words=100`);
      await page.getByLabel('Sort by').selectOption('-words');
      await shows(`#/db/jargon_search?q=hacker&f.usage=${enc(b.value)}&min.words=100&sort=-words`);
      const want = await direct('search.query', { db: DB, query: { match: 'hacker' }, filter: { usage: [b.value], words: { gte: 100 } }, sort: [{ field: 'words', order: 'desc' }] });
      assert.equal(await total(), want.total);
      assert.deepEqual(await hitIds(), ids(want));
      assert.equal(await page.locator('.hit .score').count(), 0);
      await page.getByLabel('added to').fill('2001-06-30');
      await page.getByLabel('added to').press('Tab');
      await shows(`#/db/jargon_search?q=hacker&f.usage=${enc(b.value)}&min.words=100&max.added=2001-06-30&sort=-words`);
      const dated = await direct('search.query', { db: DB, query: { match: 'hacker' }, limit: 0,
        filter: { usage: [b.value], words: { gte: 100 }, added: { lte: '2001-06-30T23:59:59Z' } } });
      assert.equal(await total(), dated.total);
      await page.getByRole('button', { name: 'Clear filters' }).click();
      await shows('#/db/jargon_search?q=hacker&sort=-words');
    });

    await t.test('Back, reload and a shared link show the same results', async () => {
      await page.goto(base());
      await shows('#/db/jargon_search');
      await page.getByLabel('Query').fill('unix');
      await page.getByLabel('Query').press('Enter');
      await shows('#/db/jargon_search?q=unix');
      const first = await hitIds();
      await page.getByRole('group', { name: 'usage' }).locator('.facet-value').first().click();
      await page.waitForFunction(() => location.hash.includes('f.usage'));
      await shows(await page.evaluate(() => location.hash));
      await page.getByRole('button', { name: 'Next →' }).click();
      await page.waitForFunction(() => location.hash.includes('page=2'));
      await shows(await page.evaluate(() => location.hash));
      const deep = page.url(), deepIds = await hitIds();
      await page.reload();
      await shows(new URL(deep).hash);
      assert.deepEqual(await hitIds(), deepIds);
      const other = await context.newPage();
      await other.goto(deep);
      await other.waitForFunction(() => document.querySelector('.results:not([aria-busy])')?.dataset.for === location.hash);
      assert.deepEqual(await other.locator('.hit .hit-id').allTextContents(), deepIds);
      await other.close();
      await page.goBack();
      await page.goBack();
      await shows('#/db/jargon_search?q=unix');
      assert.deepEqual(await hitIds(), first);
      assert.equal(await page.getByLabel('Query').inputValue(), 'unix');
    });

    await t.test('a corrected query says so and links to the words as typed; nothing found suggests', async () => {
      await page.goto(base() + '?q=programmr');
      await page.reload();
      const note = page.locator('.correction');
      await note.waitFor();
      assert.equal(await note.textContent(), 'Showing results for programmer. Search instead for “programmr”');
      assert.deepEqual(await hitIds(), ids(await direct('search.query', { db: DB, query: { match: 'programmr' } })));
      // A screen reader hears the correction and the count, not the whole list again.
      assert.equal(await page.locator('.search-main [role=status]').textContent(),
        `${await note.textContent()} ${await page.locator('.summary strong').textContent()} results`);
      assert.equal(await page.locator('[aria-live] .hit, [role=status] .hit').count(), 0);
      await shot('corrected');
      const asTyped = page.waitForRequest((r) => searchBody(r)?.typos === 0);
      await note.getByRole('link').click();
      assert.equal((await asTyped).postDataJSON().query.match, 'programmr');
      await shows('#/db/jargon_search?q=programmr&typos=0');
      assert.equal(await page.locator('.hit').count(), 0);
      await page.locator('.correction', { hasText: 'Did you mean' }).waitFor();
      await shot('did-you-mean');
      await page.getByRole('link', { name: 'programmer' }).click();
      await shows('#/db/jargon_search?q=programmer');
      assert.equal(await page.locator('.correction').count(), 0);
    });

    await t.test('"Why this result" asks for the explanation when opened and shows its parts', async () => {
      const asked = [];
      const log = (r) => { if (searchBody(r)?.explain) asked.push(searchBody(r)); };
      page.on('request', log);
      await page.goto(base() + '?q=programmr');
      await page.reload();
      await shows('#/db/jargon_search?q=programmr');
      assert.equal(asked.length, 0, 'explanations asked for before any was opened');
      const hit = page.locator('.hit').nth(0);
      const id = await hit.locator('.hit-id').textContent();
      const score = Number(await hit.locator('.score').textContent());
      await hit.getByRole('button', { name: 'Why this result' }).click();
      const parts = hit.locator('.explain-parts tbody tr');
      await parts.first().waitFor();
      assert.equal(asked.length, 1);
      assert.equal(asked[0].filter.id, id);
      assert.equal(asked[0].query.match, 'programmr');
      // The corrected word is shown with the word it stands for.
      assert.match(await parts.first().textContent(), /programmer for “programmr”/);
      assert.equal(Number((await hit.locator('.explain-total strong').textContent())), score);
      assert.equal(await hit.getByRole('button', { name: 'Why this result' }).getAttribute('aria-expanded'), 'true');
      await shot('explain');
      await hit.getByRole('button', { name: 'Why this result' }).click();
      assert.equal(await hit.locator('.explain').isVisible(), false);
      page.off('request', log);
    });

    await t.test('search settings: the server\'s message beside its member, a preview before saving, then saved', async () => {
      await page.goto(base() + '/relevance');
      await page.getByRole('heading', { name: 'Search settings' }).waitFor();
      assert.equal(await page.getByLabel('Typos forgiven').inputValue(), 'auto');
      assert.equal(await page.getByLabel('Complete the last word').isChecked(), true);
      assert.equal(await page.getByLabel('title').inputValue(), '1');

      await page.getByLabel('Preview query').fill('hacker');
      await page.getByLabel('With these changes').locator('li').first().waitFor();
      await page.getByLabel('Synonyms').fill('tv, television\nnyc');
      const synError = page.locator('#err-synonyms');
      await synError.filter({ hasText: /./ }).waitFor();
      assert.match(await synError.textContent(), /^Line 2: settings\.synonyms\[1\]\.words must hold at least 2 entries/);
      await shot('settings-error');
      await page.getByLabel('Synonyms').fill('tv, television\nnyc => new york');
      await page.waitForFunction(() => document.getElementById('err-synonyms').textContent === '');
      const weighted = page.waitForRequest((r) => searchBody(r)?.settings?.weights.title === 3);
      await page.getByLabel('title').fill('3');
      const tried = (await weighted).postDataJSON().settings;
      assert.deepEqual(tried.synonyms, [{ words: ['tv', 'television'] }, { from: 'nyc', words: ['new york'] }]);
      await page.waitForFunction(() => document.querySelector('[aria-label="With these changes"] li:not(.muted)'));
      assert.equal(await page.getByText('Unsaved changes').isVisible(), true);
      await shot('settings-preview');

      // A value only the server refuses, at save: its message goes beside that weight.
      await page.getByLabel('body').fill('0');
      await page.locator('#err-weights-body').filter({ hasText: /./ }).waitFor();
      assert.match(await page.locator('#err-weights-body').textContent(), /^settings\.weights\.body .*0/);
      await page.getByLabel('body').fill('1');
      await page.waitForFunction(() => document.getElementById('err-weights-body').textContent === '');
      const saved = page.waitForRequest('**/api/db.set_settings');
      await page.getByRole('button', { name: 'Save settings' }).click();
      const sent = (await saved).postDataJSON();
      assert.equal(sent.name, DB);
      assert.deepEqual(sent.settings.synonyms, [{ words: ['tv', 'television'] }, { from: 'nyc', words: ['new york'] }]);
      assert.equal(sent.settings.weights.title, 3);
      await page.getByText('Search settings saved').waitFor();
      await page.getByText('Unsaved changes').waitFor({ state: 'hidden' });
      await page.reload();
      await page.getByRole('heading', { name: 'Search settings' }).waitFor();
      assert.equal(await page.getByLabel('Synonyms').inputValue(), 'tv, television\nnyc => new york');
      assert.equal(await page.getByLabel('title').inputValue(), '3');
    });

    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await stack.stop();
  }
});
