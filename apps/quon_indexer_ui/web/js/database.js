import { call, serverMethods, serves } from './api.js';
import { h, fill, num, bytes, toast, modal, failure, crumbs, thead, card, facts, busy, on } from './dom.js';
import { parseJson } from './json.js';
import { importPanel, exportPanel } from './importer.js';
import { route } from './routes.js';
import { searchPanel } from './search.js';
import { searchSettings } from './settings-tab.js';

// A server without the document methods gets a view that does not offer them.
const capabilities = async () => {
  const methods = await serverMethods();
  return { docs: serves(methods, 'doc.get') && serves(methods, 'doc.delete') };
};

/** Builds a database's view; returns the search's handler for a new query of the same address. */
export async function database(view, name, tab, query) {
  const [info, caps] = await Promise.all([call('db.info', { db: name }), capabilities()]);
  const meta = h('p.meta');
  const showMeta = (i) => {
    const shards = typeof i.shards === 'number' ? ` · ${num(i.shards)} shard${i.shards === 1 ? '' : 's'}` : '';
    meta.textContent = `${num(i.num_docs)} documents${shards} · ${bytes(i.disk_bytes)} on disk`;
  };
  showMeta(info);
  const ctx = {
    name, info, caps, onInfo: new Set([showMeta]),
    showDocument: (id, doc, onChange) => showDocument(ctx, id, doc, onChange),
    editDocument: (doc, onChange) => editDocument(ctx, doc, onChange),
    async refreshMeta() {
      try { ctx.info = await call('db.info', { db: name }); } catch { return; /* stays */ }
      for (const fn of ctx.onInfo) fn(ctx.info);
    },
  };

  const tabs = [['search', 'Search'], ['relevance', 'Relevance'], ['import', 'Import & export'], ['settings', 'Settings']];
  const nav = h('nav.tabs', { 'aria-label': 'Database sections' },
    tabs.map(([key, label]) => h('a.tab', { href: route.db(name, key), 'aria-current': key === tab ? 'page' : undefined }, label)));
  const body = h('div.tab-body');
  view.append(
    crumbs(name),
    h('div.page-head', h('div', h('h1', name), meta)),
    nav, body);
  if (tab === 'import') { importPanel(body, ctx); exportPanel(body, ctx); }
  else if (tab === 'settings') settingsPanel(body, ctx);
  else if (tab === 'relevance') await searchSettings(body, ctx);
  else return searchPanel(body, ctx, query);
  return null;
}

async function showDocument(ctx, id, fallback, onChange) {
  let doc = fallback;
  if (ctx.caps.docs) {
    try { doc = (await call('doc.get', { db: ctx.name, id })).doc; } catch (e) {
      if (e.status === 404) { toast(e.message, 'error'); onChange(); return; }
    }
  }
  const pre = h('pre.code.doc-json', JSON.stringify(doc, null, 2));
  const actions = [
    ctx.caps.docs ? h('button.danger', { onclick: () => confirmDelete() }, 'Delete') : null,
    h('span.spacer'),
    h('button.secondary', { onclick: () => { dlg.close(); editDocument(ctx, doc, onChange); } }, 'Edit'),
    h('button', { onclick: () => dlg.close() }, 'Close'),
  ];
  const note = ctx.caps.docs ? null : h('p.hint', 'This search server cannot delete single documents (it has no doc.delete); shown as found by the search.');
  const dlg = modal(`Document ${id}`, [note, pre], actions, { wide: true });

  function confirmDelete() {
    const body = dlg.querySelector('.modal-body');
    const actionsBox = dlg.querySelector('.modal-actions');
    fill(actionsBox,
      h('span.confirm-text', `Delete “${id}” for good?`), h('span.spacer'),
      h('button.secondary', { onclick: () => { dlg.close(); showDocument(ctx, id, doc, onChange); } }, 'Keep it'),
      h('button.danger', { onclick: (ev) => busy(ev.target, async () => {
        await call('doc.delete', { db: ctx.name, id });
        dlg.close();
        toast(`Document “${id}” deleted`);
        onChange();
      }, (e) => body.append(failure(e.message))) }, 'Delete document'));
    actionsBox.querySelector('button.danger').focus();
  }
}

function templateFor(schema) {
  const doc = {};
  for (const f of schema?.fields || []) {
    doc[f.name] = { str: '', text: '', i64: 0, u64: 0, f64: 0, bool: false, date: new Date().toISOString() }[f.type] ?? null;
  }
  return doc;
}

function editDocument(ctx, doc, onChange) {
  const adding = !doc;
  const area = h('textarea.code', { id: 'doc-editor', rows: 18, spellcheck: false, 'aria-describedby': 'doc-status', 'aria-label': 'Document JSON' });
  area.value = JSON.stringify(doc || templateFor(ctx.info.schema), null, 2);
  const status = h('div.editor-status', { id: 'doc-status', 'aria-live': 'polite' });
  const serverError = h('div');
  const save = h('button', adding ? 'Add document' : 'Save');
  let parsed = null;
  const check = () => {
    let fault = null;
    try { parsed = parseJson(area.value); } catch (e) { parsed = null; fault = e.message; }
    status.className = 'editor-status ' + (fault ? 'bad' : 'ok');
    status.textContent = fault || 'Valid JSON';
    save.disabled = Boolean(fault);
  };
  on(area, 'input', check);
  check();
  on(save, 'click', () => {
    if (!parsed) return;
    fill(serverError);
    busy(save, async () => {
      const r = await call('doc.add', { db: ctx.name, document: parsed });
      dlg.close();
      toast(`Document “${r.id}” ${r.replaced ? 'replaced' : 'added'}`);
      onChange();
    }, (e) => serverError.append(failure(e.message)));
  });
  const dlg = modal(adding ? 'Add a document' : 'Edit document',
    [h('p.hint', 'A document with an id that exists replaces it.'), area, status, serverError],
    [h('span.spacer'), h('button.secondary', { onclick: () => dlg.close() }, 'Cancel'), save], { wide: true });
  area.focus();
}

function settingsPanel(body, ctx) {
  const fields = ctx.info.schema?.fields || [];
  const yes = (b) => (b ? 'yes' : '—');
  // Each cell carries its column's name: a phone's width shows it above the value.
  const cols = [['Field', (f) => f.name], ['Type', (f) => f.type], ['Tokenizer', (f) => (f.type === 'text' ? f.tokenizer || 'default' : '—')],
    ['Stored', (f) => yes(f.stored)], ['Indexed', (f) => yes(f.indexed)], ['Fast', (f) => yes(f.fast)]];
  body.append(h('section.card', h('h2', 'Schema'),
    h('div.table-wrap', h('table.list.schema-table', thead(...cols.map(([label]) => label)),
      h('tbody', fields.map((f) => h('tr', cols.map(([label, value], i) => h(i ? 'td' : 'td.mono', { dataset: { label } }, value(f))))))))));

  body.append(storageCard(ctx));

  const confirm = h('input', { type: 'text', id: 'confirm-name', autocomplete: 'off', spellcheck: false, 'aria-describedby': 'confirm-hint' });
  const del = h('button.danger', { type: 'submit', disabled: true }, 'Delete this database');
  const err = h('div');
  on(confirm, 'input', () => { del.disabled = confirm.value !== ctx.name; });
  const form = h('form', h('div.field',
    h('label', { for: 'confirm-name' }, 'Type the database name to confirm'),
    confirm, h('div.hint', { id: 'confirm-hint' }, `Deleting “${ctx.name}” removes every document in it. This cannot be undone.`)),
  err, h('div.form-actions', del));
  on(form, 'submit', (ev) => {
    ev.preventDefault();
    if (confirm.value !== ctx.name) return;
    busy(del, async () => {
      await call('db.delete', { name: ctx.name });
      toast(`Database “${ctx.name}” deleted`);
      location.hash = route.overview();
    }, (e) => fill(err, failure(e.message)));
  });
  body.append(h('section.card.danger-zone', h('h2', 'Delete database'), form));
}

/** "5.0 MB → 1.2 MB (76% smaller)" */
function shrinkText(before, after) {
  const smaller = before > 0 && after < before ? ` (${Math.round((100 * (before - after)) / before)}% smaller)` : ' (no smaller)';
  return `${bytes(before)} → ${bytes(after)}${smaller}`;
}

function storageCard(ctx) {
  const known = h('div');
  const showFacts = (i) => fill(known, facts(['Documents', num(i.num_docs)], ['Shards', num(i.shards)], ['Size on disk', bytes(i.disk_bytes)]));
  showFacts(ctx.info);
  ctx.onInfo.add(showFacts);

  const button = h('button.secondary', { 'aria-describedby': 'compact-hint' }, 'Compact');
  const outcome = h('div', { 'aria-live': 'polite' });
  on(button, 'click', async () => {
    button.textContent = 'Compacting…';
    fill(outcome);
    await busy(button, async () => {
      const r = await call('db.compact', { name: ctx.name });
      // The sizes, the facts and the button change together.
      await ctx.refreshMeta();
      outcome.append(h('p.alert.ok', h('strong', 'Compacted: '), shrinkText(r.disk_bytes_before, r.disk_bytes_after)));
    }, (e) => {
      if (e.unsupported) row.replaceWith(h('p.hint', 'This search server cannot compact databases (it has no db.compact).'));
      else outcome.append(failure(e.message));
    });
    button.textContent = 'Compact';
  });
  const row = h('div.compact-row',
    h('p.hint', { id: 'compact-hint' }, 'Compacting rewrites the database into its smallest form. Searches and writes go on meanwhile; a large database takes a while.'),
    button);
  return card('storage-h', 'Storage', known, row, outcome);
}
