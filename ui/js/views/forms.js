// The settings screens: server, audio, automatic jingles (profile document) and
// the program's options (settings document).
import { get, post } from '../api.js';
import { $, $$, h, setText, busy, say } from '../dom.js';
import { t, setLanguage, onLanguage, docError, detailText } from '../i18n.js';
import { fmtNum } from '../format.js';
import { store, on, set } from '../store.js';

const BITRATES = [32, 48, 64, 96, 112, 128, 160, 192, 256, 320];
const SAMPLE_RATES = [22050, 32000, 44100, 48000];

let ctx = null;
const dirty = new Set();

function field(form, name) {
  return form.elements.namedItem(name);
}

function fill(form, doc, names) {
  if (!doc || dirty.has(form.id)) return;
  for (const name of names) {
    const el = field(form, name);
    if (!el || !(name in doc)) continue;
    const v = doc[name];
    if (el instanceof RadioNodeList) el.value = String(v);
    else if (el.type === 'checkbox') el.checked = !!v;
    else if (el.tagName === 'SELECT') {
      ensureOption(el, String(v));
      el.value = String(v);
    } else el.value = String(v);
  }
}

function ensureOption(select, value) {
  if (value === '' || [...select.options].some((o) => o.value === value)) return;
  select.append(h('option', { value }, value));
}

function values(form, kinds) {
  const out = {};
  for (const [name, type] of Object.entries(kinds)) {
    const el = field(form, name);
    if (!el) continue;
    if (type === 'bool') out[name] = !!el.checked;
    else if (type === 'int') out[name] = Math.trunc(Number(el.value) || 0);
    else out[name] = String(el.value);
  }
  return out;
}

function track(form) {
  form.addEventListener('input', () => dirty.add(form.id));
  form.addEventListener('change', () => dirty.add(form.id));
}

async function reloadConfig() {
  await ctx.loadConfig();
}

// ---- server ------------------------------------------------------------------------------

const SERVER_FIELDS = {
  serverType: 'str', host: 'str', port: 'int', mount: 'str', streamId: 'int', username: 'str',
  stationName: 'str', description: 'str', genre: 'str', website: 'str', isPublic: 'bool', reconnect: 'bool',
  titleUtf8: 'bool', tls: 'bool', tlsFingerprint: 'str',
};

function serverBody() {
  const form = $('#serverForm');
  const body = values(form, SERVER_FIELDS);
  const pw = field(form, 'password').value;
  // The stored password never comes back from the program: an empty field
  // keeps it, a new one replaces it.
  if (pw) body.password = pw;
  if (field(form, 'clearPassword').checked) body.clearPassword = true;
  return body;
}

function renderServer() {
  const form = $('#serverForm');
  const cfg = store.config;
  // The server's options are in the profile document only once they are set.
  fill(form, cfg && { titleUtf8: false, tls: false, tlsFingerprint: '', ...cfg }, Object.keys(SERVER_FIELDS));
  const type = field(form, 'serverType').value;
  const shown = { icecast: type.startsWith('Icecast'), sc1: type === 'Shoutcast1', sc2: type === 'Shoutcast2' };
  for (const el of $$('[data-show]', form)) el.hidden = !shown[el.dataset.show];
  setText($('#pwState'), cfg ? (cfg.passwordSet ? t('srv.passwordSet') : t('srv.passwordUnset')) : '');
  field(form, 'password').placeholder = cfg && cfg.passwordSet ? t('srv.passwordSetShort') : '';
}

async function serverAction(button, path, body, { timeoutMs, waitText } = {}) {
  const out = $('#serverForm .out');
  try {
    if (waitText) say(out, waitText, 'info');
    const r = await busy(button, () => post(path, body, { timeoutMs }));
    const text = r.detail || docError(r) || r.url || '';
    say(out, text || (r.ok ? t('common.done') : t('common.refused')), r.ok ? 'ok' : 'error');
    return r;
  } catch (e) {
    say(out, e.message, 'error');
    return null;
  }
}

function initServer() {
  const form = $('#serverForm');
  track(form);
  field(form, 'serverType').addEventListener('change', renderServer);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const out = $('#serverForm .out');
    const button = form.querySelector('[type=submit]');
    try {
      const r = await busy(button, () => post('/api/config', serverBody()));
      if (r.ok === false) return say(out, docError(r) || t('common.refused'), 'error');
      dirty.delete(form.id);
      field(form, 'password').value = '';
      field(form, 'clearPassword').checked = false;
      say(out, t('common.saved'), 'ok');
      await reloadConfig();
    } catch (err) {
      say(out, err.message, 'error');
    }
  });
  $('#btnTest').addEventListener('click', (e) => serverAction(e.currentTarget, '/api/test', serverBody(), { timeoutMs: 30000, waitText: t('srv.testing') }));
  $('#btnKick').addEventListener('click', (e) => serverAction(e.currentTarget, '/api/kick', {}, { timeoutMs: 30000 }));
  $('#btnWait').addEventListener('click', async (e) => {
    const r = await serverAction(e.currentTarget, '/api/wait-connect', serverBody(), { timeoutMs: 90000, waitText: t('srv.waiting') });
    if (r) {
      dirty.delete(form.id);
      field(form, 'password').value = '';
      await reloadConfig();
    }
    ctx.statusPoller.kick();
  });
  $('#btnOpenServer').addEventListener('click', async (e) => {
    const r = await serverAction(e.currentTarget, '/api/open-url', {});
    if (r && r.ok) say($('#serverForm .out'), t('srv.opened', { url: r.url }), 'ok');
  });
}

// ---- audio -------------------------------------------------------------------------------

const AUDIO_FIELDS = { device: 'str', cueOutput: 'str', codec: 'str', bitrate: 'int', sampleRate: 'int', channels: 'int', fadeSec: 'int', ffmpegPath: 'str' };

function renderAudio() {
  const form = $('#audioForm');
  const cfg = store.config;
  if (cfg && !dirty.has(form.id)) {
    const src = String(cfg.audioSource || 'device').toLowerCase();
    field(form, 'audioSource').value = cfg.testTone ? 'test' : src;
  }
  fill(form, cfg, Object.keys(AUDIO_FIELDS));
  field(form, 'device').disabled = field(form, 'audioSource').value !== 'device';
}

let devicesLoaded = false;

async function loadDevices(button) {
  const form = $('#audioForm');
  const sel = field(form, 'device');
  const out = $('#audioForm .out');
  try {
    const r = await busy(button, () => get('/api/devices', { timeoutMs: 30000 }));
    const keep = sel.value || (store.config && store.config.device) || '';
    const all = Array.isArray(r.devices) ? r.devices : [];
    // The program answers "(nenhum dispositivo ...)" or "(erro ao listar ...)"
    // as the only entry when it finds none: a message, not a device.
    const names = all.filter((n) => !/^\(.*\)$/.test(n));
    const notes = all.filter((n) => /^\(.*\)$/.test(n));
    sel.replaceChildren(...names.map((n) => h('option', { value: n }, n)));
    ensureOption(sel, keep);
    sel.value = keep;
    // Pre-listening's output: the studio's own (empty) or one of the outputs.
    const cue = field(form, 'cueOutput');
    const keepCue = cue.value || (store.config && store.config.cueOutput) || '';
    const outputs = Array.isArray(r.outputs) ? r.outputs : [];
    cue.replaceChildren(h('option', { value: '', 'data-i18n': 'aud.cueSame' }, t('aud.cueSame')), ...outputs.map((n) => h('option', { value: n }, n)));
    ensureOption(cue, keepCue);
    cue.value = keepCue;
    devicesLoaded = true;
    if (notes.length) say(out, notes.join('\n'), 'info');
    else if (button) say(out, t('aud.devicesFound', { n: fmtNum(names.length) }), 'info');
  } catch (e) {
    say(out, e.message, 'error');
  }
}

function initAudio() {
  const form = $('#audioForm');
  track(form);
  const br = field(form, 'bitrate');
  br.replaceChildren(...BITRATES.map((b) => h('option', { value: String(b) }, String(b))));
  const sr = field(form, 'sampleRate');
  sr.replaceChildren(...SAMPLE_RATES.map((r) => h('option', { value: String(r) }, String(r))));
  for (const r of $$('input[name=audioSource]', form)) r.addEventListener('change', renderAudio);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const out = $('#audioForm .out');
    const body = values(form, AUDIO_FIELDS);
    body.audioSource = field(form, 'audioSource').value || 'device';
    // The test tone is a source of its own: both keys always agree.
    body.testTone = body.audioSource === 'test';
    try {
      const r = await busy(form.querySelector('[type=submit]'), () => post('/api/config', body));
      if (r.ok === false) return say(out, docError(r) || t('common.refused'), 'error');
      dirty.delete(form.id);
      say(out, t('common.saved'), 'ok');
      await reloadConfig();
    } catch (err) {
      say(out, err.message, 'error');
    }
  });
  $('#btnDevices').addEventListener('click', (e) => loadDevices(e.currentTarget));
  $('#btnSound').addEventListener('click', async (e) => {
    const out = $('#audioForm .out');
    try {
      await busy(e.currentTarget, () => post('/api/open-sound'));
      say(out, t('aud.soundOpened'), 'ok');
    } catch (err) {
      say(out, err.message, 'error');
    }
  });
  on('view', (v) => {
    if (v === 'audio' && !devicesLoaded) loadDevices(null);
  });
}

// ---- jingles -----------------------------------------------------------------------------

const JINGLE_FIELDS = { jingleIntervalMin: 'int', jingleEveryTracks: 'int', jingleAutoSlots: 'str' };

function initJingles() {
  const form = $('#jingleForm');
  track(form);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const out = form.querySelector('.out');
    try {
      const r = await busy(form.querySelector('[type=submit]'), () => post('/api/config', values(form, JINGLE_FIELDS)));
      if (r.ok === false) return say(out, docError(r) || t('common.refused'), 'error');
      dirty.delete(form.id);
      say(out, t('common.saved'), 'ok');
      await reloadConfig();
    } catch (err) {
      say(out, err.message, 'error');
    }
  });
}

// ---- options -----------------------------------------------------------------------------

const OPTION_FIELDS = { language: 'str', startWithWindows: 'bool', startMinimized: 'bool', minimizeToTray: 'bool', autoStartStream: 'bool' };

function initOptions() {
  const form = $('#optionsForm');
  form.addEventListener('submit', (e) => e.preventDefault());
  // Every change is saved at once; the language changes the page at once.
  form.addEventListener('change', async () => {
    const out = form.querySelector('.out');
    const body = values(form, OPTION_FIELDS);
    form.setAttribute('aria-busy', 'true');
    try {
      const doc = await post('/api/settings', body);
      set('settings', doc);
      setLanguage(doc.language);
      say(out, t('opt.saved'), 'ok');
    } catch (err) {
      say(out, err.message, 'error');
    } finally {
      form.removeAttribute('aria-busy');
    }
  });
  on('settings', (s) => fill(form, s, Object.keys(OPTION_FIELDS)));
}

export function init(c) {
  ctx = c;
  initServer();
  initAudio();
  initJingles();
  initOptions();
  on('config', () => {
    renderServer();
    renderAudio();
    fill($('#jingleForm'), store.config, Object.keys(JINGLE_FIELDS));
  });
  onLanguage(renderServer);
}
