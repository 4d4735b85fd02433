// The whole tool through the browser users have: Debian's chromium opens the
// controller page served by vorrelin-rendezvous, connects to a vorrelin-host
// that shows an Xvfb screen holding the test window, and checks what the page
// shows and what reaches the window.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { Proc, readJson, requiredEnv, startXvfb, tempDir, writeText } from './rig.mjs';

const SCREEN = { width: 800, height: 600 };
const COLOUR_TOLERANCE = 24; // JPEG at quality 45 on flat areas stays well within this
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  // Real host candidates instead of mDNS names, which the host cannot resolve.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

const artifacts =
  process.env.VORRELIN_E2E_ARTIFACTS ?? fileURLToPath(new URL('artifacts', import.meta.url));
const processes = [];
let tmp;
let window;
let windowInfo;
let host;
let pageURL;
let credentials;
let browser;

function rgb(pixel) {
  return [(pixel >> 16) & 0xff, (pixel >> 8) & 0xff, pixel & 0xff];
}

function assertColourNear(actual, expected, what) {
  const off = actual.map((value, i) => Math.abs(value - expected[i]));
  assert.ok(
    Math.max(...off) <= COLOUR_TOLERANCE,
    `${what}: got rgb(${actual}), want about rgb(${expected})`,
  );
}

// The test window's JSON events from line `from` on.
function windowEvents(from = 0) {
  return window.stdout.slice(from).map((line) => JSON.parse(line));
}

async function waitForWindowEvent(predicate, from, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const found = windowEvents(from).find(predicate);
    if (found) {
      return found;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`no such event in the test window\n${window.transcript()}\n${host.transcript()}`);
}

// The text the test window received as key presses since line `from`, once
// it is at least `length` characters long.
async function typedText(from, length, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let text = '';
  while (Date.now() < deadline) {
    text = windowEvents(from)
      .filter((event) => event.event === 'key')
      .map((event) => event.text)
      .join('');
    if (text.length >= length) {
      return text;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return text;
}

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  await page.goto(pageURL);
  return page;
}

async function submitConnect(page, id, password) {
  await page.fill('#host-id', id);
  await page.fill('#password', password);
  await page.click('#connect');
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  tmp = tempDir();

  const { xvfb, display } = await startXvfb(SCREEN.width, SCREEN.height);
  processes.push(xvfb);
  const displayEnv = { ...process.env, DISPLAY: display, XDG_SESSION_TYPE: 'x11' };
  delete displayEnv.WAYLAND_DISPLAY;
  delete displayEnv.KVX_EKRAN;

  window = new Proc('window', requiredEnv('VORRELIN_TEST_WINDOW_BIN'), [], { env: displayEnv });
  processes.push(window);
  await window.waitForLine(/"event":"ready"/, 15000);
  windowInfo = windowEvents().find((event) => event.event === 'ready');

  const server = new Proc('server', requiredEnv('VORRELIN_SERVER_BIN'), ['-listen', '127.0.0.1:0']);
  processes.push(server);
  const { line } = await server.waitForLine(/listening on 127\.0\.0\.1:\d+/, 15000);
  const port = line.match(/127\.0\.0\.1:(\d+)/)[1];
  pageURL = `http://127.0.0.1:${port}/`;

  const idFile = join(tmp.path, 'id.json');
  const hostEnv = { ...displayEnv };
  delete hostEnv.KVX_STALE_HASLO;
  delete hostEnv.KVX_KLUCZ_ID;
  host = new Proc(
    'host',
    requiredEnv('VORRELIN_HOST_BIN'),
    // A loopback STUN URL keeps the host off the internet; on one machine
    // host candidates are all ICE needs.
    ['-server', `ws://127.0.0.1:${port}/ws`, '-idfile', idFile, '-stun', 'stun:127.0.0.1:9'],
    { env: hostEnv },
  );
  processes.push(host);
  await host.waitForLine(/^out: STATUS online$/, 15000);
  const { id, pass } = readJson(idFile);
  credentials = { id, password: pass };

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
});

after(async () => {
  await browser?.close();
  for (const proc of processes.reverse()) {
    await proc.stop();
    writeText(join(artifacts, `${proc.name}.log`), `${proc.lines.join('\n')}\n`);
  }
  tmp?.remove();
});

describe('controller page against a real host', () => {
  test('an unknown ID and a wrong password are explained', async () => {
    const page = await openPage();
    await submitConnect(page, '000 000 000', '123456');
    await page.waitForSelector('#message:not([hidden])');
    assert.match(await page.textContent('#message'), /No computer with this ID is online/);

    const wrong = credentials.password === '111111' ? '222222' : '111111';
    await submitConnect(page, credentials.id, wrong);
    await page.waitForFunction(() =>
      document.getElementById('message').textContent.startsWith('Wrong password'),
    );
    await page.close();
  });

  test('sees and drives the desktop, and closing the tab ends the session', async () => {
    const page = await openPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const sessionsBefore = host.lines.length;
    await submitConnect(page, credentials.id, credentials.password);
    // Connected, or a message saying why not (which then fails the test with it).
    await page.waitForFunction(
      () => document.getElementById('status').dataset.state === 'connected' ||
        !document.getElementById('message').hidden,
      null,
      { timeout: 30000 },
    );
    const refusal = await page.locator('#message:not([hidden])').count();
    assert.equal(refusal, 0, `page says: ${await page.textContent('#message')}\n${host.transcript()}`);
    await page.waitForSelector('#remote[data-frame]', { timeout: 30000 });
    await host.waitForLine(/^out: SESSIONS 1$/, 15000, sessionsBefore);

    // The canvas shows the test window: its own size, both colours where they belong.
    const pixels = await page.evaluate(() => {
      const canvas = document.getElementById('remote');
      const context = canvas.getContext('2d');
      const at = (x, y) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)];
      return {
        width: canvas.width,
        height: canvas.height,
        left: at(canvas.width / 4, canvas.height / 2),
        right: at((canvas.width * 3) / 4, canvas.height / 2),
      };
    });
    assert.equal(pixels.width, windowInfo.width);
    assert.equal(pixels.height, windowInfo.height);
    assertColourNear(pixels.left, rgb(windowInfo.left), 'left half');
    assertColourNear(pixels.right, rgb(windowInfo.right), 'right half');

    // Clicks land at the matching point of the window; the right button stays the right one.
    const box = await page.locator('#remote').boundingBox();
    const clicks = [
      { fx: 0.3, fy: 0.4, button: 'left', xButton: 1 },
      { fx: 0.85, fy: 0.1, button: 'right', xButton: 3 },
    ];
    for (const { fx, fy, button, xButton } of clicks) {
      const from = window.stdout.length;
      await page.mouse.click(box.x + fx * box.width, box.y + fy * box.height, { button });
      const press = await waitForWindowEvent((event) => event.event === 'press', from);
      assert.equal(press.button, xButton);
      assert.ok(Math.abs(press.x - fx * (windowInfo.width - 1)) <= 2, `x ${press.x} for ${fx}`);
      assert.ok(Math.abs(press.y - fy * (windowInfo.height - 1)) <= 2, `y ${press.y} for ${fy}`);
      await waitForWindowEvent((event) => event.event === 'release' && event.button === xButton, from);
    }

    // The wheel turned away from the user scrolls up (X button 4), towards the user down (5).
    for (const [deltaY, xButton] of [[-100, 4], [100, 5]]) {
      const from = window.stdout.length;
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, deltaY);
      const wheel = await waitForWindowEvent((event) => event.event === 'press' && event.button >= 4, from);
      assert.equal(wheel.button, xButton, `wheel deltaY ${deltaY}`);
    }

    // Keys pressed on the canvas arrive as keys...
    let from = window.stdout.length;
    await page.focus('#remote');
    await page.keyboard.type('abc');
    assert.equal(await typedText(from, 3), 'abc');

    // ...and text from the typing box arrives as text, whatever the keyboard layout.
    from = window.stdout.length;
    const text = 'Hello, Vorrelin! 123';
    await page.fill('#type-text', text);
    await page.click('#type-form button');
    assert.equal(await typedText(from, text.length), text);

    // The status line reports the stream.
    await page.waitForFunction(() => /[1-9][0-9.]* fps/.test(document.getElementById('figures').textContent));
    assert.match(await page.textContent('#figures'), /fps · \d+ KB\/s · \d+ dropped/);
    await page.screenshot({ path: join(artifacts, 'controller.png') });
    if (process.env.VORRELIN_DOCS_SCREENSHOT) {
      await page.screenshot({ path: process.env.VORRELIN_DOCS_SCREENSHOT });
    }

    assert.deepEqual(pageErrors, []);

    const beforeClose = host.lines.length;
    await page.close();
    await host.waitForLine(/^out: SESSIONS 0$/, 60000, beforeClose);
  });
});
