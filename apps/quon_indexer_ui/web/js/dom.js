// Every value from the server reaches the page as text: elements are built here, never from HTML.

/** h('div.card', {attrs}, ...children): children are nodes or strings (text). */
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
      h('button.icon', { type: 'button', 'aria-label': 'Close', onclick: () => dlg.close() }, '×')),
    h('div.modal-body', body),
    actions ? h('div.modal-actions', actions) : null);
  document.body.append(dlg);
  dlg.addEventListener('close', () => { dlg.remove(); if (back && back.focus) back.focus(); });
  dlg.showModal();
  return dlg;
}
