// From a fresh data folder: the server form filled in and saved, the test tone
// chosen, the station put on air from the top bar, a real listener hears it,
// and stopping (after the confirmation) takes it off air.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Station, waitFor } from './support/station.js';
import { record, dominantFrequency, toneFile } from './support/audio.js';
import { tempDir } from './support/procs.js';

test('on air from the browser: save the server, start, a listener hears the tone, stop', async (t) => {
  const st = await new Station().start();
  t.after(() => st.stop());
  const { page, icecast, program } = st;
  const mount = '/ridizidaze-test';

  await st.view('server');
  await page.selectOption('#serverForm [name=serverType]', 'Icecast2');
  await page.fill('#serverForm [name=host]', '127.0.0.1');
  await page.fill('#serverForm [name=port]', String(icecast.port));
  await page.fill('#serverForm [name=mount]', mount);
  await page.fill('#serverForm [name=password]', icecast.password);
  await page.fill('#serverForm [name=stationName]', 'Rádio Teste');
  await page.click('#serverForm [type=submit]');
  await page.waitForSelector('#serverForm .out[data-kind=ok]');

  // The stored password never comes back: the field is empty and says "set".
  assert.equal(await page.inputValue('#serverForm [name=password]'), '');
  await page.waitForFunction(() => /definida/.test(document.querySelector('#pwState').textContent));
  const cfg = await st.apiJson('/api/config');
  assert.equal(cfg.host, '127.0.0.1');
  assert.equal(cfg.port, icecast.port);
  assert.equal(cfg.mount, mount);
  assert.equal(cfg.passwordSet, true);
  assert.equal(await page.textContent('#stationName'), 'Rádio Teste');

  await st.view('audio');
  await page.check('#audioForm [name=audioSource][value=test]');
  await page.click('#audioForm [type=submit]');
  await page.waitForSelector('#audioForm .out[data-kind=ok]');
  const cfg2 = await st.apiJson('/api/config');
  assert.equal(cfg2.audioSource, 'test');
  assert.equal(cfg2.testTone, true);
  // Saving the audio screen kept what the server screen saved.
  assert.equal(cfg2.mount, mount);
  assert.equal(cfg2.passwordSet, true);

  await st.view('onair');
  assert.equal(await st.badge(), 'FORA DO AR');
  await page.click('#btnStart');
  await st.waitState('live', 45000);
  assert.equal(await st.badge(), 'NO AR');
  assert.ok(await waitFor(() => icecast.mountLive(mount), 20000), 'the mount is on the server');
  // A listener stays tuned in meanwhile: the top bar counts it.
  const tuned = record(icecast.listenerUrl(mount), 25);
  await page.waitForFunction(() => /^1 \(pico [1-9]/.test(document.querySelector('#listeners').textContent), null, { timeout: 24000 });
  const hz = dominantFrequency(await tuned);
  assert.ok(Math.abs(hz - 440) <= 15, `a listener hears 440 Hz, not ${hz}`);
  await page.waitForFunction(() => document.querySelector('#uptime').textContent !== '00:00:00');
  assert.equal(await page.isDisabled('#btnStart'), true, 'start is disabled while on air');

  // Nowhere on the page is the source password.
  assert.ok(!(await page.content()).includes(icecast.password), 'the page shows the password');

  // Stop asks first; cancelling keeps the station on air.
  await page.click('#btnStop');
  await page.waitForSelector('#confirmDialog[open]');
  await page.click('#confirmDialog button[value=cancel]');
  await page.waitForTimeout(1500);
  assert.equal(await st.badge(), 'NO AR');
  await page.click('#btnStop');
  await page.waitForSelector('#confirmDialog[open]');
  await page.click('#confirmOk');
  await st.waitState('idle', 20000);
  assert.equal(await st.badge(), 'FORA DO AR');
  assert.ok(await waitFor(async () => !(await icecast.mountLive(mount)), 15000), 'the mount is gone');

  const ini = fs.readFileSync(program.file('ridizidaze.ini'), 'utf8');
  assert.match(ini, /127\.0\.0\.1/);
  st.assertClean();
});

test('a start that fails shows the error in the server words', async (t) => {
  const st = await new Station({ pulse: false }).start();
  t.after(() => st.stop());
  const { page } = st;
  // No host: the program refuses to start and says why.
  await page.click('#btnStart');
  await page.waitForSelector('#startOut[data-kind=error]');
  const text = (await page.textContent('#startOut')).trim();
  const status = await st.apiJson('/api/status');
  assert.ok(text.length > 0);
  assert.equal(text, status.lastError, 'the error is shown as the program wrote it');
  // The now-playing card shows the state, not a countdown frozen at its end.
  assert.equal(status.statusText, 'error');
  if (st.has('player', 'playlist')) {
    const music = tempDir('ridizidaze-music-');
    t.after(() => fs.rmSync(music, { recursive: true, force: true }));
    await st.program.api('POST', '/api/playlist/add-many', { paths: [toneFile(music, 'Canção.mp3', 500, 5)] });
    await st.program.api('POST', '/api/playlist/select', { index: 0 });
    await page.waitForFunction(() => document.querySelector('#npTitle').textContent !== '—');
    await page.waitForFunction(() => document.querySelector('#npRemaining').textContent === '—');
    assert.equal(await page.textContent('#npElapsed'), '—');
    assert.equal(await page.textContent('#btnPlayPause'), '▶ Tocar');
  }
  st.assertClean();
});

test('server checks answer where they were asked; the capture devices come from PulseAudio', async (t) => {
  const st = await new Station().start();
  t.after(() => st.stop());
  const { page, icecast, pulse } = st;
  await st.view('server');
  // Without a host the program says so, in its own words.
  await page.fill('#serverForm [name=host]', '');
  await page.click('#btnTest');
  await page.waitForSelector('#serverForm .out[data-kind=error]');
  assert.equal((await page.textContent('#serverForm .out')).trim(), 'Host vazio.');
  // A real Icecast on the typed address answers (the test does not save).
  await page.selectOption('#serverForm [name=serverType]', 'Icecast2');
  await page.fill('#serverForm [name=host]', '127.0.0.1');
  await page.fill('#serverForm [name=port]', String(icecast.port));
  await page.fill('#serverForm [name=password]', icecast.password);
  await page.click('#btnTest');
  await page.waitForSelector('#serverForm .out[data-kind=ok]');
  // It logs in as a source would, and leaves at once.
  assert.match(await page.textContent('#serverForm .out'), /OK! Usuario e senha aceitos e ponto de montagem \S+ LIVRE \(Icecast\)/);
  assert.equal(await page.isEnabled('#btnTest'), true, 'the button is back once the answer is there');

  // Kick: the answer, whatever the server said, is shown under the form.
  await page.evaluate(() => { document.querySelector('#serverForm .out').textContent = ''; });
  await page.click('#btnKick');
  await page.waitForFunction(() => document.querySelector('#serverForm .out').textContent.trim() !== '' && !document.querySelector('#btnKick').disabled);

  // Saved with a password, then the password erased on purpose.
  await page.click('#serverForm [type=submit]');
  await page.waitForSelector('#serverForm .out[data-kind=ok]');
  assert.equal((await st.apiJson('/api/config')).passwordSet, true);
  await page.check('#serverForm [name=clearPassword]');
  await page.click('#serverForm [type=submit]');
  await page.waitForFunction(() => /Nenhuma senha/.test(document.querySelector('#pwState').textContent));
  assert.equal((await st.apiJson('/api/config')).passwordSet, false);
  assert.equal(await page.isChecked('#serverForm [name=clearPassword]'), false);

  // The capture device list: the null sink's monitor of the private PulseAudio.
  await st.view('audio');
  await page.waitForFunction((name) => [...document.querySelectorAll('#deviceSelect option')].some((o) => o.value === name), `${pulse.sink}.monitor`);
  await page.check('#audioForm [name=audioSource][value=device]');
  await page.selectOption('#deviceSelect', `${pulse.sink}.monitor`);
  await page.selectOption('#audioForm [name=codec]', 'AAC');
  await page.selectOption('#audioForm [name=bitrate]', '96');
  await page.fill('#audioForm [name=fadeSec]', '3');
  await page.click('#audioForm [type=submit]');
  await page.waitForSelector('#audioForm .out[data-kind=ok]');
  const cfg = await st.apiJson('/api/config');
  assert.equal(cfg.device, `${pulse.sink}.monitor`);
  assert.equal(cfg.audioSource, 'device');
  assert.equal(cfg.testTone, false);
  assert.equal(cfg.codec, 'AAC');
  assert.equal(cfg.bitrate, 96);
  assert.equal(cfg.fadeSec, 3);
  st.assertClean();
});
