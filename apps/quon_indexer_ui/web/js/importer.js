import { request } from './api.js';
import { h, fill, num, bytes, toast, thead, card, busy, on } from './dom.js';

const BATCH_DOCS = 500;
const BATCH_CHARS = 1 << 20;
const IN_FLIGHT = 2;
const SHOWN_FAILURES = 200;

const blank = (c) => ' \t\r\n'.includes(c);

// Yields {line, text} for each document of an NDJSON file or a JSON array, reading the file in
// pieces (never all of it at once). An array element becomes one line: line breaks between its
// tokens are spaces; one inside a string is invalid JSON anyway and is reported as such.
async function* documents(file, signal, progress) {
  const reader = file.stream().getReader();
  const decoder = new TextDecoder();
  let mode = null;  // 'lines' | 'array'
  let rest = '';  // read but not used yet: a line's start, or the file's while it is blank
  let line = 1;
  // array scanner state
  let depth = 0, inString = false, escaped = false, cur = '', curLine = 0, badBreak = false, ended = false;
  try {
    for (;;) {
      if (signal.aborted) return;
      const { value, done } = await reader.read();
      if (value) progress(value.byteLength);
      const text = rest + (done ? decoder.decode() : decoder.decode(value, { stream: true }));
      rest = '';
      if (mode === null) {
        if (!text.trim() && !done) { rest = text; continue; }
        mode = text.trimStart().startsWith('[') ? 'array' : 'lines';
      }
      const out = [];
      if (mode === 'lines') {
        const lines = text.split('\n');
        if (!done) rest = lines.pop();
        for (const l of lines) {
          const t = l.replace(/\r$/, '');
          if (t.trim()) out.push({ line, text: t });
          line++;
        }
      } else {
        for (let i = 0; i < text.length; i++) {
          const c = text[i];
          if (c === '\n') line++;
          if (ended) {
            if (!blank(c)) { out.push({ line, text: '', error: 'text after the closing “]” of the array' }); ended = false; }
            continue;
          }
          if (inString) {
            if (escaped) escaped = false;
            else if (c === '\\') escaped = true;
            else if (c === '"') inString = false;
            else if (c === '\n') badBreak = true;
            cur += c === '\n' || c === '\r' ? ' ' : c;
            continue;
          }
          if (depth === 0) {
            if (c === '[') depth = 1;
            else if (!blank(c)) { out.push({ line, text: '', error: 'expected a JSON array' }); return yield* out; }
            continue;
          }
          if (depth === 1 && (c === ',' || c === ']')) {
            if (cur.trim()) out.push(badBreak ? { line: curLine, text: '', error: 'a line break inside a string' } : { line: curLine, text: cur.trim() });
            cur = ''; badBreak = false;
            if (c === ']') { depth = 0; ended = true; }
            continue;
          }
          if (!cur.trim() && !blank(c)) curLine = line;
          if (c === '"') inString = true;
          else if (c === '{' || c === '[') depth++;
          else if (c === '}' || c === ']') depth--;
          cur += c === '\n' || c === '\r' ? ' ' : c;
        }
        if (done && depth > 0) out.push({ line: curLine || line, text: '', error: 'the array is not closed' });
      }
      yield* out;
      if (done) return;
    }
  } finally {
    reader.releaseLock();
  }
}

export function importPanel(body, ctx) {
  const input = h('input.file', { type: 'file', id: 'import-file', accept: '.ndjson,.jsonl,.json,application/json,application/x-ndjson' });
  const chosen = h('p.chosen.muted', 'No file chosen.');
  const start = h('button', { disabled: true }, 'Start import');
  const cancel = h('button.secondary', { hidden: true }, 'Cancel');
  const bar = h('progress', { max: 1, value: 0, 'aria-label': 'Import progress' });
  const stats = h('p.stats', { 'aria-live': 'polite' });
  const failures = h('div.failures');
  const progressBox = h('div.progress-box', { hidden: true }, bar, stats);
  let file = null;

  const drop = h('label.drop', { for: 'import-file' },
    h('span.drop-title', 'Drop an NDJSON or JSON array file here'),
    h('span.muted', 'or press to choose one — one document per line, or one array of documents'),
    input);
  const pick = (f) => {
    file = f;
    chosen.textContent = f ? `${f.name} · ${bytes(f.size)}` : 'No file chosen.';
    chosen.classList.toggle('muted', !f);
    start.disabled = !f;
  };
  on(input, 'change', () => pick(input.files[0] || null));
  on(drop, 'dragenter dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  on(drop, 'dragleave drop', () => drop.classList.remove('over'));
  on(drop, 'drop', (e) => { e.preventDefault(); if (e.dataTransfer.files[0]) pick(e.dataTransfer.files[0]); });

  on(start, 'click', async () => {
    if (!file) return;
    const ctrl = new AbortController();
    start.disabled = true; input.disabled = true; cancel.hidden = false; progressBox.hidden = false;
    fill(failures);
    cancel.onclick = () => ctrl.abort();
    const s = { read: 0, done: 0, added: 0, replaced: 0, failed: [], started: performance.now(), progress: 0 };
    let drawn = 0;
    const draw = (final) => {
      const now = performance.now();
      if (!final && now - drawn < 100) return;
      drawn = now;
      const secs = (now - s.started) / 1000;
      bar.value = final ? 1 : s.progress;
      stats.textContent = `${num(s.done)} documents · ${num(Math.round(s.done / Math.max(secs, 0.001)))}/s · ${num(s.failed.length)} failed`;
    };
    const send = async (batch) => {
      const items = batch.items.filter((d) => !d.error);
      for (const d of batch.items) if (d.error) s.failed.push({ line: d.line, message: d.error });
      if (items.length) {
        const r = await request('import?db=' + encodeURIComponent(ctx.name), { method: 'POST', body: items.map((d) => d.text).join('\n'), signal: ctrl.signal });
        s.added += r.added; s.replaced += r.replaced;
        for (const f of r.failed) s.failed.push({ line: items[f.index].line, message: f.message });
      }
      s.done += batch.items.length;
      s.progress = Math.max(s.progress, batch.read / Math.max(file.size, 1));
      draw(false);
    };
    let outcome = 'done';
    try {
      const pending = new Set();
      let batch = { items: [], chars: 0 };
      const flush = async () => {
        if (!batch.items.length) return;
        batch.read = s.read;
        const p = send(batch).finally(() => pending.delete(p));
        pending.add(p);
        batch = { items: [], chars: 0 };
        while (pending.size >= IN_FLIGHT) await Promise.race(pending);
      };
      for await (const d of documents(file, ctrl.signal, (n) => { s.read += n; })) {
        batch.items.push(d);
        batch.chars += d.text.length;
        if (batch.items.length >= BATCH_DOCS || batch.chars >= BATCH_CHARS) await flush();
      }
      await flush();
      await Promise.all(pending);
      if (ctrl.signal.aborted) outcome = 'cancelled';
    } catch (e) {
      outcome = e.name === 'AbortError' ? 'cancelled' : e;
    }
    draw(outcome === 'done');
    const elapsed = performance.now() - s.started;
    const secs = (elapsed / 1000).toFixed(1);
    stats.dataset.ms = elapsed.toFixed(0);
    s.failed.sort((a, b) => a.line - b.line);
    if (outcome === 'done') {
      stats.textContent = `Finished: ${num(s.added)} stored (${num(s.replaced)} replaced), ${num(s.failed.length)} failed, in ${secs} s.`;
      toast(`Import finished: ${num(s.added)} stored`);
    } else if (outcome === 'cancelled') {
      stats.textContent = `Cancelled after ${num(s.done)} documents: ${num(s.added)} stored, ${num(s.failed.length)} failed.`;
    } else {
      stats.textContent = `Stopped after ${num(s.done)} documents: ${outcome.message}`;
      stats.prepend(h('strong', 'Import failed. '));
    }
    if (s.failed.length) {
      failures.append(h('h3', `${num(s.failed.length)} failed`),
        h('div.table-wrap', h('table.list.compact',
          thead(['num', 'Line'], 'Problem'),
          h('tbody', s.failed.slice(0, SHOWN_FAILURES).map((f) => h('tr', h('td.num', String(f.line)), h('td.mono.wrap', f.message)))))));
      if (s.failed.length > SHOWN_FAILURES) failures.append(h('p.muted', `and ${num(s.failed.length - SHOWN_FAILURES)} more`));
    }
    cancel.hidden = true; input.disabled = false; start.disabled = !file;
    ctx.refreshMeta();
  });

  body.append(card('import-h', 'Import documents', drop, chosen,
    h('div.form-actions.left', start, cancel),
    progressBox, failures));
}

export function exportPanel(body, ctx) {
  const button = h('button.secondary', 'Export as NDJSON');
  const status = h('p.muted', { 'aria-live': 'polite' });
  on(button, 'click', () => {
    status.textContent = 'Preparing the export…';
    busy(button, async () => {
      const res = await request('export?db=' + encodeURIComponent(ctx.name), { raw: true });
      const reader = res.body.getReader();
      const parts = [];
      let size = 0;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        parts.push(value);
        size += value.byteLength;
        status.textContent = `Receiving… ${bytes(size)}`;
      }
      const url = URL.createObjectURL(new Blob(parts, { type: 'application/x-ndjson' }));
      const a = h('a', { href: url, download: `${ctx.name}.ndjson` });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      status.textContent = `Exported ${bytes(size)}.`;
    }, (e) => { status.textContent = e.unsupported ? 'This search server cannot export yet (it has no doc.scan).' : e.message; });
  });
  body.append(card('export-h', 'Export', h('p', 'Every stored document, one JSON object per line, in id order — ready to import elsewhere.'),
    h('div.form-actions.left', button), status));
}
