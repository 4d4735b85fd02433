// Draws the host's JPEG frames on the canvas and sizes the canvas to the
// window ("fit") or to the image's own pixels.

import { isNewerFrame } from './protocol.js';

export class ScreenView {
  #next = null; // the newest frame waiting to be decoded
  #decoding = false;
  #drawn = null; // number of the frame on the canvas
  #fit = true;

  // onDrawn(frameNumber) after each frame reaches the canvas.
  constructor(canvas, container, { onDrawn = () => {} } = {}) {
    this.canvas = canvas;
    this.container = container;
    this.context = canvas.getContext('2d', { alpha: false });
    this.onDrawn = onDrawn;
    this.skipped = 0; // complete frames overtaken while another was decoding
    this.undecodable = 0;
    new ResizeObserver(() => this.layout()).observe(container);
  }

  // Takes a complete frame; when frames come faster than they decode, only the
  // newest waiting one is decoded.
  show({ frame, bytes }) {
    if (this.#next !== null) {
      this.skipped++;
    }
    this.#next = { frame, blob: new Blob([bytes], { type: 'image/jpeg' }) };
    if (!this.#decoding) {
      this.#decodeLoop();
    }
  }

  reset() {
    this.#next = null;
    this.#drawn = null;
    this.canvas.width = 0;
    this.canvas.height = 0;
    this.layout();
  }

  setFit(fit) {
    this.#fit = fit;
    this.layout();
  }

  layout() {
    const { width, height } = this.canvas;
    if (width === 0 || height === 0) {
      this.canvas.style.width = '0px';
      this.canvas.style.height = '0px';
      return;
    }
    let scale = 1;
    if (this.#fit) {
      scale = Math.min(this.container.clientWidth / width, this.container.clientHeight / height);
      if (!(scale > 0)) {
        scale = 1;
      }
    }
    this.canvas.style.width = `${Math.floor(width * scale)}px`;
    this.canvas.style.height = `${Math.floor(height * scale)}px`;
  }

  async #decodeLoop() {
    this.#decoding = true;
    while (this.#next !== null) {
      const { frame, blob } = this.#next;
      this.#next = null;
      let bitmap;
      try {
        bitmap = await createImageBitmap(blob);
      } catch {
        this.undecodable++;
        continue;
      }
      if (this.#drawn !== null && !isNewerFrame(frame, this.#drawn)) {
        bitmap.close();
        continue;
      }
      if (bitmap.width !== this.canvas.width || bitmap.height !== this.canvas.height) {
        this.canvas.width = bitmap.width;
        this.canvas.height = bitmap.height;
        this.layout();
      }
      this.context.drawImage(bitmap, 0, 0);
      bitmap.close();
      this.#drawn = frame;
      this.onDrawn(frame);
    }
    this.#decoding = false;
  }
}
