// The confirmation dialog and the file picker dialog (a file browser in a modal).
import { $ } from './dom.js';
import { t } from './i18n.js';
import { FileBrowser } from './filebrowser.js';

export function confirmAction(text, okLabel) {
  const dlg = $('#confirmDialog');
  $('#confirmText').textContent = text;
  $('#confirmOk').textContent = okLabel || t('common.confirm');
  return new Promise((resolve) => {
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
    dlg.returnValue = '';
    dlg.showModal();
    $('#confirmOk').focus();
  });
}

let picker = null;

// Lets the operator pick one audio file. Resolves to the path, to '' when the
// slot is to be emptied (allowClear), or to null when cancelled.
export function pickFile(title, { allowClear = false } = {}) {
  const dlg = $('#pickDialog');
  $('#pickTitle').textContent = title;
  $('#pickClear').hidden = !allowClear;
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      if (dlg.open) dlg.close();
      resolve(v);
    };
    if (!picker) picker = new FileBrowser($('#pickBrowser'), { multi: false });
    picker.onPick = (path) => finish(path);
    $('#pickClear').onclick = () => finish('');
    $('#pickCancel').onclick = () => finish(null);
    dlg.addEventListener('close', () => finish(null), { once: true });
    dlg.showModal();
    picker.open();
  });
}
