// Steps in the UI shared by the tests.
import assert from 'node:assert/strict';
import { sleep } from './procs.js';

// Opens folder `name` of library shortcut `shortcut` (a folder path) in the file
// browser inside `root` (a CSS selector).
export async function openInBrowser(page, root, shortcut, name) {
  await page.click(`${root} .fb-side button.fb-link[title="${shortcut}"]`);
  await page.waitForFunction(([r, s]) => {
    const cur = document.querySelector(`${r} .fb-crumbs [aria-current]`);
    return cur && s.endsWith('/' + cur.textContent);
  }, [root, shortcut]);
  if (!name) return;
  await page.click(`${root} .fb-list li.dir button:text-is("${name}")`);
  await page.waitForFunction(([r, n]) => {
    const cur = document.querySelector(`${r} .fb-crumbs [aria-current]`);
    return cur && cur.textContent === n;
  }, [root, name]);
}

// Fills in and saves the server screen for a private icecast2.
export async function saveServer(st, mount) {
  const { page, icecast } = st;
  await st.view('server');
  await page.selectOption('#serverForm [name=serverType]', 'Icecast2');
  await page.fill('#serverForm [name=host]', '127.0.0.1');
  await page.fill('#serverForm [name=port]', String(icecast.port));
  await page.fill('#serverForm [name=mount]', mount);
  await page.fill('#serverForm [name=password]', icecast.password);
  await page.click('#serverForm [type=submit]');
  await page.waitForSelector('#serverForm .out[data-kind=ok]');
}

export async function chooseSource(st, source) {
  const { page } = st;
  await st.view('audio');
  await page.check(`#audioForm [name=audioSource][value=${source}]`);
  await page.click('#audioForm [type=submit]');
  await page.waitForSelector('#audioForm .out[data-kind=ok]');
}

// A screen whose routes this build lacks: it says so, and asks for them again
// only now and then (at most `most` requests per group over `ms`).
export async function assertCalmWhenMissing(st, groups, noticeSelectors, ms = 6000, most = 3) {
  const { page } = st;
  for (const sel of noticeSelectors) await page.waitForSelector(`${sel}:not([hidden])`);
  const from = Date.now();
  await sleep(ms);
  for (const g of groups) {
    const n = st.browser.requests.filter((r) => r.at >= from && new URL(r.url).pathname.startsWith(`/api/${g}`)).length;
    assert.ok(n <= most, `${n} requests to the missing /api/${g} routes in ${ms} ms`);
  }
}
