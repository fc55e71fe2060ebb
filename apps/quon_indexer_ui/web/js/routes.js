// Every address of the page is built and read here, so the two cannot drift apart:
//   #/                 the overview
//   #/new              a new database
//   #/db/NAME[/TAB]    a database; TAB is relevance, import or settings, none is the search
// Any of them may carry a view's own state after the path, as in #/db/NAME?q=...&page=2.
// Pure functions of strings: no DOM, no `location`, so they can be checked without a browser.

/** The address of each view; `query` ({key: value or values}, undefined ones left out) follows the path. */
export const route = {
  overview: (query) => build([], query),
  create: (query) => build(['new'], query),
  db: (name, tab = 'search', query) => build(tab === 'search' ? ['db', name] : ['db', name, tab], query),
};

function build(parts, query) {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(query || {})) {
    for (const v of Array.isArray(value) ? value : [value]) if (v !== undefined && v !== null) q.append(key, String(v));
  }
  const qs = q.toString();
  return '#/' + parts.map(encodeURIComponent).join('/') + (qs ? '?' + qs : '');
}

/**
 * What an address shows: { view: 'overview' | 'create' | 'db' | 'missing', name?, tab?, query }, where
 * `query` is the URLSearchParams after the path. Empty segments are skipped and segments past the
 * ones a view needs ignored, as an address typed by hand often has them.
 */
export function parse(hash) {
  const raw = String(hash || '').replace(/^#\/?/, '');
  const mark = raw.indexOf('?');
  const query = new URLSearchParams(mark < 0 ? '' : raw.slice(mark + 1));
  let parts;
  try {
    parts = (mark < 0 ? raw : raw.slice(0, mark)).split('/').filter(Boolean).map(decodeURIComponent);
  } catch {
    return { view: 'missing', query };  // a stray "%" that decodes to nothing
  }
  if (parts.length === 0) return { view: 'overview', query };
  if (parts[0] === 'new') return { view: 'create', query };
  if (parts[0] === 'db' && parts[1]) return { view: 'db', name: parts[1], tab: parts[2] || 'search', query };
  return { view: 'missing', query };
}
