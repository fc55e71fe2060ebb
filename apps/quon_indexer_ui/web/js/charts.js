// Small line charts drawn as SVG by hand: a few polylines and labels need no library, and the page
// loads nothing from elsewhere. Colours come from the style sheet (classes s0, s1, ...).

const NS = 'http://www.w3.org/2000/svg';
const W = 320, H = 132, LEFT = 44, RIGHT = 8, TOP = 10, BOTTOM = 20;

function el(name, attrs, text) {
  const e = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

/** A "nice" upper bound for the axis: 1, 2 or 5 times a power of ten, at least `max`. */
export function niceMax(max) {
  if (!(max > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(max));
  for (const m of [1, 2, 5, 10]) if (m * p >= max) return m * p;
  return 10 * p;
}

/**
 * An SVG chart of `series` ([{ name, values: [[t, v|null], ...], dashed? }]) over [from, to] (ms),
 * a null breaking its line; `format` writes a value. Screen readers get each series' last value.
 */
export function lineChart({ title, series, from, to, format }) {
  const all = series.flatMap((s) => s.values.map(([, v]) => v)).filter((v) => typeof v === 'number');
  const top = niceMax(all.length ? Math.max(...all) : 0);
  const x = (t) => LEFT + ((t - from) / Math.max(1, to - from)) * (W - LEFT - RIGHT);
  const y = (v) => TOP + (1 - v / top) * (H - TOP - BOTTOM);
  const last = series.map((s) => {
    const v = [...s.values].reverse().find(([, val]) => typeof val === 'number');
    return `${s.name} ${v ? format(v[1]) : 'no data'}`;
  }).join(', ');
  const svg = el('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', class: 'chart', 'aria-label': `${title}: ${last}` });
  for (const v of [0, top / 2, top]) {
    svg.append(el('line', { x1: LEFT, x2: W - RIGHT, y1: y(v), y2: y(v), class: 'grid' }));
    svg.append(el('text', { x: LEFT - 6, y: y(v) + 4, 'text-anchor': 'end', class: 'axis' }, format(v)));
  }
  const minutes = Math.round((to - from) / 60000);
  svg.append(el('text', { x: LEFT, y: H - 4, class: 'axis' }, `−${minutes} min`));
  svg.append(el('text', { x: W - RIGHT, y: H - 4, 'text-anchor': 'end', class: 'axis' }, 'now'));
  series.forEach((s, i) => {
    // One polyline per unbroken run; a lone point is a dot.
    let run = [];
    const flush = () => {
      if (run.length === 1) svg.append(el('circle', { cx: run[0][0], cy: run[0][1], r: 2, class: `dot s${i}` }));
      else if (run.length > 1) svg.append(el('polyline', { points: run.map((p) => p.join(',')).join(' '), class: `line s${i}${s.dashed ? ' dashed' : ''}` }));
      run = [];
    };
    for (const [t, v] of s.values) {
      if (typeof v !== 'number' || t < from) { flush(); continue; }
      run.push([x(t).toFixed(1), y(v).toFixed(1)]);
    }
    flush();
  });
  return svg;
}

/** "12", "1.5k", "3.2M" */
export function short(n) {
  for (const [unit, size] of [['G', 1e9], ['M', 1e6], ['k', 1e3]]) if (n >= size) return (n / size).toFixed(n >= 10 * size ? 0 : 1) + unit;
  return String(Math.round(n * 100) / 100);
}

/** Seconds as "850 µs", "12 ms", "1.2 s". */
export function duration(s) {
  if (s === 0) return '0';
  if (s < 0.001) return `${Math.round(s * 1e6)} µs`;
  if (s < 1) return `${+(s * 1000).toPrecision(2)} ms`;
  return `${+s.toPrecision(2)} s`;
}
