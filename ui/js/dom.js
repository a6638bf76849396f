// Small DOM helpers shared by the screens.

// h('button', {class: 'x', onclick: fn, 'aria-label': '...'}, child, ...)
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

// Runs an action behind a button: the button is disabled while the request
// runs, and the answer (or the error, in the server's words) goes to `out`.
export async function busy(button, action) {
  if (button) button.disabled = true;
  if (button) button.setAttribute('aria-busy', 'true');
  try {
    return await action();
  } finally {
    if (button) {
      button.disabled = false;
      button.removeAttribute('aria-busy');
    }
  }
}

// Shows a message next to an action: kind 'ok', 'error' or 'info'.
export function say(out, text, kind = 'info') {
  if (!out) return;
  out.textContent = text || '';
  out.dataset.kind = kind;
  out.hidden = !text;
}
