// One station for a test: a private PulseAudio and icecast2, the program on a
// fresh data folder, and a browser with the UI open. Everything is ended by
// stop(), by the pids it started.
import assert from 'node:assert/strict';
import { Icecast } from './icecast.js';
import { Pulse } from './pulse.js';
import { Program } from './program.js';
import { openBrowser } from './browser.js';
import { waitFor } from './procs.js';

// The route groups of the UI and a harmless request that tells whether this
// build of the program has them.
const PROBES = {
  playlist: ['GET', '/api/playlist'],
  playlists: ['GET', '/api/playlists'],
  library: ['GET', '/api/library'],
  fs: ['GET', '/api/fs/drives'],
  player: ['GET', '/api/player/status'],
  effects: ['GET', '/api/effects'],
  cartwall: ['GET', '/api/cartwall'],
  cue: ['POST', '/api/cue/stop'],
};

export function groupOf(url) {
  const m = /\/api\/([a-z-]+)/.exec(new URL(url).pathname);
  return m ? m[1] : '';
}

export class Station {
  // beforeStart(dataDir) may put files into the fresh data folder before the
  // program starts.
  constructor({ icecast = true, pulse = true, width = 1280, height = 800, beforeStart = null } = {}) {
    this.want = { icecast, pulse, width, height, beforeStart };
    this.missing = new Set();
    this.navigations = [];
  }

  async start() {
    if (this.want.pulse) this.pulse = await new Pulse().start();
    if (this.want.icecast) this.icecast = await new Icecast().start();
    this.program = new Program({ env: this.pulse ? this.pulse.env : {} });
    if (this.want.beforeStart) await this.want.beforeStart(this.program.dataDir);
    await this.program.start();
    for (const [group, [method, route]] of Object.entries(PROBES)) {
      if ((await this.program.api(method, route)).status === 404) this.missing.add(group);
    }
    this.browser = await openBrowser({ width: this.want.width, height: this.want.height });
    this.page = this.browser.page;
    this.page.setDefaultTimeout(20000);
    await this.open();
    return this;
  }

  has(...groups) {
    return groups.every((g) => !this.missing.has(g));
  }

  async open(hash = '') {
    this.navigations.push(Date.now());
    await this.page.goto(this.program.openUrl(hash));
    this.navigations.push(Date.now());
    // The page has read the program's options and status.
    await this.page.waitForFunction(() => document.querySelector('#badge').dataset.state !== 'offline' && document.querySelector('#logTail').children.length > 0);
  }

  async view(name) {
    await this.page.click(`.tabs a[data-view="${name}"]`);
    await this.page.waitForSelector(`#view-${name}:not([hidden])`);
  }

  // Problems seen by the browser, less the 404s of route groups that this build
  // of the program lacks (the UI asks for those once in a while and shows a
  // notice), less requests cancelled by the test's own reloads, and less those
  // the test expected (filter).
  problems(filter = () => false) {
    return this.browser.problems.filter((p) => {
      if (filter(p)) return false;
      // A reload by the test cancels the requests of the page it leaves.
      if (p.kind === 'requestfailed' && /ERR_ABORTED/.test(p.text) && this.navigations.some((t) => Math.abs(p.at - t) < 3000)) return false;
      const fourOhFour = (p.kind === 'http' && p.status === 404) || (p.kind === 'console' && /status of 404/.test(p.text));
      return !(fourOhFour && p.url && this.missing.has(groupOf(p.url)));
    });
  }

  assertClean(filter) {
    assert.deepEqual(this.problems(filter), [], 'console errors or failed requests in the browser');
  }

  async apiJson(route) {
    return (await this.program.api('GET', route)).json();
  }

  async badge() {
    return this.page.textContent('#badgeText');
  }

  async waitState(state, timeoutMs = 30000) {
    await this.page.waitForFunction((s) => document.querySelector('#badge').dataset.state === s, state, { timeout: timeoutMs });
  }

  async stop() {
    if (this.browser) await this.browser.close();
    let code = null;
    if (this.program) {
      code = await this.program.stop();
      this.program.cleanup();
    }
    if (this.icecast) await this.icecast.stop();
    if (this.pulse) await this.pulse.stop();
    return code;
  }
}

export { waitFor };
