// The page: top bar with the station's state, the screens, and the polling of
// the program's status documents.
import { get, post, connection, Poller, isMissing, ApiError } from './api.js';
import { $, $$, setText, busy, say } from './dom.js';
import { t, msg, setLanguage, applyStatic, onLanguage, docError } from './i18n.js';
import { fmtBytes, fmtNum, fmtClock } from './format.js';
import { store, on, set } from './store.js';
import { confirmAction } from './dialogs.js';
import { initHotkeys } from './hotkeys.js';
import * as onair from './views/onair.js';
import * as automation from './views/automation.js';
import * as studio from './views/studio.js';
import * as forms from './views/forms.js';
import * as log from './views/log.js';
import * as history from './views/history.js';

const VIEWS = ['onair', 'automation', 'studio', 'server', 'audio', 'options', 'log', 'history'];

// ---- polling ------------------------------------------------------------------

const statusPoller = new Poller(async () => {
  try {
    set('status', await get('/api/status'));
    return true;
  } catch (e) {
    return !(e instanceof ApiError && e.kind === 'network');
  }
}, { intervalMs: 1000, hiddenMs: 5000 });

// The player is polled only while the program answers and has the route.
const playerPoller = new Poller(async () => {
  if (!connection.up || isMissing('player')) return true;
  try {
    set('player', await get('/api/player/status'));
  } catch (e) {
    if (e.kind === 'missing') set('player', null);
    return e.kind !== 'network';
  }
  return true;
}, { intervalMs: 500, hiddenMs: 5000 });

// Listener figures come from the streaming server; asked for calmly, and only
// while the station is on air.
const listenerPoller = new Poller(async () => {
  const s = store.status;
  if (!connection.up || !s || !(s.live || s.connecting)) return true;
  try {
    set('listeners', await get('/api/listeners', { timeoutMs: 12000 }));
  } catch (e) {
    set('listeners', null);
  }
  return true;
}, { intervalMs: 15000, hiddenMs: 30000 });

// The options now and then: a language chosen in another copy of the page
// (or the desktop window) is taken over here.
const settingsPoller = new Poller(async () => {
  if (!connection.up) return true;
  try {
    const s = await get('/api/settings');
    set('settings', s);
    setLanguage(s.language);
  } catch {
    /* the status poller reports the connection */
  }
  return true;
}, { intervalMs: 5000, hiddenMs: 30000 });

// ---- the top bar ------------------------------------------------------------------

function stateOf(s) {
  if (!connection.up) return 'offline';
  if (!s) return 'idle';
  if (s.live) return 'live';
  if (s.connecting) return 'connecting';
  return ['live', 'connecting', 'error', 'stopping', 'idle'].includes(s.statusText) ? s.statusText : 'idle';
}

function renderTop() {
  const s = store.status;
  const state = stateOf(s);
  const badge = $('#badge');
  badge.dataset.state = state;
  setText($('#badgeText'), t('state.' + state));
  setText($('#uptime'), s && s.live ? s.uptime : '00:00:00');
  setText($('#bytes'), fmtBytes(s ? s.bytes : 0));
  setText($('#serverUrl'), s && s.serverUrl ? `${s.serverType} · ${s.serverUrl}` : t('top.noServer'));
  const cfg = store.config;
  setText($('#stationName'), (cfg && cfg.stationName) || 'Ruvia Davov');
  const wants = !!(s && (s.userWantLive || s.live || s.connecting));
  $('#btnStart').disabled = !connection.up || wants || startRunning;
  $('#btnStop').disabled = !connection.up || !wants;
  const err = s && state === 'error' && s.lastError;
  $('#errorBanner').hidden = !err;
  if (err) setText($('#errorText'), msg(s.lastError, s.lastErrorCode, s.lastErrorArg));
  const l = store.listeners;
  // Icecast's figures carry no peak (0): never show a peak below the count.
  setText($('#listeners'), l && l.ok ? t('top.listenersValue', { now: fmtNum(l.current), peak: fmtNum(Math.max(l.peak, l.current)) }) : '—');
}

let startRunning = false;

async function startStream() {
  const out = $('#startOut');
  startRunning = true;
  try {
    await busy($('#btnStart'), async () => {
      say(out, t('top.starting'), 'info');
      const r = await post('/api/start', undefined, { timeoutMs: 60000 });
      if (r.ok) say(out, '', 'ok');
      else say(out, docError(r) || t('top.startFailed'), 'error');
    });
  } catch (e) {
    say(out, e.message, 'error');
  } finally {
    startRunning = false;
  }
  statusPoller.kick();
  listenerPoller.kick();
}

async function stopStream() {
  if (!(await confirmAction(t('top.stopConfirm'), t('top.stop')))) return;
  const out = $('#startOut');
  try {
    await busy($('#btnStop'), () => post('/api/stop'));
    say(out, '', 'ok');
    set('listeners', null);
  } catch (e) {
    say(out, e.message, 'error');
  }
  statusPoller.kick();
}

// ---- screens ------------------------------------------------------------------------

function showView() {
  let name = (location.hash || '#onair').slice(1);
  if (!VIEWS.includes(name)) name = 'onair';
  for (const v of VIEWS) $('#view-' + v).hidden = v !== name;
  for (const a of $$('.tabs a')) {
    if (a.dataset.view === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  set('view', name);
}

// ---- start ----------------------------------------------------------------------------

async function loadSettings() {
  try {
    const s = await get('/api/settings');
    set('settings', s);
    setLanguage(s.language);
  } catch {
    /* keeps the default language until the program answers */
  }
}

async function loadConfig() {
  try {
    set('config', await get('/api/config'));
  } catch {
    /* retried when the connection comes back */
  }
}

function renderWallClock() {
  setText($('#wallClock'), fmtClock(new Date()));
}

function init() {
  setLanguage(localStorage.getItem('ridizidaze.language') || 'pt-BR');
  applyStatic();
  $('#btnStart').addEventListener('click', startStream);
  $('#btnStop').addEventListener('click', stopStream);
  initHotkeys({ startStream, stopStream });
  window.addEventListener('hashchange', showView);
  on('status', renderTop);
  let wasLive = false;
  on('status', (s) => {
    // Listener figures as soon as the station is on air, then calmly.
    const live = !!(s && s.live);
    if (live && !wasLive) listenerPoller.kick();
    wasLive = live;
  });
  on('config', renderTop);
  on('listeners', renderTop);
  onLanguage(renderTop);
  onLanguage(renderWallClock);
  renderWallClock();
  setInterval(renderWallClock, 1000);
  connection.onChange((up, was) => {
    $('#connBanner').hidden = up;
    renderTop();
    if (up && was === false) {
      // Back after a break: everything may have changed meanwhile.
      loadSettings();
      loadConfig();
      playerPoller.kick();
      automation.refreshAll();
      studio.refreshAll();
    }
  });
  onair.init({ playerPoller });
  automation.init({ playerPoller });
  studio.init({ playerPoller });
  forms.init({ statusPoller, loadConfig });
  log.init();
  history.init();
  showView();
  loadSettings();
  loadConfig();
  statusPoller.start();
  playerPoller.start();
  listenerPoller.start();
  settingsPoller.start();
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) {
      statusPoller.kick();
      playerPoller.kick();
    }
  });
}

init();
