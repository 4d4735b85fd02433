// The controller page: the connect form, the session, and the status line.

import { InputCapture } from './input.js';
import { normaliseHostID } from './protocol.js';
import { RemoteSession } from './session.js';
import { StreamStats } from './stats.js';
import { ScreenView } from './viewer.js';

const $ = (id) => document.getElementById(id);
const form = $('connect-form');
const tools = $('tools');
const canvas = $('remote');
const screen = $('screen');
const status = $('status');
const fit = $('fit');

const view = new ScreenView(canvas, screen, {
  onDrawn: (frame) => {
    stats.frameDrawn();
    canvas.dataset.frame = String(frame);
  },
});
const stats = new StreamStats();
let session = null;
let input = null;
let statusTimer = null;

function setState(text, state) {
  $('state').textContent = text;
  status.dataset.state = state;
}

function showMessage(text) {
  const message = $('message');
  message.textContent = text;
  message.hidden = text === '';
}

function updateFigures() {
  stats.sample();
  if (session === null) {
    $('figures').textContent = '';
    return;
  }
  const dropped = session.assembler.dropped + view.skipped;
  $('figures').textContent =
    `${stats.fps.toFixed(1)} fps · ${stats.kbps.toFixed(0)} KB/s · ${dropped} dropped`;
}

async function pageConfig() {
  try {
    const response = await fetch('config.json', { cache: 'no-store' });
    return await response.json();
  } catch {
    return { iceServers: [] };
  }
}

function endSession(message) {
  input?.detach();
  input = null;
  session?.close();
  session = null;
  clearInterval(statusTimer);
  updateFigures();
  tools.hidden = true;
  $('peer').hidden = true;
  form.hidden = false;
  $('connect').disabled = false;
  view.reset();
  delete canvas.dataset.frame;
  showMessage(message);
  setState(message === '' ? 'Disconnected.' : 'Not connected.', 'ended');
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const hostID = normaliseHostID($('host-id').value);
  const password = $('password').value.trim();
  if (!/^[0-9]{9}$/.test(hostID)) {
    showMessage('The ID has 9 digits.');
    return;
  }
  showMessage('');
  $('connect').disabled = true;
  const config = await pageConfig();
  const current = new RemoteSession({
    hostID,
    password,
    iceServers: config.iceServers ?? [],
    hooks: {
      onState: (text, state) => {
        setState(text, state);
        if (state === 'connected') {
          form.hidden = true;
          tools.hidden = false;
          $('peer').textContent = `${hostID.slice(0, 3)} ${hostID.slice(3, 6)} ${hostID.slice(6)}`;
          $('peer').hidden = false;
          canvas.focus();
        }
      },
      onFrame: (frame) => view.show(frame),
      onChunkBytes: (n) => stats.bytesReceived(n),
      onEnd: (message) => {
        if (session === current) {
          endSession(message);
        }
      },
    },
  });
  session = current;
  input = new InputCapture(canvas, (ctrl) => current.sendControl(ctrl));
  input.attach();
  statusTimer = setInterval(updateFigures, 1000);
  await current.start(window.location);
});

$('disconnect').addEventListener('click', () => endSession(''));

$('type-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const field = $('type-text');
  input?.typeText(field.value);
  field.value = '';
  canvas.focus();
});

fit.addEventListener('change', () => {
  screen.classList.toggle('actual-size', !fit.checked);
  view.setFit(fit.checked);
});

$('fullscreen').addEventListener('click', async () => {
  try {
    await screen.requestFullscreen();
    // Where the browser allows it, keys like Escape then reach the remote side.
    await navigator.keyboard?.lock?.();
  } catch {
    // full screen refused: stay as we are
  }
  canvas.focus();
});

document.addEventListener('fullscreenchange', () => {
  if (document.fullscreenElement === null) {
    navigator.keyboard?.unlock?.();
  }
  view.layout();
});

// Closing the tab ends the session on the host at once instead of after the
// peer connection times out.
window.addEventListener('pagehide', () => session?.close());

// A link like /?id=123456789 fills in the ID.
const linkedID = new URLSearchParams(window.location.search).get('id');
if (linkedID !== null) {
  $('host-id').value = linkedID;
  $('password').focus();
} else {
  $('host-id').focus();
}
