// The automation player driven from the on-air screen: off air the transport
// moves the player alone; on air the playlist (written into the data folder
// before the program starts) plays to a real listener, the screen shows the
// track, the next one and the clock, and "next" changes what the listener hears.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Station, waitFor } from './support/station.js';
import { tempDir } from './support/procs.js';
import { toneFile, hears } from './support/audio.js';
import { saveServer, chooseSource, assertCalmWhenMissing } from './support/ui.js';
import { screenshot } from './support/browser.js';

const TONES = [['a-440', 440], ['b-660', 660], ['c-880', 880]];

// The program's own playlist file, as it writes it.
function writePlaylist(dataDir, files) {
  const lines = ['{', '  "index": 0,', '  "items": ['];
  files.forEach((f, i) => {
    const item = `{"path":${JSON.stringify(f)},"title":${JSON.stringify(path.basename(f, '.mp3'))},"artist":"","duration":0}`;
    lines.push('    ' + item + (i < files.length - 1 ? ',' : ''));
  });
  lines.push('  ]', '}');
  fs.writeFileSync(path.join(dataDir, 'ridizidaze-playlist.json'), lines.map((l) => l + '\r\n').join(''));
}

test('player on air: now playing, next entry, clock, and "next" changes what a listener hears', async (t) => {
  const music = tempDir('ridizidaze-music-');
  const files = TONES.map(([name, hz]) => toneFile(music, name + '.mp3', hz, 20));
  const st = await new Station({ beforeStart: (dir) => writePlaylist(dir, files) }).start();
  t.after(async () => {
    await st.stop();
    fs.rmSync(music, { recursive: true, force: true });
  });
  const { page, icecast } = st;
  if (!st.has('player')) {
    t.diagnostic('this build has no player routes: only the notice is checked');
    await assertCalmWhenMissing(st, ['player'], ['#npNotice']);
    assert.equal(await page.isDisabled('#btnNext'), true);
    st.assertClean();
    return;
  }
  await saveServer(st, '/auto');
  await chooseSource(st, 'player');
  await st.view('onair');
  await page.waitForFunction(() => document.querySelector('#npTitle').textContent === 'a-440');
  assert.equal(await page.isHidden('#npNotice'), true, 'no notice once the player is the source');

  // Off air the transport drives the player alone (the studio hears it).
  await page.click('#btnPlayPause');
  await page.waitForFunction(() => /Pausar/.test(document.querySelector('#btnPlayPause').textContent));
  assert.equal((await st.apiJson('/api/player/status')).state, 'playing');
  await page.waitForFunction(() => document.querySelector('#npNext').textContent === 'b-660');
  await page.click('#btnNext');
  await page.waitForFunction(() => document.querySelector('#npTitle').textContent === 'b-660');
  await page.click('#btnPrev');
  await page.waitForFunction(() => document.querySelector('#npTitle').textContent === 'a-440');
  await page.click('#btnPlayerStop');
  await page.waitForFunction(() => /Tocar/.test(document.querySelector('#btnPlayPause').textContent));
  assert.equal((await st.apiJson('/api/player/status')).state, 'stopped');

  if (!st.has('effects')) {
    // The player source's encoder reads the effects bus, which comes with the
    // effects routes; without it the station cannot go on air with the player.
    t.diagnostic('this build has no effects bus: the player is not put on air');
    st.assertClean();
    return;
  }
  await page.click('#btnStart');
  await st.waitState('live', 45000);
  assert.ok(await waitFor(() => icecast.mountLive('/auto'), 20000), 'the mount is on the server');
  assert.ok(Math.abs((await hears(icecast.listenerUrl('/auto'), 2)) - 440) <= 15, 'the listener hears the first track');
  await page.waitForFunction(() => document.querySelector('#npNext').textContent === 'b-660');
  // The clock counts down once the length is known.
  await page.waitForFunction(() => /^-0:[0-2]\d$/.test(document.querySelector('#npRemaining').textContent), null, { timeout: 30000 });
  await screenshot(page, 'onair-pt-BR-player');

  await page.click('#btnNext');
  assert.ok(await waitFor(async () => Math.abs((await hears(icecast.listenerUrl('/auto'), 2)) - 660) <= 15, 40000),
    'after "next" the listener hears the second track');
  await page.waitForFunction(() => document.querySelector('#npTitle').textContent === 'b-660');
  await page.waitForFunction(() => document.querySelector('#npNext').textContent === 'c-880');

  // Shuffle and repeat show their state as words and pressed buttons.
  const repeatBefore = await page.textContent('#btnRepeat');
  await page.click('#btnRepeat');
  await page.waitForFunction((b) => document.querySelector('#btnRepeat').textContent !== b, repeatBefore);
  await page.click('#btnShuffle');
  await page.waitForFunction(() => document.querySelector('#btnShuffle').getAttribute('aria-pressed') === 'true');
  await page.click('#btnShuffle');
  await page.waitForFunction(() => document.querySelector('#btnShuffle').getAttribute('aria-pressed') === 'false');

  await page.click('#btnStop');
  await page.click('#confirmOk');
  await st.waitState('idle', 20000);
  st.assertClean();
});
