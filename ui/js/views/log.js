// The UI log: its tail on the on-air screen and the whole of what the status
// document carries on the log screen; error lines are marked.
import { $, h } from '../dom.js';
import { store, on } from '../store.js';

const ERROR_WORDS = /\b(erro|error|falhou|falha|failed|invalid|invalida|recusad)/i;

let last = '';

function fill(list, lines) {
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.replaceChildren(...lines.map((l) => h('li', { class: ERROR_WORDS.test(l) ? 'err' : '' }, l)));
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function render() {
  const s = store.status;
  const lines = (s && s.logTail) || [];
  const key = lines.join('\n');
  if (key === last) return;
  last = key;
  fill($('#logTail'), lines.slice(-14));
  fill($('#logFull'), lines);
}

export function init() {
  on('status', render);
}
