// The admin page's modules without a browser: their import graph, and the one module that builds
// and reads the page's addresses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = fileURLToPath(new URL('../../apps/quon_indexer_ui/web/', import.meta.url));
const JS = join(WEB, 'js');
// `import ... from './x.js'`, `export ... from './x.js'` and `import './x.js'`, over several lines too.
const IMPORT = /^\s*(?:import|export)\s(?:[^'";]*?\sfrom\s*)?['"]([^'"]+)['"]/gm;

function importGraph() {
  const graph = new Map();
  for (const file of readdirSync(JS).filter((f) => f.endsWith('.js'))) {
    const src = readFileSync(join(JS, file), 'utf8');
    graph.set(file, [...src.matchAll(IMPORT)].map((m) => m[1]));
  }
  return graph;
}

test('the page\'s modules import each other without a cycle, and the page preloads every one', () => {
  const graph = importGraph();
  for (const [file, deps] of graph) {
    for (const d of deps) assert.ok(d.startsWith('./') && graph.has(d.slice(2)), `${file} imports ${d}, which is not a module of the page`);
  }
  // Depth-first from every module; a module met again while it is on the path closes a cycle.
  const done = new Set();
  const visit = (file, path) => {
    if (path.includes(file)) assert.fail(`import cycle: ${[...path.slice(path.indexOf(file)), file].join(' → ')}`);
    if (done.has(file)) return;
    for (const d of graph.get(file)) visit(d.slice(2), [...path, file]);
    done.add(file);
  };
  for (const file of graph.keys()) visit(file, []);

  // A module the page reaches but does not preload is fetched only once its importer has arrived.
  const html = readFileSync(join(WEB, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\/js\/([^"]+)">/g)].map((m) => m[1]);
  assert.match(html, /<script type="module" src="\/js\/main\.js"><\/script>/);
  const reached = new Set();
  const reach = (file) => { if (!reached.has(file)) { reached.add(file); graph.get(file).forEach((d) => reach(d.slice(2))); } };
  reach('main.js');
  assert.deepEqual([...graph.keys()].filter((f) => !reached.has(f)), [], 'modules main.js never reaches');
  assert.deepEqual([...reached].filter((f) => f !== 'main.js').sort(), [...preloaded].sort());
});

// The page's files are plain .js outside any package, so node is given the module by its text.
const routes = () => import('data:text/javascript;base64,' + readFileSync(join(JS, 'routes.js')).toString('base64'));
const entries = (query) => [...query].map(([k, v]) => `${k}=${v}`);

test('addresses read as the page has always read them, the query apart', async () => {
  const { parse } = await routes();
  const db = (name, tab = 'search') => ({ view: 'db', name, tab });
  for (const [hash, want, query = []] of [
    ['', { view: 'overview' }], ['#', { view: 'overview' }], ['#/', { view: 'overview' }], ['#//', { view: 'overview' }],
    ['#/new', { view: 'create' }], ['#/new/', { view: 'create' }],
    ['#/db/books', db('books')], ['#/db/books/', db('books')], ['#db/books', db('books')], ['#/db//books', db('books')],
    ['#/db/books/settings', db('books', 'settings')], ['#/db/books/import/more', db('books', 'import')],
    ['#/db/a%2Fb%3Fc', db('a/b?c')], ['#/db/caf%C3%A9', db('café')],
    ['#/db', { view: 'missing' }], ['#/db/', { view: 'missing' }], ['#/books', { view: 'missing' }],
    ['#/db/%E0%A4%A', { view: 'missing' }],
    ['#/?q=x', { view: 'overview' }, ['q=x']],
    ['#/db/books/settings?', db('books', 'settings')],
    ['#/db/books?q=free+software%20now&q=a%26b&page=2', db('books'), ['q=free software now', 'q=a&b', 'page=2']],
    ['#/db/books?q=a/b?c', db('books'), ['q=a/b?c']],
  ]) {
    const { query: got, ...at } = parse(hash);
    assert.deepEqual(at, want, hash);
    assert.deepEqual(entries(got), query, hash);
  }
});

test('every address built reads back as what it was built from', async () => {
  const { route, parse } = await routes();
  for (const [href, want, built] of [
    ['#/', { view: 'overview' }, route.overview()],
    ['#/new', { view: 'create' }, route.create()],
    ['#/db/books', { view: 'db', name: 'books', tab: 'search' }, route.db('books')],
    ['#/db/books', { view: 'db', name: 'books', tab: 'search' }, route.db('books', 'search')],
    ['#/db/books/settings', { view: 'db', name: 'books', tab: 'settings' }, route.db('books', 'settings')],
    ['#/db/a%20b%2Fc%3Fd%23e%25/import', { view: 'db', name: 'a b/c?d#e%', tab: 'import' }, route.db('a b/c?d#e%', 'import')],
    ['#/db/books?q=free+software+%26+more&page=2&f=a&f=b%3Dc', { view: 'db', name: 'books', tab: 'search' },
      route.db('books', 'search', { q: 'free software & more', page: 2, skip: undefined, none: null, f: ['a', 'b=c'] })],
    ['#/?q=', { view: 'overview' }, route.overview({ q: '' })],
  ]) {
    assert.equal(built, href);
    const { query, ...at } = parse(built);
    assert.deepEqual(at, want, href);
    assert.equal(query.toString(), href.includes('?') ? href.slice(href.indexOf('?') + 1) : '', href);
  }
});

const searchState = () => import('data:text/javascript;base64,' + readFileSync(join(JS, 'searchstate.js')).toString('base64'));
const SCHEMA = { fields: [
  { name: 'id', type: 'str' }, { name: 'title', type: 'text' }, { name: 'tag', type: 'str', fast: true },
  { name: 'kind', type: 'str', fast: true }, { name: 'words', type: 'i64', fast: true }, { name: 'added', type: 'date', fast: true },
  { name: 'note', type: 'str' }] };
const FAST_ID = { fields: [{ name: 'id', type: 'str', fast: true }, ...SCHEMA.fields.slice(1)] };
const NONE = { q: '', filters: {}, bounds: {}, sort: '', page: 1, exact: false };

test('a search address reads as its state, drops what the schema cannot search, and is written back the same', async () => {
  const { readState, stateQuery } = await searchState();
  const { route } = await routes();
  for (const [qs, want, canonical = qs] of [
    ['', NONE],
    ['q=free+software&f.tag=a+b&f.tag=c&f.kind=x&min.words=10&max.words=20.5&min.added=2001-02-03&sort=-words&page=3&typos=0',
      { q: 'free software', filters: { tag: ['a b', 'c'], kind: ['x'] }, bounds: { words: { min: '10', max: '20.5' }, added: { min: '2001-02-03' } },
        sort: '-words', page: 3, exact: true }],
    // Not a fast str field, a value twice, a bound that is not one, a sort on a field that is not fast.
    ['f.title=x&f.note=y&f.words=1&f.tag=a&f.tag=a&min.words=abc&max.words=&min.added=2001-2-3&sort=title',
      { ...NONE, filters: { tag: ['a'] } }, 'f.tag=a'],
    ['sort=nope&page=0', NONE, ''], ['page=2.5', NONE, ''], ['page=x', NONE, ''], ['typos=1', NONE, ''],
    ['sort=added&page=2', { ...NONE, sort: 'added', page: 2 }],
  ]) {
    const state = readState(new URLSearchParams(qs), SCHEMA);
    assert.deepEqual(state, want, qs);
    assert.equal(route.db('d', 'search', stateQuery(state)), '#/db/d' + (canonical ? '?' + canonical : ''), qs);
  }
});

test('a state becomes the search the server is sent, in a stated order', async () => {
  const { searchParams, orderOf, filterFor } = await searchState();
  const facets = (...names) => names.map((field) => ({ field }));
  const base = { db: 'd', query: { match: '' }, limit: 10, offset: 0 };
  for (const [name, state, schema, want, order] of [
    ['an empty query lists by id, read with doc.scan when the id is not fast', NONE, SCHEMA,
      { ...base, facets: facets('tag', 'kind') }, { field: 'id', desc: false, scan: true }],
    ['an empty query sorts on a fast id', NONE, FAST_ID,
      { ...base, sort: [{ field: 'id', order: 'asc' }], facets: facets('tag', 'kind') }, { field: 'id', desc: false }],
    ['a filtered empty query comes in stored order: doc.scan cannot filter', { ...NONE, filters: { tag: ['a'] } }, SCHEMA,
      { ...base, filter: { tag: ['a'] }, facets: facets('kind') }, { field: null, stored: true }],
    ['a query ranks by relevance, highlights, and leaves out the facets it filters on',
      { ...NONE, q: 'hack', filters: { kind: ['x', 'y'] }, bounds: { words: { min: '5' }, added: { min: '2001-01-01', max: '2001-12-31' } }, page: 4, exact: true }, SCHEMA,
      { ...base, query: { match: 'hack' }, offset: 30, typos: 0, facets: facets('tag'),
        filter: { kind: ['x', 'y'], words: { gte: 5 }, added: { gte: '2001-01-01T00:00:00Z', lte: '2001-12-31T23:59:59Z' } },
        highlight: { fields: ['title'], pre: '<mark>', post: '</mark>' } }, { field: null }],
    ['a sort asked for wins over relevance', { ...NONE, q: 'hack', sort: '-words' }, SCHEMA,
      { ...base, query: { match: 'hack' }, sort: [{ field: 'words', order: 'desc' }], facets: facets('tag', 'kind'),
        highlight: { fields: ['title'], pre: '<mark>', post: '</mark>' } }, { field: 'words', desc: true }],
  ]) {
    assert.deepEqual(searchParams('d', state, schema, { highlight: ['title'] }), want, name);
    assert.deepEqual(orderOf(state, schema), order, name);
  }
  // A field's own facet counts are taken without its own choices.
  const state = { ...NONE, filters: { tag: ['a'], kind: ['x'] }, bounds: { words: { max: '9' } } };
  assert.deepEqual(filterFor(state, SCHEMA, 'tag'), { kind: ['x'], words: { lte: 9 } });
  assert.equal(filterFor(NONE, SCHEMA), undefined);
});

test('the corrected query replaces whole words only, whatever their case or characters', async () => {
  const { corrected } = await searchState();
  for (const [q, corrections, want] of [
    ['programmr langauge', [{ from: 'programmr', to: 'programmer' }, { from: 'langauge', to: 'language' }], 'programmer language'],
    ['Programmr programmrs', [{ from: 'programmr', to: 'programmer' }], 'programmer programmrs'],
    ['title:kluge "hackr ethic"', [{ from: 'kluge', to: 'kludge' }, { from: 'hackr', to: 'hacker' }], 'title:kludge "hacker ethic"'],
    ['c++ (a.b)', [{ from: 'a.b', to: 'ab' }], 'c++ (ab)'],
    ['café', [{ from: 'café', to: 'cafe' }], 'cafe'],
    ['same', undefined, 'same'],
  ]) assert.equal(corrected(q, corrections), want, q);
});
