// What an empty database offers: the two ways to fill it.
import { h } from './dom.js';
import { route } from './routes.js';

/** The empty state of database `name`; `onAdd` opens the document editor. */
export function emptyDatabase(name, onAdd) {
  return h('div.empty',
    h('p', 'This database holds no documents yet.'),
    h('div.empty-actions',
      h('a.button', { href: route.db(name, 'import') }, 'Import a file'),
      h('button.secondary', { onclick: onAdd }, 'Add a document')));
}
