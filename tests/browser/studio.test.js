// The studio screen against the real program: a cart-wall slot and an effect
// pad set through the file picker and played (by click and by their keys), and
// pre-listen (cue) started with an offset and stopped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station, waitFor } from './support/station.js';
import { tempDir } from './support/procs.js';
import { toneFile } from './support/audio.js';
import { openInBrowser, assertCalmWhenMissing } from './support/ui.js';
import { screenshot } from './support/browser.js';

async function setPad(st, kind, slot, folder, name) {
  const { page } = st;
  await page.click(`.pad[data-kind=${kind}][data-slot="${slot}"] .pad-play`);
  await page.waitForSelector('#pickDialog[open]');
  await openInBrowser(page, '#pickBrowser', folder);
  await page.click(`#pickBrowser .fb-list li.file button:has-text("${name}")`);
  await page.waitForSelector('#pickDialog', { state: 'hidden' });
  await page.waitForFunction(([k, s, n]) => {
    const el = document.querySelector(`.pad[data-kind=${k}][data-slot="${s}"] .pad-title`);
    return el && el.textContent === n;
  }, [kind, slot, name.replace(/\.mp3$/, '')]);
}

test('cart wall, effect pads and pre-listen from the studio screen', async (t) => {
  const st = await new Station({ icecast: false }).start();
  const sounds = tempDir('ridizidaze-sounds-');
  t.after(async () => {
    await st.stop();
    fs.rmSync(sounds, { recursive: true, force: true });
  });
  const { page } = st;
  if (!st.has('cartwall', 'effects', 'cue', 'player')) {
    t.diagnostic(`this build has no ${[...st.missing].join(', ')} routes: only the notices are checked`);
    await st.view('studio');
    const notices = [];
    if (!st.has('cartwall')) notices.push('#cartNotice');
    if (!st.has('effects')) notices.push('#fxNotice');
    await assertCalmWhenMissing(st, ['cartwall', 'effects', 'player'].filter((g) => !st.has(g)), notices);
    // Pads of a missing feature cannot be pressed.
    if (!st.has('cartwall')) assert.equal(await page.isDisabled('.pad[data-kind=cart][data-slot="1"] .pad-play'), true);
    st.assertClean();
    return;
  }
  toneFile(sounds, 'vinheta.mp3', 550, 6);
  toneFile(sounds, 'aplauso.mp3', 770, 4);
  const jingle = path.join(sounds, 'vinheta.mp3');
  const effect = path.join(sounds, 'aplauso.mp3');

  if (st.has('fs', 'library')) {
    assert.equal((await st.program.api('POST', '/api/library/folder', { path: sounds })).status, 200);
    await st.view('studio');
    // An empty slot invites a file: pressing it opens the picker.
    await setPad(st, 'cart', '1', sounds, 'vinheta.mp3');
    await setPad(st, 'fx', '2', sounds, 'aplauso.mp3');
  } else {
    t.diagnostic('this build has no file-system routes: the slots are set through the API');
    await st.program.api('POST', '/api/cartwall/set', { id: '1', path: jingle });
    await st.program.api('POST', '/api/effects/set', { id: '2', path: effect });
    await st.view('studio');
    await page.waitForSelector('.pad[data-kind=cart][data-slot="1"]:not(.empty)');
    await page.waitForSelector('.pad[data-kind=fx][data-slot="2"]:not(.empty)');
  }
  assert.equal((await st.apiJson('/api/cartwall'))['1'], jingle);
  assert.deepEqual((await st.apiJson('/api/effects'))['2'], [effect]);
  // The jingle's pad shows its length once the program has measured it.
  await page.waitForFunction(() => document.querySelector('.pad[data-kind=cart][data-slot="1"] .key').textContent.endsWith(' · 0:06'));

  // F1 plays cart slot 1 (in the studio, the station is off air).
  await page.focus('#h-cart').catch(() => {});
  await page.keyboard.press('F1');
  await page.waitForSelector('#cartOut[data-kind=ok]');
  assert.match(await page.textContent('#cartOut'), /vinheta/);
  await page.waitForSelector('.pad[data-kind=cart][data-slot="1"].playing');
  assert.ok(await waitFor(async () => (await st.apiJson('/api/status')).logTail.some((l) => /Jingle local: vinheta/.test(l)), 10000));
  // Key 2 plays effect pad 2.
  await page.keyboard.press('2');
  await page.waitForSelector('#fxOut[data-kind=ok]');
  assert.ok(await waitFor(async () => (await st.apiJson('/api/status')).logTail.some((l) => /Efeito so no estudio: aplauso/.test(l)), 10000));
  await screenshot(page, 'studio-pt-BR-pads');

  // Pre-listen of the cart slot from 2 s in, then stop.
  await page.fill('#cueStart', '2');
  await page.click('.pad[data-kind=cart][data-slot="1"] .pad-tools button[aria-label^="Pré-escuta"]');
  await page.waitForSelector('#cueOut[data-kind=ok]');
  const cue = (await st.apiJson('/api/player/status')).cue;
  assert.equal(cue.active, true);
  assert.equal(cue.kind, 'jingle');
  assert.equal(cue.start, 2);
  await page.waitForFunction(() => /vinheta/.test(document.querySelector('#cueState').textContent));
  await page.click('#btnCueStop');
  await page.waitForSelector('#cueOut[data-kind=ok]');
  assert.equal((await st.apiJson('/api/player/status')).cue.active, false);
  await page.waitForFunction(() => document.querySelector('#btnCueStop').disabled);
  st.assertClean();
});
