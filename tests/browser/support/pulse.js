// A private PulseAudio with a null sink, in a runtime folder of its own, so
// that the program's studio playback (ffplay, ffmpeg -f pulse) has somewhere to
// go and nothing reaches another test's sound server.
import fs from 'node:fs';
import path from 'node:path';
import { Child, run, tempDir, waitFor } from './procs.js';

export class Pulse {
  constructor(sink = 'ridizidaze_test') {
    this.sink = sink;
    this.dir = tempDir('ridizidaze-pulse-');
  }

  async start() {
    const runtime = path.join(this.dir, 'run');
    fs.mkdirSync(runtime, { recursive: true });
    const socket = path.join(runtime, 'pulse', 'native');
    this.server = 'unix:' + socket;
    this.env = { XDG_RUNTIME_DIR: runtime, PULSE_SERVER: this.server };
    this.child = new Child('pulseaudio', [
      '-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--realtime=no', '--high-priority=no',
      '--log-target=file:' + path.join(this.dir, 'pulse.log'),
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      `--load=module-null-sink sink_name=${this.sink}`,
    ], { env: { XDG_RUNTIME_DIR: runtime, HOME: this.dir, XDG_CONFIG_HOME: path.join(this.dir, 'config') } });
    const ok = await waitFor(() => {
      if (!this.child.running) return true;
      return run('pactl', ['-s', this.server, 'list', 'short', 'sinks'], { timeout: 5000 }).includes(this.sink);
    }, 15000);
    if (!ok || !this.child.running) throw new Error('PulseAudio did not start: ' + this.child.err);
    return this;
  }

  async stop() {
    if (this.child) await this.child.stop('SIGTERM', 5000);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
