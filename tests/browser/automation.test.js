// The automation screen against the real program: a folder of generated tones
// added through the file browser, durations filled in by the program's
// background worker, reordering by drag and by keyboard, selection, playing
// the selected row, pre-listen of a row, named playlists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station, waitFor } from './support/station.js';
import { tempDir } from './support/procs.js';
import { toneFile } from './support/audio.js';
import { openInBrowser, assertCalmWhenMissing } from './support/ui.js';
import { screenshot } from './support/browser.js';

const TONES = [['a-440.mp3', 440], ['b-660.mp3', 660], ['c-880.mp3', 880]];

const order = async (st) => (await st.apiJson('/api/playlist')).items.map((i) => i.title);

test('playlist built through the file browser, reordered, pre-listened and saved by name', async (t) => {
  const st = await new Station({ icecast: false }).start();
  const music = tempDir('ridizidaze-music-');
  t.after(async () => {
    await st.stop();
    fs.rmSync(music, { recursive: true, force: true });
  });
  const { page } = st;
  if (!st.has('playlist', 'fs', 'library')) {
    t.diagnostic(`this build has no ${[...st.missing].join(', ')} routes: only the notices are checked`);
    await st.view('automation');
    await assertCalmWhenMissing(st, ['playlist', 'fs', 'library'].filter((g) => !st.has(g)), ['#plNotice']);
    assert.equal(await page.isVisible('#addBrowser .fb-msg'), true);
    st.assertClean();
    return;
  }
  const tones = path.join(music, 'tones');
  fs.mkdirSync(tones);
  for (const [name, hz] of TONES) toneFile(tones, name, hz, 20);
  // The music folder is one of the library's shortcuts.
  assert.equal((await st.program.api('POST', '/api/library/folder', { path: music })).status, 200);

  await st.view('automation');
  await openInBrowser(page, '#addBrowser', music, 'tones');
  await page.check('#addBrowser .fb-list li.all input');
  await page.click('#btnAddSelected');
  await page.waitForSelector('#addOut[data-kind=ok]');
  await page.waitForFunction(() => document.querySelectorAll('#plBody tr').length === 3);
  const titles = await page.$$eval('#plBody tr td:nth-child(2)', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual([...titles].sort(), ['a-440', 'b-660', 'c-880']);
  // The durations come from the program's worker; meanwhile they read "medindo…".
  await page.waitForFunction(() => [...document.querySelectorAll('#plBody td.c-dur')].every((td) => /^\d+:\d\d$/.test(td.textContent)), null, { timeout: 60000 });
  assert.deepEqual(await page.$$eval('#plBody td.c-dur', (tds) => tds.map((td) => td.textContent)), ['0:20', '0:20', '0:20']);
  assert.match(await page.textContent('#plSummary'), /^3 faixas · 1:00$/);

  // Drag the last row above the first.
  const before = await order(st);
  await page.dragAndDrop('#plBody tr:nth-child(3)', '#plBody tr:nth-child(1)', { targetPosition: { x: 20, y: 3 } });
  assert.ok(await waitFor(async () => (await order(st)).join() === [before[2], before[0], before[1]].join(), 10000), 'dragged to the top');
  await page.waitForFunction((t0) => document.querySelector('#plBody tr td:nth-child(2)').textContent === t0, before[2]);

  // Select the second row by clicking, then move it down with the keyboard.
  await page.click('#plBody tr:nth-child(2)');
  assert.equal(await page.getAttribute('#plBody tr:nth-child(2)', 'aria-selected'), 'true');
  await page.keyboard.press('Alt+ArrowDown');
  assert.ok(await waitFor(async () => (await order(st)).join() === [before[2], before[1], before[0]].join(), 10000), 'moved down');
  await page.waitForFunction(() => document.querySelector('#plBody tr:nth-child(3)').getAttribute('aria-selected') === 'true');

  // "Tocar agora" makes the selected row the playlist's current item, marked as such.
  await page.click('#btnPlPlay');
  assert.ok(await waitFor(async () => (await st.apiJson('/api/playlist')).index === 2, 10000), 'the selected row is current');
  await page.waitForFunction(() => document.querySelector('#plBody tr:nth-child(3)').getAttribute('aria-current') === 'true');
  assert.equal(await page.$$eval('#plBody tr[aria-current=true]', (rows) => rows.length), 1);

  // Pre-listen to the selected row 5 s before its end, and stop, from this screen.
  if (st.has('cue', 'player')) {
    await page.fill('#view-automation .cue-fromend', '5');
    await page.click('#btnPlCue');
    await page.waitForFunction(() => /faixa da playlist/.test(document.querySelector('#view-automation .cue-state').textContent));
    const cue = (await st.apiJson('/api/player/status')).cue;
    assert.equal(cue.kind, 'playlist');
    assert.equal(cue.start, 15);
    await page.click('#view-automation .cue-stop');
    await page.waitForFunction(() => document.querySelector('#view-automation .cue-stop').disabled);
    assert.equal((await st.apiJson('/api/player/status')).cue.active, false);
    await page.fill('#view-automation .cue-fromend', '0');
  }

  // Named playlists: save the list as "Manhã".
  await page.fill('#plName', 'Manhã');
  await page.click('#btnPlSaveAs');
  await page.waitForFunction(() => [...document.querySelectorAll('#plNamed option')].some((o) => o.value === 'Manhã'));
  await screenshot(page, 'automation-pt-BR-playlist');

  st.assertClean();
});

test('a broken file reads as unplayable, with its reason, and stays out of the total', async (t) => {
  const st = await new Station({ icecast: false }).start();
  const music = tempDir('ridizidaze-music-');
  t.after(async () => {
    await st.stop();
    fs.rmSync(music, { recursive: true, force: true });
  });
  if (!st.has('playlist')) {
    t.diagnostic('this build has no playlist routes');
    return;
  }
  const { page } = st;
  toneFile(music, '1 tom.mp3', 440, 5);
  fs.writeFileSync(path.join(music, '2 vazio.mp3'), '');
  assert.equal((await st.program.api('POST', '/api/playlist/add', { folder: music })).status, 200);
  await st.view('automation');
  await page.waitForSelector('#plBody tr[data-state=unplayable]', { timeout: 60000 });
  await page.waitForSelector('#plBody tr[data-state=measured]', { timeout: 60000 });
  const rows = await page.$$eval('#plBody tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[3].textContent, tr.cells[3].title]));
  assert.deepEqual(rows, [['1 tom', '0:05', ''], ['2 vazio', 'não toca', 'arquivo vazio']]);
  await page.waitForFunction(() => /^2 faixas · 0:05 · 1 com problema$/.test(document.querySelector('#plSummary').textContent));
  st.assertClean();
});
