// Processes for the browser test: Xvfb, the test window, the server and the
// host, each with its output kept line by line and stopped at the end.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A path the test cannot run without, from the environment ctest sets.
export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set; run this test through ctest`);
  }
  return value;
}

export class Proc {
  #waiters = [];

  constructor(name, command, args, { env = process.env, extraFds = 0 } = {}) {
    this.name = name;
    this.lines = []; // "out: ..." and "err: ..." in arrival order
    this.stdout = [];
    this.exited = false;
    const stdio = ['ignore', 'pipe', 'pipe', ...Array(extraFds).fill('pipe')];
    this.child = spawn(command, args, { env, stdio });
    this.child.on('error', (error) => this.#add('err', `cannot start ${command}: ${error.message}`));
    this.child.on('exit', () => {
      this.exited = true;
      this.#wake();
    });
    this.#readLines(this.child.stdout, 'out');
    this.#readLines(this.child.stderr, 'err');
  }

  #readLines(stream, kind) {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      rest += text;
      let newline;
      while ((newline = rest.indexOf('\n')) >= 0) {
        this.#add(kind, rest.slice(0, newline));
        rest = rest.slice(newline + 1);
      }
    });
  }

  #add(kind, line) {
    this.lines.push(`${kind}: ${line}`);
    if (kind === 'out') {
      this.stdout.push(line);
    }
    this.#wake();
  }

  #wake() {
    for (const waiter of this.#waiters.splice(0)) {
      waiter();
    }
  }

  // Resolves with the first line (from `from` on, "out: "/"err: " prefixed)
  // that matches; rejects after timeoutMs or when the process has ended.
  async waitForLine(pattern, timeoutMs, from = 0) {
    const deadline = Date.now() + timeoutMs;
    for (let i = from; ; ) {
      for (; i < this.lines.length; i++) {
        if (pattern.test(this.lines[i])) {
          return { line: this.lines[i], index: i };
        }
      }
      const left = deadline - Date.now();
      if (left <= 0 || this.exited) {
        throw new Error(
          `${this.name}: no line matching ${pattern} ${this.exited ? '(it exited)' : `in ${timeoutMs} ms`}` +
            `\n${this.transcript()}`,
        );
      }
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.#waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  transcript() {
    return this.lines.map((line) => `  ${this.name} ${line}`).join('\n');
  }

  // SIGTERM, then SIGKILL after two seconds.
  async stop() {
    if (this.exited || this.child.exitCode !== null || this.child.pid === undefined) {
      return;
    }
    const exit = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 2000);
    await exit;
    clearTimeout(timer);
  }
}

// A private X server; Xvfb picks a free display number and writes it to fd 3.
export async function startXvfb(width, height) {
  const xvfb = new Proc(
    'xvfb',
    'Xvfb',
    // -noreset: the server keeps its state when its last client goes away
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '+xinerama', '-nolisten', 'tcp', '-noreset'],
    { extraFds: 1 },
  );
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start\n${xvfb.transcript()}`)), 15000);
    xvfb.child.stdio[3].setEncoding('utf8');
    xvfb.child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.child.on('exit', () => reject(new Error(`Xvfb exited\n${xvfb.transcript()}`)));
  });
  return { xvfb, display };
}

export function tempDir() {
  const path = mkdtempSync(join(tmpdir(), 'vorrelin-e2e-'));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

export function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

export function writeText(path, text) {
  writeFileSync(path, text);
}
