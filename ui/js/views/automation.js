// The playlist (with its totals, the current row, selection, reordering by drag
// or by buttons), named playlists, and adding music through the file browser or
// the desktop's own dialogs.
import { get, post, Poller, ApiError, isMissing, connection } from '../api.js';
import { $, $$, h, setText, busy, say } from '../dom.js';
import { t, lang, onLanguage, docError } from '../i18n.js';
import { fmtDuration, fmtNum } from '../format.js';
import { store, on, set } from '../store.js';
import { confirmAction } from '../dialogs.js';
import { FileBrowser, refreshLibrary, DRAG_TYPE } from '../filebrowser.js';
import { cueRequest } from './studio.js';

let selPath = null; // the selected row, by path, so that it survives reorders and polls
let lastCurrent = -2;
let browser = null;
let playlistPoller = null;
let playerPoller = null;
let moving = false;

export async function refreshPlaylist() {
  if (isMissing('playlist')) return;
  try {
    set('playlist', await get('/api/playlist'));
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'missing') set('playlist', null);
  }
}

async function refreshNamed() {
  if (isMissing('playlists')) return;
  try {
    set('playlists', await get('/api/playlists'));
  } catch {
    set('playlists', null);
  }
}

export function refreshAll() {
  refreshPlaylist();
  refreshNamed();
  refreshLibrary();
}

function items() {
  return (store.playlist && store.playlist.items) || [];
}

function selectedIndex() {
  return items().findIndex((it) => it.path === selPath);
}

function select(index, focus = false) {
  const it = items()[index];
  if (!it) return;
  selPath = it.path;
  renderRows();
  const row = rowOf(index);
  if (row) {
    row.scrollIntoView({ block: 'nearest' });
    if (focus) row.focus();
  }
}

function renderSummary() {
  const pl = store.playlist;
  if (!pl) {
    setText($('#plSummary'), '');
    return;
  }
  const bad = pl.unplayable || 0;
  const est = pl.durationKnown + bad < pl.count;
  const total = fmtDuration(est ? pl.totalDurationEst : pl.totalDuration);
  setText($('#plSummary'), t(pl.count === 1 ? 'pl.summary1' : 'pl.summary', { n: fmtNum(pl.count), total }) +
    (est && pl.count ? ' ' + t('pl.estimate') : '') + (bad ? ' · ' + t('pl.unplayableCount', { n: fmtNum(bad) }) : ''));
}

function cell(cls) {
  return h('td', { class: cls || '', role: 'gridcell' });
}

// The rows as shown: every item, or those the search finds, in the
// playlist's order or sorted by a column (a view only: the playlist's order
// is what plays).
const view = { sortKey: '', desc: false, words: '' };

function shownOrder(list) {
  const words = view.words.toLowerCase().split(/\s+/).filter(Boolean);
  let order = list.map((_, i) => i);
  if (words.length) {
    order = order.filter((i) => {
      const it = list[i];
      const hay = `${it.title || ''} ${it.artist || ''} ${it.path || ''}`.toLowerCase();
      return words.every((w) => hay.includes(w));
    });
  }
  if (view.sortKey) {
    const k = view.sortKey;
    const val = (it) => (k === 'duration' ? Number(it.duration) || 0 : String(it[k] || (k === 'title' ? it.path : '') || '').toLowerCase());
    const cmp = (a, b) => {
      const va = val(list[a]);
      const vb = val(list[b]);
      const c = typeof va === 'number' ? va - vb : va.localeCompare(vb, lang());
      return (view.desc ? -c : c) || a - b;
    };
    order.sort(cmp);
  }
  return order;
}

function rowOf(index) {
  return $('#plBody').querySelector(`tr[data-index="${index}"]`);
}

// Up and down in the order shown.
function neighbour(index, step) {
  const rows = [...$('#plBody').rows];
  const at = rows.findIndex((r) => Number(r.dataset.index) === index);
  const next = rows[Math.max(0, Math.min(rows.length - 1, at + step))];
  return next ? Number(next.dataset.index) : index;
}

function renderRows() {
  const body = $('#plBody');
  const list = items();
  const current = store.playlist ? store.playlist.index : -1;
  const sel = selectedIndex();
  const order = shownOrder(list);
  const reordered = !!(view.sortKey || view.words);
  $('#plEmpty').hidden = !!list.length || !store.playlist;
  $('#plNoMatch').hidden = !list.length || order.length > 0;
  while (body.rows.length > order.length) body.deleteRow(-1);
  order.forEach((i, at) => {
    const it = list[i];
    let row = body.rows[at];
    if (!row) {
      row = h('tr', {}, cell('c-pos'), cell(), cell(), cell('c-dur'));
      wireRow(row);
      body.append(row);
    }
    // Rows are dragged to reorder only in the playlist's own order.
    row.draggable = !reordered;
    row.dataset.index = String(i);
    const [pos, title, artist, dur] = row.cells;
    setText(pos, fmtNum(i + 1));
    setText(title, it.title || it.path);
    title.title = it.path;
    setText(artist, it.artist || '');
    const known = it.duration > 0.2;
    const bad = !known && it.state === 'unplayable';
    setText(dur, known ? fmtDuration(it.duration) : bad ? t('pl.unplayable') : t('pl.measuring'));
    dur.title = bad ? it.problem || '' : '';
    dur.classList.toggle('measuring', !known && !bad);
    row.classList.toggle('unplayable', bad);
    row.dataset.state = known ? 'measured' : bad ? 'unplayable' : 'pending';
    row.classList.toggle('current', i === current);
    if (i === current) row.setAttribute('aria-current', 'true');
    else row.removeAttribute('aria-current');
    row.setAttribute('aria-selected', i === sel ? 'true' : 'false');
    row.tabIndex = i === sel || (sel < 0 && at === 0) ? 0 : -1;
  });
  for (const th of $$('#plTable th[data-sort]')) {
    const k = th.dataset.sort;
    th.setAttribute('aria-sort', view.sortKey === k ? (view.desc ? 'descending' : 'ascending') : 'none');
  }
  if (current !== lastCurrent) {
    lastCurrent = current;
    const row = rowOf(current);
    if (row && store.view === 'automation') row.scrollIntoView({ block: 'nearest' });
  }
  const has = sel >= 0 && !moving;
  for (const id of ['#btnPlPlay', '#btnPlUp', '#btnPlDown', '#btnPlCue', '#btnPlRemove']) $(id).disabled = !has;
  $('#btnPlNext').disabled = !has || current < 0 || sel === current || sel === current + 1;
  $('#btnPlUp').disabled = !has || sel === 0;
  $('#btnPlDown').disabled = !has || sel === list.length - 1;
  $('#btnPlClear').disabled = !list.length;
}

function render() {
  const missing = !store.playlist && isMissing('playlist');
  const notice = $('#plNotice');
  notice.hidden = !missing;
  setText(notice, missing ? t('pl.unavailable') : '');
  renderSummary();
  renderRows();
}

// ---- row events: select, play, keyboard, drag -------------------------------------------

let dragFrom = -1;

function wireRow(row) {
  row.addEventListener('click', () => select(Number(row.dataset.index)));
  row.addEventListener('dblclick', () => playIndex(Number(row.dataset.index)));
  row.addEventListener('keydown', (e) => {
    const i = Number(row.dataset.index);
    if (e.key === 'ArrowDown' && e.altKey) moveBy(i, 1);
    else if (e.key === 'ArrowUp' && e.altKey) moveBy(i, -1);
    else if (e.key === 'ArrowDown') select(neighbour(i, 1), true);
    else if (e.key === 'ArrowUp') select(neighbour(i, -1), true);
    else if (e.key === 'Home') select(neighbour(i, -Infinity), true);
    else if (e.key === 'End') select(neighbour(i, Infinity), true);
    else if (e.key === 'Enter') playIndex(i);
    else if (e.key === 'Delete') removeIndex(i);
    else if (e.key === ' ') select(i, true);
    else return;
    e.preventDefault();
  });
  row.addEventListener('dragstart', (e) => {
    dragFrom = Number(row.dataset.index);
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', String(dragFrom));
  });
  row.addEventListener('dragover', (e) => {
    if (dragFrom < 0) return;
    e.preventDefault();
    const r = row.getBoundingClientRect();
    const after = e.clientY > r.top + r.height / 2;
    clearDropMarks();
    row.classList.add(after ? 'drop-after' : 'drop-before');
  });
  row.addEventListener('dragleave', () => row.classList.remove('drop-before', 'drop-after'));
  row.addEventListener('drop', (e) => {
    e.preventDefault();
    const after = row.classList.contains('drop-after');
    clearDropMarks();
    const from = dragFrom;
    dragFrom = -1;
    let to = Number(row.dataset.index) + (after ? 1 : 0);
    if (to > from) to -= 1;
    if (from >= 0 && to !== from) moveTo(from, to);
  });
  row.addEventListener('dragend', () => {
    dragFrom = -1;
    clearDropMarks();
  });
}

function clearDropMarks() {
  for (const r of $('#plBody').rows) r.classList.remove('drop-before', 'drop-after');
}

// ---- actions ---------------------------------------------------------------------------

async function plAction(button, path, body, after) {
  const out = $('#plOut');
  try {
    const r = await busy(button, () => post(path, body));
    if (r && r.ok === false) say(out, docError(r) || t('common.refused'), 'error');
    else say(out, '', 'ok');
    if (after) after(r);
    return r;
  } catch (e) {
    say(out, e.kind === 'missing' ? t('pl.unavailable') : e.message, 'error');
    return null;
  } finally {
    await refreshPlaylist();
    playerPoller.kick();
  }
}

function playIndex(i) {
  return plAction($('#btnPlPlay'), '/api/playlist/select', { index: i });
}

function removeIndex(i) {
  const it = items()[i];
  const next = items()[i + 1] || items()[i - 1];
  return plAction($('#btnPlRemove'), '/api/playlist/remove', { index: i }, () => {
    if (it && selPath === it.path) selPath = next ? next.path : null;
  });
}

async function moveBy(i, delta) {
  const target = i + delta;
  if (target < 0 || target >= items().length) return;
  await moveTo(i, target);
}

// Moves one item from `from` to `to`, one step at a time (the program moves an
// item by one place per request).
async function moveTo(from, to) {
  if (moving) return;
  moving = true;
  const it = items()[from];
  if (it) selPath = it.path;
  renderRows();
  const out = $('#plOut');
  try {
    const dir = to > from ? 'down' : 'up';
    for (let i = from; i !== to; i += to > from ? 1 : -1) await post('/api/playlist/move', { index: i, dir });
    say(out, '', 'ok');
  } catch (e) {
    say(out, e.message, 'error');
  } finally {
    moving = false;
    await refreshPlaylist();
    const row = rowOf(selectedIndex());
    if (row) row.focus();
  }
}

// Puts the selected item right after the one playing now.
function playNext() {
  const sel = selectedIndex();
  const current = store.playlist ? store.playlist.index : -1;
  if (sel < 0 || current < 0 || sel === current) return;
  moveTo(sel, sel > current ? current + 1 : current);
}

async function addPaths(button, paths) {
  const out = $('#addOut');
  if (!paths.length) {
    say(out, t('add.nothingSelected'), 'info');
    return;
  }
  try {
    const r = await busy(button, () => post('/api/playlist/add-many', { paths }, { timeoutMs: 60000 }));
    say(out, t('add.added', { n: fmtNum(r.added || 0) }), 'ok');
  } catch (e) {
    say(out, e.kind === 'missing' ? t('pl.unavailable') : e.message, 'error');
  }
  await refreshPlaylist();
  refreshLibrary();
}

async function addFolder(button, folder) {
  const out = $('#addOut');
  if (!folder) {
    say(out, t('add.chooseFolder'), 'info');
    return;
  }
  try {
    const r = await busy(button, () => post('/api/playlist/add', { folder, recursive: $('#addRecursive').checked }, { timeoutMs: 60000 }));
    if (r.ok === false) say(out, docError(r) || t('common.refused'), 'error');
    else say(out, t('add.added', { n: fmtNum(r.added || 0) }), 'ok');
  } catch (e) {
    say(out, e.kind === 'missing' ? t('pl.unavailable') : e.message, 'error');
  }
  await refreshPlaylist();
  refreshLibrary();
}

let lastActive = null;

function renderNamed() {
  const sel = $('#plNamed');
  const d = store.playlists;
  const names = d && Array.isArray(d.items) ? d.items.map((x) => x.name) : [];
  const active = d ? d.active : null;
  // The operator's choice stays selected, unless another playlist became active.
  const keep = active !== lastActive ? active : sel.value || active;
  lastActive = active;
  sel.replaceChildren(...names.map((n) => h('option', { value: n }, n === (d && d.active) ? t('pl.activeName', { name: n }) : n)));
  if (names.includes(keep)) sel.value = keep;
  const off = !d;
  for (const id of ['#plNamed', '#btnPlLoad', '#btnPlDelete', '#plName', '#btnPlSaveAs']) $(id).disabled = off;
}

async function loadNamed(button) {
  const name = $('#plNamed').value;
  if (!name) return;
  await plAction(button, '/api/playlists/load', { name }, (r) => {
    if (r && r.ok && r.playlist) set('playlist', r.playlist);
    if (r && r.ok) say($('#plOut'), t('pl.loaded', { name }), 'ok');
  });
  refreshNamed();
}

async function deleteNamed(button) {
  const name = $('#plNamed').value;
  if (!name || !(await confirmAction(t('pl.deleteConfirm', { name }), t('pl.delete')))) return;
  await plAction(button, '/api/playlists/delete', { name }, (r) => {
    if (r && r.ok) say($('#plOut'), t('pl.deleted', { name }), 'ok');
  });
  refreshNamed();
}

async function saveNamed(button) {
  const name = $('#plName').value.trim();
  if (!name) {
    say($('#plOut'), t('pl.nameNeeded'), 'info');
    $('#plName').focus();
    return;
  }
  await plAction(button, '/api/playlists/save', { name }, (r) => {
    if (r && r.ok) {
      say($('#plOut'), t('pl.saved', { name: r.active || name }), 'ok');
      $('#plName').value = '';
    }
  });
  refreshNamed();
}

export function init(ctx) {
  playerPoller = ctx.playerPoller;
  browser = new FileBrowser($('#addBrowser'), { multi: true, onCue: (path) => cueRequest({ path }) });
  $('#btnPlPlay').addEventListener('click', () => playIndex(selectedIndex()));
  $('#btnPlNext').addEventListener('click', playNext);
  $('#btnPlUp').addEventListener('click', () => moveBy(selectedIndex(), -1));
  $('#btnPlDown').addEventListener('click', () => moveBy(selectedIndex(), 1));
  $('#btnPlRemove').addEventListener('click', () => removeIndex(selectedIndex()));
  $('#btnPlCue').addEventListener('click', () => cueRequest({ index: selectedIndex() }));
  $('#btnPlClear').addEventListener('click', async (e) => {
    if (!(await confirmAction(t('pl.clearConfirm'), t('pl.clear')))) return;
    selPath = null;
    plAction(e.currentTarget, '/api/playlist/clear');
  });
  $('#btnPlLoad').addEventListener('click', (e) => loadNamed(e.currentTarget));
  $('#btnPlDelete').addEventListener('click', (e) => deleteNamed(e.currentTarget));
  $('#btnPlSaveAs').addEventListener('click', (e) => saveNamed(e.currentTarget));
  $('#plName').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') saveNamed($('#btnPlSaveAs'));
  });
  $('#btnAddSelected').addEventListener('click', (e) => addPaths(e.currentTarget, browser.selectedPaths()));
  $('#btnAddFolder').addEventListener('click', (e) => addFolder(e.currentTarget, browser.currentFolder()));
  $('#btnLibAdd').addEventListener('click', async (e) => {
    const out = $('#addOut');
    const path = browser.currentFolder();
    if (!path) return say(out, t('add.chooseFolder'), 'info');
    try {
      const r = await busy(e.currentTarget, () => post('/api/library/folder', { path }));
      if (r.ok === false) say(out, docError(r), 'error');
      else {
        set('library', r);
        say(out, t('add.inLibrary', { path }), 'ok');
      }
    } catch (err) {
      say(out, err.message, 'error');
    }
  });
  $('#btnPickFiles').addEventListener('click', async (e) => {
    const button = e.currentTarget;
    try {
      const r = await busy(button, () => post('/api/fs/pick-files', {}, { timeoutMs: 600000 }));
      if (r.ok && Array.isArray(r.paths)) await addPaths(button, r.paths);
      else if (!r.cancelled) say($('#addOut'), docError(r) || t('common.refused'), 'error');
      else say($('#addOut'), t('add.noDialog'), 'info');
    } catch (err) {
      say($('#addOut'), err.message, 'error');
    }
  });
  $('#btnPickFolder').addEventListener('click', async (e) => {
    const button = e.currentTarget;
    try {
      const r = await busy(button, () => post('/api/fs/pick-folder', {}, { timeoutMs: 600000 }));
      if (r.ok && r.path) await addFolder(button, r.path);
      else if (!r.cancelled) say($('#addOut'), docError(r) || t('common.refused'), 'error');
      else say($('#addOut'), t('add.noDialog'), 'info');
    } catch (err) {
      say($('#addOut'), err.message, 'error');
    }
  });

  on('playlist', render);
  on('playlists', renderNamed);
  let lastPlayerIndex = null;
  // Search and sorting of the rows shown.
  $('#plSearch').addEventListener('input', (e) => {
    view.words = e.target.value;
    renderRows();
  });
  for (const th of $$('#plTable th[data-sort]')) {
    th.querySelector('button').addEventListener('click', () => {
      const k = th.dataset.sort;
      if (view.sortKey !== k) {
        view.sortKey = k;
        view.desc = false;
      } else if (!view.desc) view.desc = true;
      else view.sortKey = ''; // third click: the playlist's own order again
      renderRows();
    });
  }
  // Files and folders dragged from the file browser are added at the end.
  const wrap = $('#plWrap');
  const carries = (e) => e.dataTransfer && [...e.dataTransfer.types].includes(DRAG_TYPE);
  wrap.addEventListener('dragover', (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    wrap.classList.add('drop-target');
  });
  wrap.addEventListener('dragleave', (e) => {
    if (!wrap.contains(e.relatedTarget)) wrap.classList.remove('drop-target');
  });
  wrap.addEventListener('drop', (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    wrap.classList.remove('drop-target');
    let paths = [];
    try {
      paths = JSON.parse(e.dataTransfer.getData(DRAG_TYPE));
    } catch {
      return;
    }
    if (Array.isArray(paths) && paths.length) addPaths(null, paths);
  });
  on('player', (p) => {
    // The player moved to another item: the playlist's current row follows.
    if (!p || p.index === lastPlayerIndex) return;
    lastPlayerIndex = p.index;
    if (store.playlist && p.index !== store.playlist.index) refreshPlaylist();
  });
  on('view', (v) => {
    if (v === 'automation') {
      browser.open();
      refreshAll();
      playlistPoller.kick();
    }
  });
  onLanguage(() => {
    render();
    renderNamed();
  });
  // Durations are filled in by the program's background worker: the list is
  // read again every few seconds while it is on screen.
  playlistPoller = new Poller(async () => {
    if (store.view !== 'automation' || !connection.up || isMissing('playlist')) return true;
    await refreshPlaylist();
    // Calmer once every length is known, and for very long lists.
    const pl = store.playlist;
    if (pl) playlistPoller.intervalMs = (pl.durationKnown + (pl.unplayable || 0) < pl.count ? 2500 : 10000) * (pl.count > 5000 ? 4 : 1);
    return true;
  }, { intervalMs: 2500, hiddenMs: 15000 });
  playlistPoller.start();
  refreshAll();
  render();
}
