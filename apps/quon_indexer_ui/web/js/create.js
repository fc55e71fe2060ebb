import { call } from './api.js';
import { h, fill, toast, failure, crumbs, options, busy, on } from './dom.js';
import { route } from './routes.js';

const TYPES = ['str', 'text', 'i64', 'u64', 'f64', 'bool', 'date'];
// The server's stemmers, each with its language's stop words.
const TOKENIZERS = ['default', 'raw', ...'ca da de en es fi fr hu id it nl no pt ro ru sv tr'.split(' ').map((c) => `${c}_stem`)];
let rowIds = 0;

function fieldRow(f, onRemove) {
  const id = ++rowIds;
  const name = h('input', { type: 'text', value: f.name, id: `f${id}-name`, 'aria-label': 'Field name', autocomplete: 'off', spellcheck: false });
  const type = h('select', { id: `f${id}-type`, 'aria-label': 'Type' }, options(TYPES, f.type));
  const tok = h('select', { id: `f${id}-tok`, 'aria-label': 'Tokenizer' }, options(TOKENIZERS, f.tokenizer || 'default'));
  const box = (key, label) => h('label.check', h('input', { type: 'checkbox', checked: !!f[key], dataset: { key } }), h('span', label));
  const stored = box('stored', 'Stored'), indexed = box('indexed', 'Indexed'), fast = box('fast', 'Fast');
  const error = h('div.field-error', { role: 'alert' });
  const syncTok = () => { tok.disabled = type.value !== 'text'; };
  on(type, 'change', syncTok);
  syncTok();
  const row = h('div.schema-row',
    h('div.cell.name', name), h('div.cell', type), h('div.cell', tok),
    h('div.cell.flags', stored, indexed, fast),
    h('div.cell.remove', h('button.icon.danger-text', { 'aria-label': 'Remove field', title: 'Remove field', onclick: () => onRemove(row) }, '×')),
    error);
  row.read = () => {
    const out = { name: name.value.trim(), type: type.value };
    if (type.value === 'text') out.tokenizer = tok.value;
    for (const c of row.querySelectorAll('input[type=checkbox]')) out[c.dataset.key] = c.checked;
    return out;
  };
  row.showError = (msg) => { error.textContent = msg || ''; row.classList.toggle('invalid', !!msg); };
  // The message is about what the row held: editing the row answers it.
  const settle = () => { if (error.textContent) row.showError(''); };
  on(row, 'input change', settle);
  row.focusName = () => name.focus();
  return row;
}

export async function createDatabase(view) {
  const nameInput = h('input', { type: 'text', id: 'db-name', required: true, autocomplete: 'off', spellcheck: false, placeholder: 'e.g. articles', 'aria-describedby': 'db-name-hint db-name-error' });
  const nameError = h('div.field-error', { id: 'db-name-error', role: 'alert' });
  const shardsInput = h('input', { type: 'number', id: 'db-shards', min: '1', max: '8', step: '1', inputmode: 'numeric', placeholder: 'Server default', 'aria-describedby': 'db-shards-hint db-shards-error' });
  const shardsError = h('div.field-error', { id: 'db-shards-error', role: 'alert' });
  const rows = h('div.schema-rows');
  const formError = h('div');
  const preview = h('pre.code.small');
  const remove = (row) => { row.remove(); updatePreview(); };
  const add = (f) => { const r = fieldRow(f, remove); rows.append(r); return r; };
  const schema = () => ({ fields: [...rows.children].map((r) => r.read()) });
  const updatePreview = () => { preview.textContent = JSON.stringify(schema(), null, 2); };
  for (const [name, type] of [['id', 'str'], ['title', 'text'], ['body', 'text']]) add({ name, type, stored: true, indexed: true });
  // A field's message goes once the field changes; the server checks again on the next submit.
  on(nameInput, 'input', () => { nameError.textContent = ''; });
  on(shardsInput, 'input', () => { shardsError.textContent = ''; });
  on(rows, 'input change', updatePreview);
  updatePreview();

  const submit = h('button', { type: 'submit' }, 'Create database');
  const form = h('form.card', { novalidate: true },
    h('div.field-row',
      h('div.field',
        h('label', { for: 'db-name' }, 'Name'),
        nameInput,
        h('div.hint', { id: 'db-name-hint' }, 'Letters, digits, “_” and “-”.'),
        nameError),
      h('div.field.shards',
        h('label', { for: 'db-shards' }, 'Shards ', h('span.optional', '(optional)')),
        shardsInput,
        h('div.hint', { id: 'db-shards-hint' }, '1 to 8. Empty: the server chooses.'),
        shardsError)),
    h('fieldset.schema',
      h('legend', 'Schema'),
      h('p.hint', 'The field “id” identifies each document and must have type str. Stored fields come back in results; indexed ones can be searched; fast ones can be sorted and filtered on.'),
      h('div.schema-row.header', { 'aria-hidden': 'true' }, ['Field', 'Type', 'Tokenizer', 'Options', null].map((t) => h('div.cell', t))),
      rows,
      h('button.secondary', { onclick: () => { add({ name: '', type: 'text', stored: true, indexed: true }).focusName(); updatePreview(); } }, '+ Add field')),
    h('details', h('summary', 'Schema as JSON'), preview),
    formError,
    h('div.form-actions', h('a.button.secondary', { href: route.overview() }, 'Cancel'), submit));

  on(form, 'submit', (ev) => {
    ev.preventDefault();
    fill(formError);
    nameError.textContent = '';
    shardsError.textContent = '';
    for (const r of rows.children) r.showError('');
    const fault = (box, input, message) => { box.textContent = message; input.focus(); };
    const name = nameInput.value.trim();
    if (!name) return fault(nameError, nameInput, 'Give the database a name.');
    // Text the browser cannot read as a number leaves the input empty: say so rather than use the default.
    if (shardsInput.validity.badInput) return fault(shardsError, shardsInput, 'Enter a number from 1 to 8, or leave it empty.');
    const params = { name, schema: schema() };
    // The range is the server's to check: its refusal is shown beside the field.
    if (shardsInput.value !== '') params.shards = Number(shardsInput.value);
    busy(submit, async () => {
      await call('db.create', params);
      toast(`Database “${name}” created`);
      location.hash = route.db(name);
    }, (e) => {
      // The server's message names the field it rejects ("schema.fields[2].type ..."): show it there.
      const m = /schema\.fields\[(\d+)\]/.exec(e.message);
      const row = m && rows.children[Number(m[1])];
      if (row) { row.showError(e.message); row.focusName(); }
      else if (/"shards"/.test(e.message)) fault(shardsError, shardsInput, e.message);
      else if (e.code === -32002 || /name/i.test(e.message) && !/schema/.test(e.message)) fault(nameError, nameInput, e.message);
      else formError.append(failure(e.message));
    });
  });

  view.append(
    crumbs('New database'),
    h('div.page-head', h('h1', 'New database')),
    form);
  setTimeout(() => nameInput.focus(), 0);
}
