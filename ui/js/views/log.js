// The operator's log: its tail on the on-air screen and the whole of what the
// status document carries on the log screen, each line in the chosen language
// (by its message code), faults marked; a filter and a download.
import { $, h } from '../dom.js';
import { store, on } from '../store.js';
import { msg, onLanguage } from '../i18n.js';

// For lines without their event beside them (an older program).
const ERROR_WORDS = /\b(erro|error|falhou|falha|failed|invalid|invalida|recusad)/i;
const STAMP = /^(\[\d\d:\d\d:\d\d\]\s+)(.*)$/s;

let last = '';

// The lines of the status document as shown: [{text, error}].
function entries() {
  const s = store.status;
  const lines = (s && s.logTail) || [];
  const events = (s && Array.isArray(s.logEvents) && s.logEvents.length === lines.length && s.logEvents) || null;
  return lines.map((line, i) => {
    const ev = events ? events[i] : null;
    const m = STAMP.exec(line);
    const stamp = m ? m[1] : '';
    const body = m ? m[2] : line;
    const arg = ev && ev.argCode ? msg(ev.arg, ev.argCode, ev.argArg) : ev && ev.arg;
    return { text: stamp + msg(body, ev && ev.code, arg), raw: line, error: ev ? !!ev.error : ERROR_WORDS.test(line) };
  });
}

function fill(list, items) {
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.replaceChildren(...items.map((e) => h('li', { class: e.error ? 'err' : '' }, e.text)));
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function filtered(items) {
  const word = $('#logFilter').value.trim().toLowerCase();
  const errorsOnly = $('#logErrorsOnly').checked;
  return items.filter((e) => (!errorsOnly || e.error) && (!word || e.text.toLowerCase().includes(word) || e.raw.toLowerCase().includes(word)));
}

function render(force = false) {
  const items = entries();
  const key = items.map((e) => e.text).join('\n') + $('#logFilter').value + $('#logErrorsOnly').checked;
  if (key === last && force !== true) return;
  last = key;
  fill($('#logTail'), items.slice(-14));
  const shown = filtered(items);
  fill($('#logFull'), shown);
  $('#logNone').hidden = shown.length > 0 || items.length === 0;
}

// The log as the program wrote it, one line each, for a support request.
function download() {
  const text = ((store.status && store.status.logTail) || []).join('\n') + '\n';
  const a = h('a', { href: URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' })), download: 'ridizidaze-log.txt' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

export function init() {
  on('status', () => render());
  onLanguage(() => render(true));
  $('#logFilter').addEventListener('input', () => render());
  $('#logErrorsOnly').addEventListener('change', () => render());
  $('#btnLogDownload').addEventListener('click', download);
}
