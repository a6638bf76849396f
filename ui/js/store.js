// What the UI knows of the program: the last documents of each route, and who
// wants to hear when one changes.
const subs = new Map();

export const store = {
  status: null, // /api/status
  player: null, // /api/player/status
  config: null, // /api/config
  settings: null, // /api/settings
  playlist: null, // /api/playlist
  library: null, // /api/library
  playlists: null, // /api/playlists
  effects: null, // /api/effects
  cartwall: null, // /api/cartwall
  listeners: null, // /api/listeners
  view: 'onair', // the screen shown
};

export function on(key, fn) {
  if (!subs.has(key)) subs.set(key, new Set());
  subs.get(key).add(fn);
}

export function set(key, value) {
  store[key] = value;
  for (const fn of subs.get(key) || []) fn(value);
}

// Re-sends the current value (after a change of language, for instance).
export function touch(key) {
  set(key, store[key]);
}
