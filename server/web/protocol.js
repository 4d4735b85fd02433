// The host's wire formats, without any browser API, so node can test them:
// "video" chunks, "ctrl" events and the ICE candidate shape.

export const CHUNK_HEADER_BYTES = 8;
export const MAX_TEXT_BYTES = 512;
export const WHEEL_NOTCH = 120;

// One "video" message: u32 frame number, u16 chunk index, u16 chunk count,
// all big-endian, then a piece of the JPEG. null when it cannot be one.
export function parseChunk(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < CHUNK_HEADER_BYTES) {
    return null;
  }
  const view = new DataView(buffer);
  const frame = view.getUint32(0);
  const index = view.getUint16(4);
  const count = view.getUint16(6);
  if (count === 0 || index >= count) {
    return null;
  }
  return { frame, index, count, payload: new Uint8Array(buffer, CHUNK_HEADER_BYTES) };
}

// Frame numbers are u32 and wrap; a is newer than b when it lies less than
// half the number space ahead.
export function isNewerFrame(a, b) {
  const ahead = (a - b) >>> 0;
  return ahead !== 0 && ahead < 0x80000000;
}

// Rebuilds JPEG frames from chunks that arrive in any order, interleaved with
// other frames' chunks, or never. Only frames newer than the newest complete
// one are kept: the picture must stay current, not complete.
export class FrameAssembler {
  constructor({ maxPending = 8 } = {}) {
    this.maxPending = maxPending;
    this.pending = new Map(); // frame number -> { count, parts, received, bytes }
    this.newest = null; // number of the newest complete frame
    this.dropped = 0; // frames that never completed before a newer one did
    this.malformed = 0;
  }

  // Takes one message; returns { frame, bytes } when it completes a frame.
  push(buffer) {
    const chunk = parseChunk(buffer);
    if (chunk === null) {
      this.malformed++;
      return null;
    }
    if (this.newest !== null && !isNewerFrame(chunk.frame, this.newest)) {
      return null; // a late piece of a frame we are already past
    }
    let entry = this.pending.get(chunk.frame);
    if (entry === undefined) {
      entry = { count: chunk.count, parts: new Array(chunk.count), received: 0, bytes: 0 };
      this.pending.set(chunk.frame, entry);
      this.#limitPending();
    } else if (entry.count !== chunk.count) {
      this.malformed++;
      return null;
    }
    if (entry.parts[chunk.index] !== undefined) {
      return null; // duplicate
    }
    entry.parts[chunk.index] = chunk.payload;
    entry.received++;
    entry.bytes += chunk.payload.byteLength;
    if (entry.received < entry.count) {
      return null;
    }
    return this.#complete(chunk.frame, entry);
  }

  #complete(frame, entry) {
    const bytes = new Uint8Array(entry.bytes);
    let offset = 0;
    for (const part of entry.parts) {
      bytes.set(part, offset);
      offset += part.byteLength;
    }
    // Every number between the last complete frame and this one is a frame
    // that was lost, left incomplete, or overtaken.
    if (this.newest !== null) {
      this.dropped += ((frame - this.newest) >>> 0) - 1;
    }
    this.newest = frame;
    for (const number of [...this.pending.keys()]) {
      if (!isNewerFrame(number, frame)) {
        this.pending.delete(number);
      }
    }
    return { frame, bytes };
  }

  // A lossy link leaves frames incomplete for ever; keep only the newest few.
  #limitPending() {
    while (this.pending.size > this.maxPending) {
      let oldest = null;
      for (const number of this.pending.keys()) {
        if (oldest === null || isNewerFrame(oldest, number)) {
          oldest = number;
        }
      }
      this.pending.delete(oldest);
    }
  }
}

// Browser MouseEvent.button (0 left, 1 middle, 2 right) to the host's "b"
// (0 left, 1 right, 2 middle); null for buttons the host does not know.
export function hostButton(browserButton) {
  return { 0: 0, 1: 2, 2: 1 }[browserButton] ?? null;
}

// Turns wheel events into the host's "w": 120 per notch, positive away from
// the user. Touchpads report many small deltas; they are summed and sent as
// whole notches, since the host counts any non-zero "w" as at least one notch.
export class WheelAccumulator {
  constructor() {
    this.sum = 0;
  }

  // deltaY as in WheelEvent (positive = towards the user), deltaMode 0 pixels,
  // 1 lines, 2 pages; wheelDeltaY, where the browser has it, is already in
  // 120ths of a notch with the host's sign.
  add({ deltaY = 0, deltaMode = 0, wheelDeltaY = 0 }) {
    if (wheelDeltaY) {
      this.sum += wheelDeltaY;
    } else {
      const perUnit = [WHEEL_NOTCH / 100, WHEEL_NOTCH / 3, WHEEL_NOTCH][deltaMode] ?? 0;
      this.sum -= deltaY * perUnit;
    }
  }

  // The whole notches gathered so far, in "w" units; the rest is kept.
  take() {
    const notches = Math.trunc(this.sum / WHEEL_NOTCH) + 0; // + 0 turns -0 into 0
    this.sum -= notches * WHEEL_NOTCH;
    return notches * WHEEL_NOTCH;
  }
}

// Text as "u" payloads of at most MAX_TEXT_BYTES UTF-8 bytes each, cut only
// between characters (the host drops a longer text whole).
export function splitText(text, maxBytes = MAX_TEXT_BYTES) {
  const bytes = new TextEncoder().encode(text);
  const decoder = new TextDecoder();
  const pieces = [];
  let start = 0;
  while (start < bytes.length) {
    let end = Math.min(start + maxBytes, bytes.length);
    // Step back over continuation bytes (10xxxxxx) to a character's start.
    while (end < bytes.length && end > start && (bytes[end] & 0xc0) === 0x80) {
      end--;
    }
    pieces.push(decoder.decode(bytes.subarray(start, end)));
    start = end;
  }
  return pieces;
}

// A position on the shown image as the fractions 0..1 the host expects.
export function pointerFraction(clientX, clientY, rect) {
  const clamp = (value) => Math.min(1, Math.max(0, value));
  return {
    x: rect.width > 0 ? clamp((clientX - rect.left) / rect.width) : 0,
    y: rect.height > 0 ? clamp((clientY - rect.top) / rect.height) : 0,
  };
}

// The host sends "sdpMid": "" with "sdpMLineIndex": 0, meaning "the m-line at
// that index"; browsers refuse an empty mid, so it is left out then.
export function browserCandidate(data) {
  if (data === null || typeof data !== 'object' || typeof data.candidate !== 'string') {
    return null;
  }
  if (data.candidate === '' || data.candidate === 'candidate:') {
    return null; // the host's "could not render" and end-of-candidates forms
  }
  const init = { candidate: data.candidate };
  if (typeof data.sdpMid === 'string' && data.sdpMid !== '') {
    init.sdpMid = data.sdpMid;
  }
  if (Number.isInteger(data.sdpMLineIndex)) {
    init.sdpMLineIndex = data.sdpMLineIndex;
  }
  if (init.sdpMid === undefined && init.sdpMLineIndex === undefined) {
    init.sdpMLineIndex = 0;
  }
  if (typeof data.usernameFragment === 'string') {
    init.usernameFragment = data.usernameFragment;
  }
  return init;
}

// "123 456 789", "123-456-789" and the like, as the 9 digits the server knows.
export function normaliseHostID(text) {
  return String(text).replace(/[\s-]/g, '');
}

// What the person at the controller should read for a refusal.
export function refusalMessage(error) {
  switch (error) {
    case 'wrong password':
      return 'Wrong password. Check the 6-digit password shown on the other computer.';
    case 'too many attempts':
      return 'Too many wrong passwords. The other computer refuses new attempts for a few minutes.';
    case 'unknown ID':
      return 'No computer with this ID is online. Check the ID.';
    default:
      return `The other computer refused the connection: ${error}`;
  }
}

// One "ctrl" event in the host's JSON form: "t" always, every other member
// left out when it is 0, false or empty (the host reads a missing one as that).
export function ctrlEvent(t, fields = {}) {
  const event = { t };
  for (const [key, value] of Object.entries(fields)) {
    if (value !== 0 && value !== false && value !== '' && value !== undefined && value !== null) {
      event[key] = value;
    }
  }
  return event;
}
