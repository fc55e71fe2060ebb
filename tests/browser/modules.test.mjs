// The admin page's modules without a browser: their import graph.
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

