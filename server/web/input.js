// Pointer, wheel, keyboard and paste on the canvas, turned into the host's
// "ctrl" events.

import {
  ctrlEvent,
  hostButton,
  pointerFraction,
  splitText,
  WheelAccumulator,
} from './protocol.js';

// keyCode 229 is an input method composing; 0 is a key the browser cannot name.
const UNUSABLE_KEYCODES = new Set([0, 229]);

function isPasteShortcut(event) {
  const v = event.keyCode === 86;
  return ((event.ctrlKey || event.metaKey) && v) || (event.shiftKey && event.keyCode === 45);
}

export class InputCapture {
  #pendingMove = null;
  #lastMove = null;
  #wheel = new WheelAccumulator();
  #frameRequested = false;
  #keysDown = new Set();
  #buttonsDown = new Set();
  #listeners = [];

  // send(event) delivers one "ctrl" event.
  constructor(canvas, send) {
    this.canvas = canvas;
    this.send = send;
  }

  attach() {
    const on = (target, type, handler, options) => {
      target.addEventListener(type, handler, options);
      this.#listeners.push(() => target.removeEventListener(type, handler, options));
    };
    const canvas = this.canvas;
    on(canvas, 'pointermove', (event) => {
      this.#pendingMove = pointerFraction(event.clientX, event.clientY, canvas.getBoundingClientRect());
      this.#requestFrame();
    });
    on(canvas, 'pointerdown', (event) => {
      canvas.focus();
      canvas.setPointerCapture(event.pointerId);
      this.#button(event, true);
    });
    on(canvas, 'pointerup', (event) => this.#button(event, false));
    on(canvas, 'contextmenu', (event) => event.preventDefault());
    on(
      canvas,
      'wheel',
      (event) => {
        event.preventDefault();
        this.#wheel.add(event);
        this.#requestFrame();
      },
      { passive: false },
    );
    on(canvas, 'keydown', (event) => this.#key(event, true));
    on(canvas, 'keyup', (event) => this.#key(event, false));
    on(canvas, 'blur', () => this.releaseAll());
    on(document, 'paste', (event) => {
      if (document.activeElement !== canvas) {
        return;
      }
      event.preventDefault();
      this.typeText(event.clipboardData?.getData('text/plain') ?? '');
    });
  }

  detach() {
    this.releaseAll();
    for (const remove of this.#listeners.splice(0)) {
      remove();
    }
  }

  // Types text on the remote computer as "u" events. Keys still held here are
  // released first, or the text would be typed with, say, Ctrl down.
  typeText(text) {
    if (text === '') {
      return;
    }
    this.#releaseKeys();
    for (const piece of splitText(text)) {
      this.send(ctrlEvent('u', { s: piece }));
    }
  }

  // Lets go of everything held, so nothing stays stuck on the remote side when
  // the canvas loses focus or the session ends.
  releaseAll() {
    this.#releaseKeys();
    for (const button of this.#buttonsDown) {
      this.send(ctrlEvent('b', { b: button, d: false }));
    }
    this.#buttonsDown.clear();
  }

  #releaseKeys() {
    for (const vk of this.#keysDown) {
      this.send(ctrlEvent('k', { vk, d: false }));
    }
    this.#keysDown.clear();
  }

  #button(event, down) {
    const button = hostButton(event.button);
    if (button === null) {
      return;
    }
    event.preventDefault();
    // The press or release happens where the pointer is now, not where the
    // last animation frame left it.
    this.#pendingMove = pointerFraction(
      event.clientX,
      event.clientY,
      this.canvas.getBoundingClientRect(),
    );
    this.#flushMove();
    this.send(ctrlEvent('b', { b: button, d: down }));
    if (down) {
      this.#buttonsDown.add(button);
    } else {
      this.#buttonsDown.delete(button);
    }
  }

  #key(event, down) {
    if (UNUSABLE_KEYCODES.has(event.keyCode) || (down && isPasteShortcut(event))) {
      return; // a paste shortcut arrives as a paste event instead
    }
    event.preventDefault();
    if (!down && !this.#keysDown.has(event.keyCode)) {
      return;
    }
    this.send(ctrlEvent('k', { vk: event.keyCode, d: down }));
    if (down) {
      this.#keysDown.add(event.keyCode);
    } else {
      this.#keysDown.delete(event.keyCode);
    }
  }

  // Moves and wheel turns are sent at most once per animation frame.
  #requestFrame() {
    if (this.#frameRequested) {
      return;
    }
    this.#frameRequested = true;
    requestAnimationFrame(() => {
      this.#frameRequested = false;
      this.#flushMove();
      const w = this.#wheel.take();
      if (w !== 0) {
        this.send(ctrlEvent('w', { w }));
      }
    });
  }

  #flushMove() {
    const move = this.#pendingMove;
    this.#pendingMove = null;
    if (move === null) {
      return;
    }
    if (this.#lastMove !== null && move.x === this.#lastMove.x && move.y === this.#lastMove.y) {
      return;
    }
    this.#lastMove = move;
    this.send(ctrlEvent('m', { x: move.x, y: move.y }));
  }
}
