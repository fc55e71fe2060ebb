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
    else if (k === 'class') el.className = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  if (name === 'button' && !el.hasAttribute('type')) el.type = 'button';
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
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

/** A modal dialog; resolves when it closes. Escape closes it; focus returns to where it was. */
export function modal(title, body, actions, { wide = false } = {}) {
  const back = document.activeElement;
  const heading = h('h2', { id: 'dlg-title' }, title);
  const dlg = h('dialog.modal' + (wide ? '.wide' : ''), { 'aria-labelledby': 'dlg-title' },
    h('div.modal-head', heading,
      h('button.icon', { 'aria-label': 'Close', onclick: () => dlg.close() }, '×')),
    h('div.modal-body', body),
    actions ? h('div.modal-actions', actions) : null);
  document.body.append(dlg);
  dlg.addEventListener('close', () => { dlg.remove(); if (back && back.focus) back.focus(); });
  dlg.showModal();
  return dlg;
}
