// The UI's reading of the program's answers, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseDocument, routeGroup } from '../../ui/js/api.js';

test('documents are read, also with raw control characters inside titles', () => {
  const cases = [
    ['', {}],
    ['{"ok":true}', { ok: true }],
    ['{"now":{"title":"a\tb"}}', { now: { title: 'a b' } }],
    ['{"now":{"title":"line\none"}}', { now: { title: 'line one' } }],
    ['{\n  "index": 1\n}', { index: 1 }],
    ['404 not found: /api/x', undefined],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseDocument(text), want, JSON.stringify(text));
});

test('routes are grouped by screen feature, so one missing group is asked for calmly', () => {
  const cases = [
    ['/api/playlist', 'playlist'], ['/api/playlist/add-many', 'playlist'], ['/api/playlists/save', 'playlists'],
    ['/api/fs/list?path=/tmp', 'fs'], ['/api/player/status', 'player'], ['/api/cue/play', 'cue'],
    ['/api/status', 'status'], ['/api/open-url', 'open-url'],
  ];
  for (const [path, group] of cases) assert.equal(routeGroup(path), group, path);
});
