// The real program, headless on a fresh data folder and a free port range.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Child, freePorts, tempDir } from './procs.js';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BINARY = process.env.RIDIZIDAZE_BINARY || path.join(REPO, 'build', 'ridizidaze');

export class Program {
  constructor({ env = {}, dataDir, port } = {}) {
    this.env = env;
    this.dataDir = dataDir || tempDir('ridizidaze-data-');
    this.port = port;
  }

  async start() {
    if (!fs.existsSync(BINARY)) throw new Error(`${BINARY} is missing: build the program first (scripts/build)`);
    if (!this.port) this.port = await freePorts(11);
    this.child = new Child(BINARY, ['--headless', '--data-dir', this.dataDir, '--port', String(this.port)], { env: this.env });
    const url = `interface em http://127.0.0.1:${this.port}/?token=`;
    if (!(await this.child.waitOutput(url, 20000)))
      throw new Error(`the program did not serve on ${this.port}\nstdout: ${this.child.out}\nstderr: ${this.child.err}`);
    this.url = `http://127.0.0.1:${this.port}/`;
    // The address the program prints carries its access token.
    const printed = this.child.out.slice(this.child.out.indexOf(url) + url.length).split(/\s/)[0];
    this.token = decodeURIComponent(printed);
    return this;
  }

  // The address a browser opens first: the token in it gets the page the
  // cookie that carries it afterwards.
  openUrl(hash = '') {
    return `${this.url}?token=${encodeURIComponent(this.token)}${hash}`;
  }

  // Quits as the system asks it to (SIGTERM) and returns the exit status.
  async stop() {
    if (!this.child) return null;
    return this.child.stop('SIGTERM', 15000);
  }

  async api(method, route, body) {
    const r = await fetch(this.url.replace(/\/$/, '') + route, {
      method,
      headers: {
        Authorization: `Bearer ${this.token}`,
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const text = await r.text();
    return { status: r.status, text, json: () => JSON.parse(text) };
  }

  // Whether the program has the route (a missing one falls through to the
  // static files and answers 404).
  async hasRoute(route) {
    return (await this.api('GET', route)).status !== 404;
  }

  file(name) {
    return path.join(this.dataDir, name);
  }

  cleanup() {
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }
}
