// The search view's state, its address and the search it sends: pure functions (no DOM), so what
// a shared link shows is decided here alone and can be checked without a browser.
//   q=TEXT  f.FIELD=VALUE (repeated: any of them)  min.FIELD / max.FIELD=BOUND  sort=FIELD | -FIELD
//   page=N (from 1)  typos=0 (the words exactly as typed)

export const PAGE = 10;
const RANGED = new Set(['i64', 'u64', 'f64', 'date']);

/** The schema's fast fields by use: `facets` (str), `ranges` (numeric and date), `sorts` (any). */
export function fastFields(schema) {
  const fast = (schema?.fields || []).filter((f) => f.fast);
  return {
    facets: fast.filter((f) => f.type === 'str' && f.name !== 'id').map((f) => f.name),
    ranges: fast.filter((f) => RANGED.has(f.type)).map((f) => ({ name: f.name, type: f.type })),
    sorts: fast.map((f) => f.name),
  };
}

const validBound = (type, v) => (type === 'date' ? /^\d{4}-\d{2}-\d{2}$/.test(v) : v !== '' && Number.isFinite(Number(v)));

/** The state an address holds; what the schema cannot search is dropped, not sent. */
export function readState(query, schema) {
  const { facets, ranges, sorts } = fastFields(schema);
  const filters = {};
  for (const f of facets) {
    const values = [...new Set(query.getAll('f.' + f))];
    if (values.length) filters[f] = values;
  }
  const bounds = {};
  for (const { name, type } of ranges) {
    const min = query.get('min.' + name), max = query.get('max.' + name);
    const b = {};
    if (min !== null && validBound(type, min)) b.min = min;
    if (max !== null && validBound(type, max)) b.max = max;
    if (b.min !== undefined || b.max !== undefined) bounds[name] = b;
  }
  const s = query.get('sort') || '';
  const page = Number(query.get('page'));
  return {
    q: query.get('q') || '',
    filters,
    bounds,
    sort: sorts.includes(s.replace(/^-/, '')) ? s : '',
    page: Number.isInteger(page) && page > 1 ? page : 1,
    exact: query.get('typos') === '0',
  };
}

/** The address's query for a state (an object for route.db). */
export function stateQuery(state) {
  const out = {};
  if (state.q) out.q = state.q;
  for (const [f, values] of Object.entries(state.filters)) if (values.length) out['f.' + f] = values;
  for (const [f, b] of Object.entries(state.bounds)) {
    if (b.min !== undefined) out['min.' + f] = b.min;
    if (b.max !== undefined) out['max.' + f] = b.max;
  }
  if (state.sort) out.sort = state.sort;
  if (state.page > 1) out.page = state.page;
  if (state.exact) out.typos = 0;
  return out;
}

const dayBound = (day, end) => `${day}T${end ? '23:59:59' : '00:00:00'}Z`;

/** The search's `filter`, leaving out one field's own values (its facet counts are of the others). */
export function filterFor(state, schema, without) {
  const types = Object.fromEntries(fastFields(schema).ranges.map((r) => [r.name, r.type]));
  const filter = {};
  for (const [f, values] of Object.entries(state.filters)) if (f !== without && values.length) filter[f] = values;
  for (const [f, b] of Object.entries(state.bounds)) {
    const date = types[f] === 'date';
    const r = {};
    if (b.min !== undefined) r.gte = date ? dayBound(b.min, false) : Number(b.min);
    if (b.max !== undefined) r.lte = date ? dayBound(b.max, true) : Number(b.max);
    filter[f] = r;
  }
  return Object.keys(filter).length ? filter : undefined;
}

/**
 * How the hits are ordered: a fast field asked for, else relevance for a query, else the id (an
 * empty query has no relevance to rank by); without a fast id, `doc.scan` lists in id order.
 */
export function orderOf(state, schema) {
  if (state.sort) return { field: state.sort.replace(/^-/, ''), desc: state.sort.startsWith('-') };
  if (state.q.trim()) return { field: null };
  if (fastFields(schema).sorts.includes('id')) return { field: 'id', desc: false };
  // doc.scan cannot filter: a filtered list comes in the order the documents were stored.
  return filterFor(state, schema) ? { field: null, stored: true } : { field: 'id', desc: false, scan: true };
}

export function searchParams(db, state, schema, { highlight } = {}) {
  const order = orderOf(state, schema);
  const p = { db, query: { match: state.q }, limit: PAGE, offset: (state.page - 1) * PAGE };
  const filter = filterFor(state, schema);
  if (filter) p.filter = filter;
  if (order.field && !order.scan) p.sort = [{ field: order.field, order: order.desc ? 'desc' : 'asc' }];
  if (state.exact) p.typos = 0;
  const facets = fastFields(schema).facets.filter((f) => !state.filters[f]?.length);
  if (facets.length) p.facets = facets.map((field) => ({ field }));
  if (highlight?.length && state.q.trim()) p.highlight = { fields: highlight, pre: '<mark>', post: '</mark>' };
  return p;
}

/** What a hit is called: its title, or its id when it has none. */
export function hitTitle(hit) {
  const d = hit.doc || {};
  return typeof d.title === 'string' && d.title.trim() ? d.title : String(hit.id);
}

/** The query with the server's corrections in place of the words they replaced. */
export function corrected(q, corrections) {
  let out = q;
  for (const { from, to } of corrections || []) {
    const esc = String(from).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    out = out.replace(new RegExp(`(^|[^\\p{L}\\p{N}])${esc}(?![\\p{L}\\p{N}])`, 'iu'), (all, pre) => pre + to);
  }
  return out;
}
