// The keys that work on every screen (unless a field has the focus or a
// dialog is open): on air and off air (each asks first), next, play/pause,
// and "?" for the list of keys. The cart wall (F1–F12) and the effect pads
// (1–8) are the studio's own (views/studio.js).
import { $ } from './dom.js';
import { t } from './i18n.js';
import { confirmAction } from './dialogs.js';

// [key as KeyboardEvent.key, text key of what it does]
export const HOTKEYS = [
  ['L', 'keys.start'],
  ['X', 'keys.stop'],
  ['N', 'keys.next'],
  ['P', 'keys.playPause'],
  ['F1–F12', 'keys.cart'],
  ['1–8', 'keys.fx'],
  ['?', 'keys.help'],
];

function typing(e) {
  const el = e.target;
  const tag = (el && el.tagName) || '';
  return ['INPUT', 'SELECT', 'TEXTAREA'].includes(tag) || (el && el.isContentEditable);
}

function press(sel) {
  const b = $(sel);
  if (b && !b.disabled) b.click();
}

function showHelp() {
  const list = $('#helpKeys');
  list.replaceChildren();
  for (const [key, what] of HOTKEYS) {
    const dt = document.createElement('dt');
    const kbd = document.createElement('kbd');
    kbd.textContent = key;
    dt.append(kbd);
    const dd = document.createElement('dd');
    dd.textContent = t(what);
    list.append(dt, dd);
  }
  $('#helpDialog').showModal();
}

export function initHotkeys({ startStream, stopStream }) {
  document.addEventListener('keydown', async (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey || typing(e) || document.querySelector('dialog[open]')) return;
    if (e.key === '?') {
      e.preventDefault();
      showHelp();
      return;
    }
    if (e.shiftKey) return;
    const key = e.key.toUpperCase();
    if (key === 'L') {
      e.preventDefault();
      if (!$('#btnStart').disabled && (await confirmAction(t('keys.startConfirm'), t('top.start')))) startStream();
    } else if (key === 'X') {
      e.preventDefault();
      if (!$('#btnStop').disabled) stopStream();
    } else if (key === 'N') {
      e.preventDefault();
      press('#btnNext');
    } else if (key === 'P') {
      e.preventDefault();
      press('#btnPlayPause');
    }
  });
  $('#btnHelp').addEventListener('click', showHelp);
}
