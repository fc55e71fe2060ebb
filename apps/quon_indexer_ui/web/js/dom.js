// Every value from the server reaches the page as text: elements are built here, never from HTML.
import { route } from './routes.js';

/** h('div.card', {attrs}, ...children): children are nodes or strings (text). A button is
 * type=button unless it says otherwise: a form's submit is the one asked for by name. */
export function h(tag, attrs, ...children) {
  const [name, ...classes] = tag.split('.');
  const el = document.createElement(name || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (attrs && (typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  if (name === 'button' && !el.hasAttribute('type')) el.type = 'button';
  append(el, children);
  return el;
}

/** Calls `fn` on each of `target`'s events named in `types` ("input change"). */
export function on(target, types, fn) {
  for (const t of types.split(' ')) target.addEventListener(t, fn);
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

/** Puts `children` (as h takes them) in place of what `el` holds; returns `el`. */
export function fill(el, ...children) {
  // Child by child: with replaceChildren() a pager's click leaves the page scrolled elsewhere.
  while (el.firstChild) el.firstChild.remove();
  append(el, children);
  return el;
}

const nf = new Intl.NumberFormat('en-US');
export const num = (n) => (typeof n === 'number' ? nf.format(n) : '—');

export function bytes(n) {
  if (typeof n !== 'number') return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return `${i === 0 ? n : n.toFixed(n < 10 ? 1 : 0)} ${units[i]}`;
}

export const failure = (message) => h('div.alert.error', { role: 'alert' }, message);

/** Named values: [name, value] pairs, the value in a fixed-width font when a third item says so. */
export const facts = (...pairs) => h('dl.facts', pairs.map(([name, value, mono]) => h('div', h('dt', name), h(mono ? 'dd.mono' : 'dd', value))));

/** Runs `work` with `button` disabled until it ends; what it throws goes to `failed`. */
export async function busy(button, work, failed) {
  button.disabled = true;
  try { await work(); } catch (e) { failed(e); } finally { button.disabled = false; }
}

/** <option>s of [value, label] pairs or of values that are their own label; `selected` is chosen. */
export const options = (list, selected) =>
  list.map((o) => { const [value, label = value] = [].concat(o); return h('option', { value, selected: value === selected }, label); });

/** A table's head; a column given as ['num', 'Documents'] is right-aligned. */
export const thead = (...cols) =>
  h('thead', h('tr', cols.map((c) => (Array.isArray(c) ? h('th.' + c[0], { scope: 'col' }, c[1]) : h('th', { scope: 'col' }, c)))));

/** The way back from a view: "Overview / here". */
export const crumbs = (...here) =>
  h('nav.crumbs', { 'aria-label': 'Breadcrumb' }, h('a', { href: route.overview() }, 'Overview'), h('span', { 'aria-hidden': 'true' }, ' / '), here);

/** A card headed by `title`, which names it for assistive technology. */
export const card = (id, title, ...body) => h('section.card', { 'aria-labelledby': id }, h('h2', { id }, title), body);

export function toast(message, kind = 'ok') {
  const box = document.getElementById('toasts');
  const t = h('div.toast.' + kind, message);
  box.append(t);
  while (box.children.length > 2) box.firstChild.remove();
  setTimeout(() => t.remove(), 3000);
}

/** Opens a modal dialog and returns it; Escape closes it, and focus goes back to where it was. */
export function modal(title, body, actions, { wide = false } = {}) {
  const back = document.activeElement;
  const heading = h('h2', { id: 'dlg-title' }, title);
  const dlg = h('dialog.modal' + (wide ? '.wide' : ''), { 'aria-labelledby': 'dlg-title' },
    h('div.modal-head', heading,
      h('button.icon', { 'aria-label': 'Close', onclick: () => dlg.close() }, '×')),
    h('div.modal-body', body),
    actions ? h('div.modal-actions', actions) : null);
  document.body.append(dlg);
  on(dlg, 'close', () => { dlg.remove(); back?.focus?.(); });
  dlg.showModal();
  return dlg;
}

/** What an empty database `name` offers: the two ways to fill it; `onAdd` opens the document editor. */
export const emptyDatabase = (name, onAdd) => h('div.empty',
  h('p', 'This database holds no documents yet.'),
  h('div.empty-actions',
    h('a.button', { href: route.db(name, 'import') }, 'Import a file'),
    h('button.secondary', { onclick: onAdd }, 'Add a document')));

// Snippets come from the server as escaped text with <mark> around matches. They are rebuilt
// here as text nodes and <mark> elements: nothing of them is ever parsed as HTML.
const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

function unescapeHtml(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#\d+|[a-z]+);/g, (all, e) => {
    if (e[0] !== '#') return entities[e] ?? all;
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
  });
}

export function snippet(text) {
  let marked = false;
  return h('span.snippet', String(text).split(/(<\/?mark>)/).map((p) => {
    if (p === '<mark>' || p === '</mark>') marked = p === '<mark>';
    else if (p) return marked ? h('mark', unescapeHtml(p)) : unescapeHtml(p);
    return null;
  }));
}
