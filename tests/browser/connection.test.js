// A program that stops answering: the page says so ("sem conexão"), asks again
// calmly (no storm of requests), and comes back by itself when the program is
// there again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Station } from './support/station.js';
import { Program } from './support/program.js';
import { screenshot } from './support/browser.js';
import { sleep } from './support/procs.js';

test('no connection shown while the program is away; the page recovers by itself', async (t) => {
  const st = await new Station({ icecast: false, pulse: false }).start();
  t.after(() => st.stop());
  const { page } = st;
  const { port, dataDir } = st.program;
  assert.equal(await page.isHidden('#connBanner'), true);

  // While the program answers, the page polls calmly: the status about once a
  // second, the player about twice.
  const from = Date.now();
  await sleep(6000);
  const count = (route) => st.browser.requests.filter((r) => r.at >= from && new URL(r.url).pathname === route).length;
  assert.ok(count('/api/status') >= 3 && count('/api/status') <= 9, `${count('/api/status')} status requests in 6 s`);
  assert.ok(count('/api/player/status') <= 14, `${count('/api/player/status')} player requests in 6 s`);

  // The program quits (as on a crash or an update) and the port goes quiet.
  assert.equal(await st.program.stop(), 0);
  const downAt = Date.now();
  await page.waitForSelector('#connBanner:not([hidden])', { timeout: 15000 });
  assert.match(await page.textContent('#connBanner'), /sem conexão com o Ruvia Davov/);
  assert.equal(await page.getAttribute('#badge', 'data-state'), 'offline');
  assert.equal(await page.isDisabled('#btnStart'), true);
  await screenshot(page, 'onair-pt-BR-offline');

  // While it is away the page backs off: over 12 s, a handful of attempts.
  await sleep(12000);
  const away = st.browser.requests.filter((r) => r.at >= downAt && r.url.includes('/api/'));
  assert.ok(away.length <= 15, `${away.length} requests in ${Math.round((Date.now() - downAt) / 1000)} s while the program was away`);

  // The same station comes back on the same port.
  const upAt = Date.now();
  st.program = await new Program({ dataDir, port }).start();
  await page.waitForSelector('#connBanner', { state: 'hidden', timeout: 20000 });
  assert.equal(await page.getAttribute('#badge', 'data-state'), 'idle');
  assert.equal(await st.badge(), 'FORA DO AR');
  assert.ok(Date.now() - upAt < 20000);

  // A hidden page (minimised, another tab) asks much less often.
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await sleep(1500);
  const hiddenFrom = Date.now();
  await sleep(8000);
  const hiddenCount = st.browser.requests.filter((r) => r.at >= hiddenFrom && new URL(r.url).pathname === '/api/status').length;
  assert.ok(hiddenCount <= 3, `${hiddenCount} status requests in 8 s while hidden`);

  // Only the requests made while the program was away failed.
  st.assertClean((p) => p.kind === 'requestfailed' || /ERR_CONNECTION_REFUSED/.test(p.text));
});
