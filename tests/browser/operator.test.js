// The operator's hands and eyes: the program's messages in the chosen language,
// the keys that work on every screen (going on air and off air ask first) and
// their help overlay, a log of the station's events without FFmpeg's details,
// music dragged from the file browser into the playlist, the playlist's search
// and sorting, and the clocks of the on-air screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station, waitFor } from './support/station.js';
import { tempDir } from './support/procs.js';
import { toneFile } from './support/audio.js';
import { openInBrowser, saveServer, chooseSource } from './support/ui.js';
import { REPO } from './support/program.js';
import { dictionaries } from '../../ui/js/i18n.js';

test('every message code of the program has its text in pt-BR, en and es', () => {
  const src = fs.readFileSync(path.join(REPO, 'src', 'base', 'umessages.cpp'), 'utf8');
  const codes = [...src.matchAll(/\{"([a-zA-Z.]+)", "/g)].map((m) => m[1]);
  assert.ok(codes.length > 50, `codes read from the catalogue: ${codes.length}`);
  assert.equal(new Set(codes).size, codes.length, 'a code is given twice');
  const dict = dictionaries();
  const missing = codes.filter((c) => !(('msg.' + c) in dict['pt-BR']));
  assert.deepEqual(missing, []);
  const unused = Object.keys(dict['pt-BR']).filter((k) => k.startsWith('msg.') && !codes.includes(k.slice(4)));
  assert.deepEqual(unused, [], 'texts for codes the program does not have');
});

async function chooseLanguage(st, lang) {
  await st.open('#options');
  await st.page.selectOption('#optionsForm [name=language]', lang);
  await st.page.waitForFunction((l) => document.documentElement.lang === l, lang);
  await st.view('onair');
}

// A key pressed where no field has the focus.
async function key(page, k) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(k);
}

async function confirmByKey(page, k, expectText) {
  await key(page, k);
  await page.waitForSelector('#confirmDialog[open]');
  assert.equal(await page.textContent('#confirmText'), expectText);
  await page.click('#confirmOk');
}

test('program messages in English and Spanish, keys for on air and off air, the help overlay, a log of events', async (t) => {
  const st = await new Station().start();
  t.after(() => st.stop());
  const { page } = st;

  // No server yet: going on air fails with the program's own message, shown
  // in the operator's language; the log says the same.
  const cases = [
    ['en', 'Go on air now?', "Enter the server's host.", "Status: ERROR — Enter the server's host."],
    ['es', '¿Salir al aire ahora?', 'Indique el host del servidor.', 'Estado: ERROR — Indique el host del servidor.'],
  ];
  for (const [lang, question, error, logLine] of cases) {
    await chooseLanguage(st, lang);
    await st.view('server');
    await page.fill('#serverForm [name=host]', '');
    await page.click('#serverForm [type=submit]');
    await page.waitForSelector('#serverForm .out[data-kind=ok]');
    await st.view('onair');
    // A failed start leaves the station wanted on air: off first.
    await st.program.api('POST', '/api/stop');
    await page.waitForFunction(() => !document.querySelector('#btnStart').disabled);
    await confirmByKey(page, 'l', question);
    await page.waitForFunction((e) => document.querySelector('#startOut').textContent === e, error);
    // The program's own text is unchanged in its document.
    assert.equal((await st.apiJson('/api/status')).lastError, 'Informe o host do servidor.');
    await st.view('log');
    await page.waitForFunction((l) => [...document.querySelectorAll('#logFull li.err')].some((li) => li.textContent.endsWith(l)), logLine);
    // The filter keeps the faults only, and a word.
    await page.check('#logErrorsOnly');
    assert.ok(await page.$$eval('#logFull li', (lis) => lis.length > 0 && lis.every((li) => li.classList.contains('err'))));
    await page.uncheck('#logErrorsOnly');
    await page.fill('#logFilter', 'zzz-nothing');
    await page.waitForSelector('#logNone:not([hidden])');
    await page.fill('#logFilter', '');
  }
  // The download holds the log as the program wrote it.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnLogDownload')]);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.match(text, /Status: ERRO — Informe o host do servidor\./);
  assert.equal(download.suggestedFilename(), 'ridizidaze-log.txt');

  // "?" lists the keys, on any screen.
  await st.view('studio');
  await key(page, '?');
  await page.waitForSelector('#helpDialog[open]');
  assert.equal(await page.$$eval('#helpKeys dt', (d) => d.length), 7);
  assert.match(await page.textContent('#helpKeys'), /Salir al aire/);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#helpDialog').open);

  // On air by key from the studio screen, after the confirmation; cancelling
  // first keeps the station off air.
  await saveServer(st, '/operator');
  await chooseSource(st, 'test');
  await st.program.api('POST', '/api/stop');
  await st.view('studio');
  await page.waitForFunction(() => !document.querySelector('#btnStart').disabled);
  await key(page, 'l');
  await page.waitForSelector('#confirmDialog[open]');
  await page.click('#confirmDialog button[value=cancel]');
  await page.waitForTimeout(1000);
  assert.equal(await page.getAttribute('#badge', 'data-state'), 'idle');
  await confirmByKey(page, 'l', '¿Salir al aire ahora?');
  await st.waitState('live', 45000);
  await page.waitForFunction(() => [...document.querySelectorAll('#logTail li')].some((li) => /Estado: AL AIRE/.test(li.textContent)), null, { timeout: 30000 });
  // FFmpeg's banner and stream details stay out of the operator's log.
  const tail = (await st.apiJson('/api/status')).logTail.join('\n');
  assert.doesNotMatch(tail, /ffmpeg version|Input #0|Output #0|Stream mapping|libavutil|configuration:/);
  await confirmByKey(page, 'x', '¿Detener la transmisión? Los oyentes dejarán de oír la emisora.');
  await st.waitState('idle', 20000);
  st.assertClean((p) => p.kind === 'http' && p.status >= 400 && /\/api\/start$/.test(p.url || ''));
});

test('music dragged from the file browser, search and sorting of the playlist, the clocks, effect keys on any screen, the pre-listen output', async (t) => {
  const music = tempDir('ridizidaze-music-');
  const st = await new Station({ icecast: false }).start();
  t.after(async () => {
    await st.stop();
    fs.rmSync(music, { recursive: true, force: true });
  });
  const { page } = st;
  const tones = path.join(music, 'tones');
  fs.mkdirSync(tones);
  for (const [name, hz, sec] of [['a-440.mp3', 440, 20], ['b-660.mp3', 660, 10], ['c-880.mp3', 880, 30]]) toneFile(tones, name, hz, sec);
  assert.equal((await st.program.api('POST', '/api/library/folder', { path: music })).status, 200);
  const titles = () => page.$$eval('#plBody tr td:nth-child(2)', (tds) => tds.map((td) => td.textContent));

  // One file, then its whole folder, dragged into the playlist.
  await st.view('automation');
  await openInBrowser(page, '#addBrowser', music, 'tones');
  await page.dragAndDrop('#addBrowser .fb-list li.file:has-text("b-660")', '#plWrap');
  await page.waitForFunction(() => document.querySelectorAll('#plBody tr').length === 1);
  await openInBrowser(page, '#addBrowser', music);
  await page.dragAndDrop('#addBrowser .fb-list li.dir:has-text("tones")', '#plWrap');
  await page.waitForFunction(() => document.querySelectorAll('#plBody tr').length === 3);
  await page.waitForFunction(() => [...document.querySelectorAll('#plBody td.c-dur')].every((td) => /^\d+:\d\d$/.test(td.textContent)), null, { timeout: 60000 });
  assert.equal((await titles())[0], 'b-660');

  // Search, then sorting by duration and title (a view: the playlist keeps its order).
  await page.fill('#plSearch', '880');
  await page.waitForFunction(() => document.querySelectorAll('#plBody tr').length === 1);
  assert.deepEqual(await titles(), ['c-880']);
  await page.fill('#plSearch', '');
  const order = (await st.apiJson('/api/playlist')).items.map((i) => i.title);
  const sortBy = (k) => page.click(`#plTable th[data-sort=${k}] button`);
  await sortBy('duration');
  assert.deepEqual(await titles(), ['b-660', 'a-440', 'c-880']);
  await sortBy('duration');
  assert.deepEqual(await titles(), ['c-880', 'a-440', 'b-660']);
  assert.equal(await page.getAttribute('#plTable th[data-sort=duration]', 'aria-sort'), 'descending');
  await sortBy('title');
  assert.deepEqual(await titles(), ['a-440', 'b-660', 'c-880']);
  await sortBy('title');
  await sortBy('title');
  assert.deepEqual(await titles(), order);
  assert.deepEqual((await st.apiJson('/api/playlist')).items.map((i) => i.title), order);

  // The clocks: the wall clock runs, the current item's end, the playlist's
  // time left (its three tones: 60 s at most), the next jingle break.
  await st.view('studio');
  await page.fill('#jingleForm [name=jingleIntervalMin]', '5');
  await page.click('#jingleForm [type=submit]');
  await page.waitForSelector('#jingleForm .out[data-kind=ok]');
  assert.equal((await st.program.api('POST', '/api/playlist/select', { index: 0 })).status, 200);
  await st.program.api('POST', '/api/player/play');
  await st.view('onair');
  const wall = await page.textContent('#wallClock');
  assert.match(wall, /^\d\d:\d\d:\d\d$/);
  await page.waitForFunction((w) => document.querySelector('#wallClock').textContent !== w, wall, { timeout: 5000 });
  await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.querySelector('#npEndsAt').textContent));
  const left = await page.textContent('#plLeft');
  const m = /^(\d+):(\d\d) · \d\d:\d\d:\d\d$/.exec(left);
  assert.ok(m, `time left in the playlist: ${left}`);
  assert.ok(Number(m[1]) * 60 + Number(m[2]) <= 60, left);
  await page.waitForFunction(() => /^[45]:\d\d$/.test(document.querySelector('#jingleIn').textContent));

  // Effect pad 1 by its key while the automation screen is shown.
  await st.program.api('POST', '/api/effects/set', { id: '1', path: path.join(tones, 'b-660.mp3') });
  await st.view('studio');
  await page.waitForSelector('.pad[data-kind="fx"][data-slot="1"]:not(.empty)');
  await st.view('automation');
  await key(page, '1');
  await page.waitForFunction(() => [...document.querySelectorAll('#logTail li')].some((li) => /Efeito/.test(li.textContent) && /b-660/.test(li.textContent)), null, { timeout: 15000 });

  // A cart jingle by its key from the automation screen: the on-air card
  // counts its length down instead of "--:--".
  await st.program.api('POST', '/api/cartwall/set', { id: '1', path: path.join(tones, 'c-880.mp3') });
  await st.view('studio');
  await page.waitForSelector('.pad[data-kind="cart"][data-slot="1"]:not(.empty)');
  await st.view('automation');
  await key(page, 'F1');
  await st.view('onair');
  await page.waitForFunction(() => document.querySelector('#npTitle').textContent === 'c-880', null, { timeout: 15000 });
  await page.waitForFunction(() => /^-0:[0-3]\d$/.test(document.querySelector('#npRemaining').textContent), null, { timeout: 15000 });

  // Pre-listening's own output, chosen among the sound server's outputs.
  await st.view('audio');
  await page.waitForFunction(() => document.querySelector('#cueOutputSelect').options.length > 1, null, { timeout: 30000 });
  assert.equal(await page.$eval('#cueOutputSelect', (s) => s.value), '', 'the studio monitor\'s output at first');
  const sink = await page.$eval('#cueOutputSelect', (s) => s.options[1].value);
  await page.selectOption('#cueOutputSelect', sink);
  await page.click('#audioForm [type=submit]');
  await page.waitForSelector('#audioForm .out[data-kind=ok]');
  assert.equal((await st.apiJson('/api/config')).cueOutput, sink);
  st.assertClean();
});
