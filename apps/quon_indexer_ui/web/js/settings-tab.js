// A database's search settings: synonyms, stop words, field weights, typo and prefix defaults.
// Unsaved changes are tried on a query beside the form (search's `settings`) before they are saved.
import { call } from './api.js';
import { h, fill, toast, failure, card, options, busy, on } from './dom.js';
import { hitTitle } from './searchstate.js';

const PREVIEW = 5;
const PREVIEW_MS = 150;

/** "tv, television" are one meaning; "nyc => new york" maps one way. One rule per line. */
export function parseSynonyms(text) {
  const rules = [], lines = [];
  text.split('\n').forEach((line, i) => {
    if (!line.trim()) return;
    const arrow = line.indexOf('=>');
    const words = (arrow < 0 ? line : line.slice(arrow + 2)).split(',').map((w) => w.trim()).filter(Boolean);
    rules.push(arrow < 0 ? { words } : { from: line.slice(0, arrow).trim(), words });
    lines.push(i + 1);
  });
  return { rules, lines };
}

export const synonymsText = (rules) => (rules || []).map((r) => (r.from !== undefined ? `${r.from} => ` : '') + r.words.join(', ')).join('\n');

/** The member a server's message names ("settings.weights.title: ..." → ["weights", "title"]). */
export function memberOf(message) {
  const m = /^settings\.([a-z_0-9]+)(?:\[(\d+)\]|\.([^\s:.[]+))?/.exec(String(message));
  return m ? [m[1], m[2] !== undefined ? Number(m[2]) : m[3]] : null;
}

export async function searchSettings(body, ctx) {
  let saved;
  try {
    saved = (await call('db.settings', { name: ctx.name })).settings;
  } catch (e) {
    if (!e.unsupported) throw e;
    body.append(h('section.card', h('h2', 'Search settings'),
      h('p.hint', 'This search server has no search settings (it has no db.settings).')));
    return;
  }
  const fields = (ctx.info.schema?.fields || []).filter((f) => f.type === 'text' && f.indexed !== false).map((f) => f.name);
  const errors = new Map();  // member key → its message box
  const errorBox = (key) => { const el = h('div.field-error', { id: `err-${key}`, role: 'alert' }); errors.set(key, el); return el; };
  // Each control is described by its member's message box, so a screen reader hears the fault.
  const named = (key, control) => { control.id = `set-${key}`; control.setAttribute('aria-describedby', `err-${key}`); return control; };
  const field = (key, label, control, hint) =>
    h('div.field', h('label', { for: `set-${key}` }, label), named(key, control), hint ? h('div.hint', hint) : null, errorBox(key));

  const synonyms = h('textarea.code', { rows: 5, spellcheck: false });
  const stopMode = h('select', options([['language', 'Each field language’s own list'], ['custom', 'Only these words']]));
  const stopWords = h('textarea.code', { rows: 2, spellcheck: false, 'aria-label': 'Stop words' });
  const weights = Object.fromEntries(fields.map((f) => [f, named('weights-' + f, h('input', { type: 'number', step: '0.1', min: '0' }))]));
  const typos = h('select', options([['auto', 'By word length'], ['0', 'None'], ['1', 'One edit'], ['2', 'Two edits']]));
  const prefix = h('input', { type: 'checkbox' });
  const k1 = h('input', { type: 'number', step: '0.1', min: '0' });
  const b = h('input', { type: 'number', step: '0.05', min: '0', max: '1' });
  const save = h('button', { type: 'submit' }, 'Save settings');
  const dirty = h('span.muted.dirty', { 'aria-live': 'polite' });
  const formError = h('div');
  let synonymLines = [];

  function load(s) {
    synonyms.value = synonymsText(s.synonyms);
    stopMode.value = Array.isArray(s.stop_words) ? 'custom' : 'language';
    stopWords.value = (s.stop_words || []).join(' ');
    stopWords.hidden = stopMode.value !== 'custom';
    for (const [f, input] of Object.entries(weights)) input.value = String((s.weights || {})[f] ?? 1);
    typos.value = String(s.typos ?? 'auto');
    prefix.checked = s.prefix !== false;
    const bm25 = s.bm25 || {};
    k1.value = String(bm25.k1 ?? '');
    b.value = String(bm25.b ?? '');
  }

  /** The settings as the form holds them, or null with the faults shown beside their members. */
  function collect() {
    const local = [];
    const numberOf = (input, key) => {
      const v = input.value.trim() === '' ? NaN : Number(input.value);
      if (!Number.isFinite(v)) local.push([key, 'a number is needed']);
      return v;
    };
    const parsed = parseSynonyms(synonyms.value);
    synonymLines = parsed.lines;
    const w = { ...(saved.weights || {}) };
    for (const [f, input] of Object.entries(weights)) w[f] = numberOf(input, 'weights-' + f);
    const s = {
      synonyms: parsed.rules,
      stop_words: stopMode.value === 'custom' ? stopWords.value.split(/[\s,]+/).filter(Boolean) : null,
      weights: w,
      typos: typos.value === 'auto' ? 'auto' : Number(typos.value),
      prefix: prefix.checked,
      bm25: { ...(saved.bm25 || {}), k1: numberOf(k1, 'bm25-k1'), b: numberOf(b, 'bm25-b') },
    };
    for (const el of errors.values()) el.textContent = '';
    for (const [key, msg] of local) show(key, msg);
    return local.length ? null : s;
  }

  function show(key, message) {
    const el = errors.get(key);
    if (el) el.textContent = message;
    return Boolean(el);
  }

  /** Puts a server's message beside the member it names (its part's box first, as weights.title's); false when it names none on the form. */
  function showServerError(message) {
    const [member, sub] = memberOf(message) || [];
    if (member === 'synonyms') return show(member, (typeof sub === 'number' && synonymLines[sub] ? `Line ${synonymLines[sub]}: ` : '') + message);
    return Boolean(member) && (show(`${member}-${sub}`, message) || show(member, message));
  }

  const weightRows = fields.length
    ? h('div.weights', fields.map((f) => h('div.weight', h('label.mono', { for: `set-weights-${f}` }, f), weights[f], errorBox('weights-' + f))))
    : h('p.hint', 'This schema has no indexed text fields.');

  const form = h('form.settings-form',
    field('synonyms', 'Synonyms', synonyms, 'One rule per line: “tv, television” are the same; “nyc => new york” maps one way.'),
    h('div.field', h('label', { for: 'set-stop_words' }, 'Stop words'), named('stop_words', stopMode), stopWords, errorBox('stop_words')),
    h('fieldset.plain', h('legend', 'Field weights'), weightRows, errorBox('weights')),
    h('div.field-row',
      field('typos', 'Typos forgiven', typos, 'By word length: one from 5 letters, two from 9.'),
      h('div.field.check', h('label', prefix, ' Complete the last word'), errorBox('prefix'))),
    h('fieldset.plain', h('legend', 'BM25'), h('div.field-row', field('bm25-k1', 'k1 (term frequency)', k1), field('bm25-b', 'b (length)', b)), errorBox('bm25')),
    formError,
    h('div.form-actions', dirty, save));

  const previewQ = h('input', { type: 'search', id: 'preview-q', placeholder: 'A query to try…', autocomplete: 'off' });
  const before = h('ol.preview-hits', { 'aria-label': 'With the saved settings' });
  const after = h('ol.preview-hits', { 'aria-label': 'With these changes' });
  const previewNote = h('p.hint', { 'aria-live': 'polite' });
  body.append(h('div.settings-layout',
    card('ss-h', 'Search settings', form),
    h('section.card.preview', { 'aria-labelledby': 'pv-h' }, h('h2', { id: 'pv-h' }, 'Try a query'),
      h('label.visually-hidden', { for: 'preview-q' }, 'Preview query'), previewQ, previewNote,
      h('div.preview-cols', h('div', h('h3', 'Saved'), before), h('div', h('h3', 'With these changes'), after)))));

  load(saved);
  let baseline = JSON.stringify(collect());
  let timer = 0, seq = 0, ac = null;
  const changed = () => {
    const s = collect();
    dirty.textContent = s && JSON.stringify(s) === baseline ? '' : 'Unsaved changes';
    clearTimeout(timer);
    timer = setTimeout(() => preview(s), PREVIEW_MS);
  };
  on(form, 'input', changed);
  on(form, 'change', () => { stopWords.hidden = stopMode.value !== 'custom'; });
  on(previewQ, 'input', changed);

  async function preview(s) {
    const q = previewQ.value;
    const mine = ++seq;
    if (ac) ac.abort();
    ac = new AbortController();
    if (!q.trim()) {
      fill(before); fill(after);
      previewNote.textContent = 'Type a query to see its results with the saved settings and with these changes.';
      return;
    }
    const base = { db: ctx.name, query: { match: q }, limit: PREVIEW };
    const list = (r) => (r.hits || []).map((hit) => h('li', h('span', hitTitle(hit)), typeof hit.score === 'number' ? h('span.score', hit.score.toFixed(2)) : null));
    try {
      const [r0, r1] = await Promise.all([call('search.query', base, { signal: ac.signal }),
        s ? call('search.query', { ...base, settings: s }, { signal: ac.signal }) : null]);
      if (mine !== seq) return;
      fill(before, list(r0));
      fill(after, r1 ? list(r1) : h('li.muted', 'Fix the settings marked on the left.'));
      previewNote.textContent = '';
    } catch (e) {
      if (e.name === 'AbortError' || mine !== seq) return;
      fill(after, h('li.muted', 'These settings are refused: see the form.'));
      if (!showServerError(e.message)) previewNote.textContent = e.message;
    }
  }

  on(form, 'submit', (ev) => {
    ev.preventDefault();
    fill(formError);
    const s = collect();
    if (s) busy(save, async () => {
      saved = (await call('db.set_settings', { name: ctx.name, settings: s })).settings;
      load(saved);
      baseline = JSON.stringify(collect());
      dirty.textContent = '';
      toast('Search settings saved');
      preview(collect());
    }, (e) => { if (!showServerError(e.message)) formError.append(failure(e.message)); });
  });
  preview(null);
}
