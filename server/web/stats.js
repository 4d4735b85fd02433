// Frames per second and kilobytes per second over the last second.

export class StreamStats {
  #frames = 0;
  #bytes = 0;
  #since = performance.now();
  fps = 0;
  kbps = 0;

  frameDrawn() {
    this.#frames++;
  }

  bytesReceived(n) {
    this.#bytes += n;
  }

  // Call about once a second.
  sample() {
    const now = performance.now();
    const seconds = (now - this.#since) / 1000;
    if (seconds > 0) {
      this.fps = this.#frames / seconds;
      this.kbps = this.#bytes / 1024 / seconds;
    }
    this.#frames = 0;
    this.#bytes = 0;
    this.#since = now;
  }
}
