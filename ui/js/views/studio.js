// The studio column: the cart wall, the effect pads, pre-listen (cue) with its
// start offset, and the automatic jingle settings (in forms.js).
import { get, post, ApiError, isMissing, connection } from '../api.js';
import { $, $$, h, setText, busy, say } from '../dom.js';
import { t, onLanguage, docError } from '../i18n.js';
import { fmtDuration, baseTitle } from '../format.js';
import { store, on, set } from '../store.js';
import { pickFile } from '../dialogs.js';

const CART_SLOTS = Array.from({ length: 12 }, (_, i) => ({ id: String(i + 1), key: 'F' + (i + 1) }));
const FX_SLOTS = Array.from({ length: 8 }, (_, i) => ({ id: String(i + 1), key: String(i + 1) }));

let playerPoller = null;
const flash = new Map(); // 'kind:id' -> time until which the pad shows as just played

// Finds a slot's value whatever the letter case of its id (the program matches
// ids that way too).
function slotValue(doc, id) {
  if (!doc) return undefined;
  const key = Object.keys(doc).find((k) => k.toLowerCase() === id.toLowerCase());
  return key === undefined ? undefined : doc[key];
}

export async function refreshCart() {
  if (isMissing('cartwall')) return;
  try {
    set('cartwall', await get('/api/cartwall'));
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'missing') set('cartwall', null);
  }
}

// The jingles' lengths, as far as the program has measured them: asking has it
// measure the others, so it is asked again a few times while some are missing.
let cartLengths = {};
let lengthsTimer = null;

async function refreshLengths(triesLeft = 10) {
  clearTimeout(lengthsTimer);
  const doc = store.cartwall;
  if (!doc) return;
  try {
    cartLengths = await get('/api/cartwall/lengths');
  } catch {
    return; // an older program: the pads go without lengths
  }
  renderCart();
  const unknown = CART_SLOTS.some(({ id }) => slotValue(store.cartwall, id) && !(slotValue(cartLengths, id) > 0));
  if (unknown && triesLeft > 1) lengthsTimer = setTimeout(() => refreshLengths(triesLeft - 1), 3000);
}

export async function refreshEffects() {
  if (isMissing('effects')) return;
  try {
    set('effects', await get('/api/effects'));
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'missing') set('effects', null);
  }
}

export function refreshAll() {
  refreshCart();
  refreshEffects();
}

// ---- cue -----------------------------------------------------------------------------------

// Pre-listens to a file, a playlist row ({index}), a cart slot ({jingle}) or an
// effect slot ({effect}), from the start offset set in the cue panel.
export async function cueRequest(what) {
  const out = cueOut();
  const start = Math.max(0, Math.floor(Number($('#cueStart').value) || 0));
  const fromEnd = Math.max(0, Math.floor(Number($('#cueFromEnd').value) || 0));
  const body = { ...what, start, fromEnd };
  if (what.index !== undefined) {
    const it = store.playlist && store.playlist.items[what.index];
    if (it && it.duration > 0.2) body.duration = Math.floor(it.duration);
  }
  try {
    const r = await post('/api/cue/play', body);
    if (r.ok) say(out, t('cue.playing', { title: r.title }), 'ok');
    else say(out, docError(r) || t('common.refused'), 'error');
  } catch (e) {
    say(out, e.kind === 'missing' ? t('cue.unavailable') : e.message, 'error');
  }
  playerPoller.kick();
}

// The cue controls exist on the studio and the automation screens: the answer
// goes to the one on screen, and both show the same state.
function cueOut() {
  return store.view === 'automation' ? $('#view-automation .cue-out') : $('#cueOut');
}

function renderCue() {
  const p = store.player;
  const cue = p && p.cue;
  let text = t('cue.idle');
  let active = false;
  if (!p) text = isMissing('player') ? t('cue.unavailable') : t('cue.idle');
  else if (cue && cue.active) {
    const kind = t('cue.kind.' + (['file', 'playlist', 'jingle', 'effect'].includes(cue.kind) ? cue.kind : 'file'));
    text = t('cue.active', { title: cue.title, kind, start: fmtDuration(cue.start) });
    active = true;
  }
  for (const el of $$('.cue-state')) setText(el, text);
  for (const b of $$('.cue-stop')) b.disabled = !active;
}

// ---- pads ----------------------------------------------------------------------------------

function pad({ id, key, path, playing, kind, length = 0 }) {
  const empty = !path;
  const title = empty ? t('pad.empty') : baseTitle(path);
  const played = !playing && (flash.get(`${kind}:${id}`) || 0) > Date.now();
  const state = playing ? t('pad.onAir') : played ? t('pad.played') : empty ? '' : ' ';
  const label = empty ? t('pad.emptyLabel', { key, id }) : t('pad.playLabel', { key, title });
  return h('div', { class: 'pad' + (empty ? ' empty' : '') + (playing || played ? ' playing' : ''), 'data-slot': id, 'data-kind': kind },
    h('button', { type: 'button', class: 'pad-play', 'aria-label': label, 'aria-keyshortcuts': key, onclick: () => (empty ? setSlot(kind, id) : playSlot(kind, id)) },
      h('span', { class: 'key' }, `${key} · ${t('pad.slot')} ${id}`, length > 0 ? h('span', { class: 'pad-len mono' }, ` · ${fmtDuration(Math.round(length))}`) : null),
      h('span', { class: 'pad-title', title: path || '' }, title),
      h('span', { class: 'pad-state' }, state)),
    h('div', { class: 'pad-tools' },
      empty ? null : h('button', { type: 'button', 'aria-label': t('pad.cueLabel', { title }), title: t('pad.cueLabel', { title }), onclick: () => cueRequest(kind === 'cart' ? { jingle: id } : { effect: id }) }, '♪'),
      h('button', { type: 'button', 'aria-label': t('pad.setLabel', { id }), title: t('pad.setLabel', { id }), onclick: () => setSlot(kind, id) }, t('pad.set'))));
}

function renderCart() {
  const grid = $('#cartGrid');
  const doc = store.cartwall;
  const missing = !doc && isMissing('cartwall');
  $('#cartNotice').hidden = !missing;
  setText($('#cartNotice'), missing ? t('cart.unavailable') : '');
  const p = store.player;
  const overlay = p && p.jingle && p.now ? p.now.path : '';
  grid.replaceChildren(...CART_SLOTS.map(({ id, key }) => {
    const path = slotValue(doc, id) || '';
    const length = path ? Number(slotValue(cartLengths, id)) || 0 : 0;
    return pad({ id, key, path, playing: !!path && !!overlay && overlay === path, kind: 'cart', length });
  }));
  for (const b of grid.querySelectorAll('button')) b.disabled = !doc;
}

function renderFx() {
  const grid = $('#fxGrid');
  const doc = store.effects;
  const missing = !doc && isMissing('effects');
  $('#fxNotice').hidden = !missing;
  setText($('#fxNotice'), missing ? t('fx.unavailable') : '');
  grid.replaceChildren(...FX_SLOTS.map(({ id, key }) => {
    const paths = slotValue(doc, id) || [];
    return pad({ id, key, path: paths[0] || '', playing: false, kind: 'fx' });
  }));
  for (const b of grid.querySelectorAll('button')) b.disabled = !doc;
}

async function playSlot(kind, id) {
  const out = kind === 'cart' ? $('#cartOut') : $('#fxOut');
  const url = kind === 'cart' ? '/api/cartwall/play' : '/api/effects/play';
  const button = document.querySelector(`.pad[data-kind="${kind}"][data-slot="${id}"] .pad-play`);
  try {
    const r = await busy(button, () => post(url, { id }));
    if (r.ok) {
      say(out, t('pad.playing', { title: baseTitle(r.path) }), 'ok');
      // Shown as just played for a moment (a cart jingle shows as playing
      // for as long as the program reports it as the now-playing entry).
      const render = kind === 'cart' ? renderCart : renderFx;
      flash.set(`${kind}:${id}`, Date.now() + 3000);
      render();
      setTimeout(render, 3100);
    } else say(out, docError(r) || t('common.refused'), 'error');
  } catch (e) {
    say(out, e.message, 'error');
  }
  playerPoller.kick();
}

async function setSlot(kind, id) {
  const out = kind === 'cart' ? $('#cartOut') : $('#fxOut');
  const path = await pickFile(t(kind === 'cart' ? 'pick.cartTitle' : 'pick.fxTitle', { id }), { allowClear: true });
  if (path === null) return;
  try {
    let r;
    if (kind === 'cart') r = await post('/api/cartwall/set', { id, path });
    else {
      // A pad plays one file: the new one replaces what the slot held.
      r = await post('/api/effects/set', { id, clear: true });
      if (r.ok && path) r = await post('/api/effects/set', { id, path });
    }
    if (r.ok) {
      set(kind === 'cart' ? 'cartwall' : 'effects', r.items || {});
      say(out, path ? t('pad.setDone', { id, title: baseTitle(path) }) : t('pad.cleared', { id }), 'ok');
    } else say(out, docError(r) || t('common.refused'), 'error');
  } catch (e) {
    say(out, e.message, 'error');
  }
}

// F1–F12 play the cart wall, 1–8 the effect pads, on every screen, unless a
// field has the focus.
function onKey(e) {
  if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
  const tag = (e.target && e.target.tagName) || '';
  if (['INPUT', 'SELECT', 'TEXTAREA'].includes(tag) || (e.target && e.target.isContentEditable)) return;
  if (document.querySelector('dialog[open]')) return;
  const f = /^F(\d{1,2})$/.exec(e.key);
  if (f) {
    const slot = CART_SLOTS[Number(f[1]) - 1];
    if (slot && store.cartwall && slotValue(store.cartwall, slot.id)) {
      e.preventDefault();
      playSlot('cart', slot.id);
    }
    return;
  }
  if (/^[1-8]$/.test(e.key)) {
    const slot = FX_SLOTS[Number(e.key) - 1];
    if (store.effects && (slotValue(store.effects, slot.id) || []).length) {
      e.preventDefault();
      playSlot('fx', slot.id);
    }
  }
}

export function init(ctx) {
  playerPoller = ctx.playerPoller;
  for (const b of $$('.cue-stop')) {
    b.addEventListener('click', async (e) => {
      try {
        await busy(e.currentTarget, () => post('/api/cue/stop'));
        say(cueOut(), t('cue.stopped'), 'ok');
      } catch (err) {
        say(cueOut(), err.kind === 'missing' ? t('cue.unavailable') : err.message, 'error');
      }
      playerPoller.kick();
    });
  }
  // The offsets are one setting shown in two places.
  for (const cls of ['.cue-start', '.cue-fromend']) {
    for (const input of $$(cls)) {
      input.addEventListener('input', () => {
        for (const other of $$(cls)) if (other !== input) other.value = input.value;
      });
    }
  }
  $('#btnCueFile').addEventListener('click', async () => {
    const path = await pickFile(t('pick.cueTitle'));
    if (path) cueRequest({ path });
  });
  document.addEventListener('keydown', onKey);
  on('cartwall', renderCart);
  let lastCart = '';
  on('cartwall', (doc) => {
    // A slot changed: its length is asked for.
    const now = JSON.stringify(doc || {});
    if (doc && now !== lastCart) refreshLengths();
    lastCart = now;
  });
  on('effects', renderFx);
  let lastOverlay = '';
  on('player', (p) => {
    renderCue();
    const overlay = p && p.jingle && p.now ? p.now.path : '';
    if (overlay !== lastOverlay) {
      lastOverlay = overlay;
      renderCart();
    }
  });
  on('view', (v) => {
    if (v === 'studio' && connection.up) refreshAll();
  });
  onLanguage(() => {
    renderCart();
    renderFx();
    renderCue();
  });
  refreshAll();
  renderCue();
}
