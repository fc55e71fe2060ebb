// Snippets come from the server as escaped text with <mark> around matches. They are rebuilt
// here as text nodes and <mark> elements: nothing of them is ever parsed as HTML.
import { h } from './dom.js';

const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

export function unescapeHtml(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#\d+|[a-z]+);/g, (all, e) => {
    if (e[0] === '#') {
      const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
    }
    return entities[e] ?? all;
  });
}

export function snippet(text) {
  const out = h('span.snippet');
  const parts = String(text).split(/(<mark>|<\/mark>)/);
  let marked = false;
  for (const p of parts) {
    if (p === '<mark>') { marked = true; continue; }
    if (p === '</mark>') { marked = false; continue; }
    if (!p) continue;
    const t = unescapeHtml(p);
    out.append(marked ? h('mark', t) : document.createTextNode(t));
  }
  return out;
}
