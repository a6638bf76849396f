// Browses the studio PC's folders through the program (/api/fs/*): drives and
// the library's folders as shortcuts on the left, breadcrumbs and the folder's
// sub-folders and audio files on the right. In multi mode files are ticked for
// adding; in single mode a click picks one file.
import { get, post, ApiError, isMissing } from './api.js';
import { h, setText } from './dom.js';
import { t, onLanguage, docError } from './i18n.js';
import { fmtBytes } from './format.js';
import { store, on, set } from './store.js';

export class FileBrowser {
  constructor(root, { multi = true, onPick = null, onCue = null } = {}) {
    this.root = root;
    this.multi = multi;
    this.onPick = onPick;
    this.onCue = onCue;
    this.drives = null;
    this.doc = null; // the listing shown
    this.path = 'drives';
    this.selected = new Set();
    this.message = '';
    this.loaded = false;
    this.side = h('div', { class: 'fb-side' });
    this.crumbs = h('div', { class: 'fb-crumbs' });
    this.list = h('ul', { class: 'fb-list' });
    this.msg = h('p', { class: 'fb-msg', role: 'status' });
    this.main = h('div', { class: 'fb-main' }, this.crumbs, this.msg, this.list);
    root.append(this.side, this.main);
    on('library', () => this.renderSide());
    onLanguage(() => this.render());
  }

  // Shows the browser; the first time at the library's last folder.
  async open() {
    if (this.loaded) return;
    this.loaded = true;
    await Promise.all([this.loadDrives(), refreshLibrary()]);
    const start = (store.library && store.library.lastPath) || 'drives';
    await this.go(start);
  }

  async loadDrives() {
    if (isMissing('fs')) {
      this.unavailable = true;
      this.drives = [];
      return this.renderSide();
    }
    try {
      const d = await get('/api/fs/drives');
      this.drives = Array.isArray(d.items) ? d.items : [];
    } catch (e) {
      this.drives = [];
      if (e instanceof ApiError && e.kind === 'missing') this.unavailable = true;
    }
    this.renderSide();
  }

  async go(path) {
    this.selected.clear();
    if (isMissing('fs')) {
      this.unavailable = true;
      this.loaded = false;
      return this.render();
    }
    try {
      const d = await get('/api/fs/list?path=' + encodeURIComponent(path || 'drives'));
      this.unavailable = false;
      if (d.ok === false) {
        this.message = docError(d) || '';
        if (!this.doc) this.doc = { path: '', parent: '', items: [] };
      } else {
        this.doc = d;
        this.path = d.path || 'drives';
        this.message = '';
      }
    } catch (e) {
      if (e instanceof ApiError && e.kind === 'missing') this.unavailable = true;
      this.message = e.kind === 'missing' ? '' : e.message;
      if (!this.doc) this.doc = { path: '', parent: '', items: [] };
    }
    this.render();
  }

  selectedPaths() {
    return [...this.selected];
  }

  currentFolder() {
    return this.doc && this.doc.path ? this.doc.path : '';
  }

  render() {
    this.renderSide();
    this.renderCrumbs();
    this.renderList();
  }

  renderSide() {
    const side = this.side;
    side.replaceChildren();
    const drives = h('ul');
    for (const d of this.drives || []) {
      const target = d.path || d.name;
      drives.append(h('li', {}, h('button', { type: 'button', class: 'fb-link', title: target, onclick: () => this.go(target) }, d.name || d.path)));
    }
    side.append(h('h3', { text: t('fb.drives') }), drives);
    const lib = h('ul');
    const folders = (store.library && store.library.folders) || [];
    for (const f of folders) {
      lib.append(
        h('li', {},
          h('button', { type: 'button', class: 'fb-link', title: f.path, onclick: () => this.go(f.path) }, f.name || f.path),
          h('button', { type: 'button', class: 'fb-x', 'aria-label': t('fb.removeFolder', { name: f.name || f.path }), title: t('fb.removeFolder', { name: f.name || f.path }), onclick: () => removeLibraryFolder(f.path) }, '×')));
    }
    side.append(h('h3', { text: t('fb.library') }), lib);
    if (!folders.length) side.append(h('p', { class: 'fb-msg', text: t('fb.libraryEmpty') }));
  }

  renderCrumbs() {
    const c = this.crumbs;
    c.replaceChildren();
    c.append(h('button', { type: 'button', class: 'fb-link', onclick: () => this.go('drives') }, t('fb.drives')));
    const p = this.currentFolder();
    if (!p) return;
    const parts = p.split('/');
    let acc = '';
    parts.forEach((part, i) => {
      acc = i === 0 ? part : acc + '/' + part;
      if (!part) return;
      const target = acc.startsWith('/') || i === 0 ? acc : acc;
      c.append(h('span', { class: 'sep', 'aria-hidden': 'true' }, '›'));
      if (i === parts.length - 1) c.append(h('span', { class: 'fb-link', 'aria-current': 'location' }, part));
      else c.append(h('button', { type: 'button', class: 'fb-link', onclick: () => this.go(target) }, part));
    });
  }

  renderList() {
    const list = this.list;
    list.replaceChildren();
    if (this.unavailable) {
      setText(this.msg, t('fb.unavailable'));
      this.msg.hidden = false;
      return;
    }
    this.msg.hidden = !this.message;
    setText(this.msg, this.message);
    const items = (this.doc && this.doc.items) || [];
    const inDrives = !this.currentFolder();
    if (this.doc && this.doc.parent) {
      list.append(h('li', { class: 'dir' }, h('button', { type: 'button', class: 'fb-link', onclick: () => this.go(this.doc.parent) }, t('fb.up'))));
    }
    const files = items.filter((it) => it.kind === 'file');
    if (this.multi && files.length > 1) {
      const all = h('input', { type: 'checkbox', onchange: () => {
        for (const f of files) (all.checked ? this.selected.add(f.path) : this.selected.delete(f.path));
        this.renderList();
      } });
      all.checked = files.every((f) => this.selected.has(f.path));
      list.append(h('li', { class: 'file all' }, h('label', {}, all, h('span', { class: 'name' }, t('fb.selectAll', { n: files.length })))));
    }
    for (const it of items) {
      if (it.kind === 'dir' || it.kind === 'drive') {
        const li = h('li', { class: 'dir' }, h('button', { type: 'button', class: 'fb-link', title: it.path, onclick: () => this.go(it.path || it.name) }, it.name));
        if (this.multi && it.kind === 'dir') draggable(li, () => [it.path]);
        list.append(li);
      } else if (it.kind === 'file') {
        const li = h('li', { class: 'file' });
        if (this.multi) draggable(li, () => (this.selected.has(it.path) ? this.selectedPaths() : [it.path]));
        if (this.multi) {
          const box = h('input', { type: 'checkbox', onchange: () => (box.checked ? this.selected.add(it.path) : this.selected.delete(it.path)) });
          box.checked = this.selected.has(it.path);
          li.append(h('label', { title: it.path }, box, h('span', { class: 'name' }, it.name)));
        } else {
          li.append(h('button', { type: 'button', class: 'fb-link', title: it.path, onclick: () => this.onPick && this.onPick(it.path) }, '♪ ' + it.name));
        }
        li.append(h('span', { class: 'size' }, fmtBytes(it.size)));
        if (this.onCue) li.append(h('button', { type: 'button', class: 'fb-x', 'aria-label': t('fb.cue', { name: it.name }), title: t('fb.cue', { name: it.name }), onclick: () => this.onCue(it.path) }, '♪'));
        list.append(li);
      }
    }
    if (!items.length && !this.message) {
      list.append(h('li', { class: 'fb-msg' }, inDrives ? t('fb.noDrives') : t('fb.noAudio')));
    }
  }
}

// What a file or folder dragged out of a browser carries: a JSON array of
// paths (the ticked files when the dragged file is one of them).
export const DRAG_TYPE = 'application/x-ridizidaze-paths';

function draggable(li, paths) {
  li.draggable = true;
  li.addEventListener('dragstart', (e) => {
    e.dataTransfer.effectAllowed = 'copy';
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(paths()));
    e.dataTransfer.setData('text/plain', paths().join('\n'));
  });
}

export async function refreshLibrary() {
  if (isMissing('library')) return;
  try {
    set('library', await get('/api/library'));
  } catch {
    /* the screens show that the library is not there */
  }
}

async function removeLibraryFolder(path) {
  try {
    const d = await post('/api/library/folder/remove', { path });
    if (d && d.folders) set('library', d);
    else await refreshLibrary();
  } catch {
    /* shown by the next refresh */
  }
}
