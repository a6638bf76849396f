// Now playing: title, play clock with the countdown, the next entry, and the
// player's transport.
import { post, ApiError, isMissing } from '../api.js';
import { $, setText, busy, say } from '../dom.js';
import { t, lang, onLanguage, docError } from '../i18n.js';
import { fmtDuration, fmtRemaining, fmtNum, fmtClock } from '../format.js';
import { store, on } from '../store.js';

let poller = null;
let shownPlaying = false; // what the play/pause button offers: pause when true

function render() {
  const p = store.player;
  const cfg = store.config;
  const notice = $('#npNotice');
  const transport = ['#btnPrev', '#btnPlayPause', '#btnPlayerStop', '#btnNext', '#volume', '#btnShuffle', '#btnRepeat'];
  if (!p) {
    notice.hidden = false;
    setText(notice, isMissing('player') ? t('np.unavailable') : t('np.waiting'));
    for (const s of transport) $(s).disabled = true;
    setText($('#npTitle'), '—');
    setText($('#npArtist'), '');
    setText($('#npNext'), '—');
    $('#npNextTag').hidden = true;
    setText($('#npNextDur'), '');
    renderClock(0, 0, 0);
    renderModes(null);
    shownPlaying = false;
    return;
  }
  for (const s of transport) $(s).disabled = false;
  const src = cfg ? String(cfg.audioSource || '').toLowerCase() : '';
  const st = store.status;
  const offAir = !st || !(st.live || st.connecting);
  if (cfg && src !== 'player') {
    notice.hidden = false;
    setText(notice, t('np.sourceNotPlayer', { source: t('aud.src.' + (src || 'device')) }));
  } else if (cfg && st && st.statusText === 'error' && st.userWantLive) {
    // The player goes on in the studio while the broadcast is down.
    notice.hidden = false;
    setText(notice, t('np.broadcastDown'));
  } else if (cfg && offAir && p.state === 'playing') {
    notice.hidden = false;
    setText(notice, t('np.studioOnly'));
  } else notice.hidden = true;

  const now = p.now || {};
  setText($('#npTitle'), now.title || (p.index >= 0 ? '' : t('np.nothing')) || '—');
  setText($('#npArtist'), p.jingle ? t('np.jingle') : now.artist || '');
  const { duration, remaining } = playClock(p);
  // A broadcast in error with the player stopped, paused or stuck at the end of
  // its item: no frozen countdown, the state instead.
  const stalled = duration > 0.2 && remaining <= 0.05;
  const down = !!(st && st.statusText === 'error' && (p.state !== 'playing' || stalled));
  if (down) renderDown();
  else renderClock(p.position, duration, remaining, p.jingle);
  const nx = p.next || {};
  const hasNext = !!(nx.title || nx.path);
  setText($('#npNext'), hasNext ? nx.title || nx.path : t('np.noNext'));
  $('#npNextTag').hidden = !(hasNext && nx.jingle);
  setText($('#npNextTag'), t('np.jingleTag'));
  setText($('#npNextDur'), hasNext && nx.duration > 0.2 ? fmtDuration(nx.duration) : '');
  const playing = p.state === 'playing' && !down;
  shownPlaying = playing;
  setText($('#btnPlayPause'), playing ? t('np.pause') : t('np.play'));
  renderModes(p);
  renderTimes();
}

// The player's clock; a jingle's length comes from the program's measuring.
function playClock(p) {
  if (p.jingle && p.jingleDuration > 0.2) return { duration: p.jingleDuration, remaining: Math.max(0, p.jingleDuration - p.position) };
  return { duration: p.duration, remaining: p.remaining };
}

// Seconds left in the playlist from the player's position: the current item's
// remaining time and the lengths of the items after it (an item still being
// measured counts as the average of the others). Null when nothing plays.
export function playlistLeft(p, pl) {
  if (!p || !pl || !Array.isArray(pl.items) || p.index < 0 || p.index >= pl.items.length) return null;
  const known = pl.items.filter((it) => it.duration > 0.2);
  const avg = known.length ? known.reduce((a, it) => a + it.duration, 0) / known.length : 0;
  let sec = p.jingle ? 0 : Math.max(0, Number(p.remaining) || 0);
  let estimate = !p.jingle && !(p.duration > 0.2);
  for (let i = p.index + 1; i < pl.items.length; i++) {
    const d = pl.items[i].duration;
    if (d > 0.2) sec += d;
    else {
      sec += avg;
      estimate = true;
    }
  }
  return { sec, estimate };
}

// The end of the current item, what is left in the playlist, and when the
// next automatic jingle break comes.
function renderTimes() {
  const p = store.player;
  const playing = !!(p && p.state === 'playing');
  const clock = p ? playClock(p) : { duration: 0, remaining: 0 };
  const nowMs = Date.now();
  setText($('#npEndsAt'), playing && clock.duration > 0.2 ? fmtClock(new Date(nowMs + clock.remaining * 1000)) : '—');
  const left = playlistLeft(p, store.playlist);
  setText($('#plLeft'), left ? fmtDuration(left.sec) + (left.estimate ? ' ' + t('pl.estimate') : '') + (playing ? ' · ' + fmtClock(new Date(nowMs + left.sec * 1000)) : '') : '—');
  const b = p && p.jingleBreak;
  let text = '—';
  if (b && b.pending) text = t('time.breakQueued');
  else if (b && b.inSec >= 0 && b.tracks >= 0) text = t('time.breakEither', { time: fmtDuration(b.inSec), n: fmtNum(b.tracks) });
  else if (b && b.inSec >= 0) text = fmtDuration(b.inSec);
  else if (b && b.tracks >= 0) text = t('time.breakTracks', { n: fmtNum(b.tracks) });
  else if (b) text = t('time.breakOff');
  setText($('#jingleIn'), text);
}

function renderClock(position, duration, remaining, jingle = false) {
  const known = duration > 0.2;
  setText($('#npElapsed'), fmtDuration(position));
  const rem = $('#npRemaining');
  setText(rem, known ? fmtRemaining(remaining) : '--:--');
  rem.dataset.level = known && remaining <= 10 ? 'red' : known && remaining <= 20 ? 'amber' : '';
  const pct = known ? Math.min(100, Math.max(0, (position / duration) * 100)) : 0;
  $('#npBar').style.width = pct.toFixed(1) + '%';
  const bar = $('#npProgress');
  bar.setAttribute('aria-valuenow', String(Math.round(pct)));
  bar.setAttribute('aria-valuetext', known ? t('np.clockText', { elapsed: fmtDuration(position), total: fmtDuration(duration) }) : jingle ? t('np.jingle') : fmtDuration(position));
}

function renderDown() {
  setText($('#npElapsed'), '—');
  const rem = $('#npRemaining');
  setText(rem, '—');
  rem.dataset.level = '';
  $('#npBar').style.width = '0%';
  const bar = $('#npProgress');
  bar.setAttribute('aria-valuenow', '0');
  bar.setAttribute('aria-valuetext', t('state.error'));
}

function renderModes(p) {
  const vol = $('#volume');
  if (p && typeof p.volume === 'number' && document.activeElement !== vol && !volumeSending) {
    vol.value = String(p.volume);
    setText($('#volumeText'), fmtNum(p.volume));
  }
  const sh = $('#btnShuffle');
  sh.setAttribute('aria-pressed', p && p.shuffle ? 'true' : 'false');
  const mode = p ? p.repeatMode : 0;
  const rep = $('#btnRepeat');
  rep.setAttribute('aria-pressed', mode > 0 ? 'true' : 'false');
  setText(rep, t('np.repeat.' + (mode === 2 ? 'one' : mode === 1 ? 'all' : 'off')));
}

async function act(button, path, body) {
  const out = $('#transportOut');
  try {
    const r = await busy(button, () => post(path, body));
    if (r && r.ok === false) say(out, docError(r) || t('np.refused'), 'error');
    else say(out, '', 'ok');
    return r;
  } catch (e) {
    say(out, e instanceof ApiError && e.kind === 'missing' ? t('np.unavailable') : e.message, 'error');
    return null;
  } finally {
    poller.kick();
  }
}

let volumeSending = false;
let volumeTimer = null;

export function init({ playerPoller }) {
  poller = playerPoller;
  $('#btnPrev').addEventListener('click', (e) => act(e.currentTarget, '/api/player/prev'));
  $('#btnNext').addEventListener('click', (e) => act(e.currentTarget, '/api/player/next'));
  $('#btnPlayerStop').addEventListener('click', (e) => act(e.currentTarget, '/api/player/stop'));
  $('#btnPlayPause').addEventListener('click', (e) => {
    act(e.currentTarget, shownPlaying ? '/api/player/pause' : '/api/player/play');
  });
  $('#btnShuffle').addEventListener('click', (e) => act(e.currentTarget, '/api/player/shuffle'));
  $('#btnRepeat').addEventListener('click', (e) => act(e.currentTarget, '/api/player/repeat'));
  const vol = $('#volume');
  vol.addEventListener('input', () => {
    setText($('#volumeText'), fmtNum(Number(vol.value)));
    clearTimeout(volumeTimer);
    volumeTimer = setTimeout(async () => {
      volumeSending = true;
      await act(null, '/api/player/volume', { volume: Number(vol.value) });
      volumeSending = false;
    }, 150);
  });
  on('player', render);
  on('status', render);
  on('playlist', renderTimes);
  on('config', render);
  onLanguage(render);
  render();
}
