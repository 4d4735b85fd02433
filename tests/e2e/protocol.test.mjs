// The controller page's wire formats, checked in node without a browser.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  browserCandidate,
  ctrlEvent,
  FrameAssembler,
  hostButton,
  parseChunk,
  pointerFraction,
  splitText,
  WheelAccumulator,
} from '../../server/web/protocol.js';

// One "video" message as the host builds it.
function chunk(frame, index, count, payload = []) {
  const buffer = new ArrayBuffer(8 + payload.length);
  const view = new DataView(buffer);
  view.setUint32(0, frame);
  view.setUint16(4, index);
  view.setUint16(6, count);
  new Uint8Array(buffer, 8).set(payload);
  return buffer;
}

describe('video chunks', () => {
  test('header fields are big-endian; impossible headers are refused', () => {
    const parsed = parseChunk(chunk(0x01020304, 2, 3, [9, 8]));
    assert.equal(parsed.frame, 0x01020304);
    assert.equal(parsed.index, 2);
    assert.equal(parsed.count, 3);
    assert.deepEqual([...parsed.payload], [9, 8]);
    assert.equal(parseChunk(new ArrayBuffer(7)), null);
    assert.equal(parseChunk(chunk(1, 0, 0)), null);
    assert.equal(parseChunk(chunk(1, 3, 3)), null);
    assert.deepEqual([...parseChunk(chunk(1, 0, 1)).payload], []); // an empty image
  });

  test('chunks in any order, interleaved with another frame, rebuild each frame', () => {
    const assembler = new FrameAssembler();
    assert.equal(assembler.push(chunk(1, 2, 3, [5])), null);
    assert.equal(assembler.push(chunk(2, 1, 2, [8])), null);
    assert.equal(assembler.push(chunk(1, 0, 3, [1, 2])), null);
    assert.equal(assembler.push(chunk(1, 0, 3, [7, 7])), null); // duplicate, ignored
    const first = assembler.push(chunk(1, 1, 3, [3, 4]));
    assert.equal(first.frame, 1);
    assert.deepEqual([...first.bytes], [1, 2, 3, 4, 5]);
    const second = assembler.push(chunk(2, 0, 2, [6]));
    assert.deepEqual([...second.bytes], [6, 8]);
    assert.equal(assembler.dropped, 0);
  });

  test('a frame older than the newest complete one is dropped and counted', () => {
    const assembler = new FrameAssembler();
    assembler.push(chunk(5, 0, 2, [1])); // frame 5 never completes in time
    assert.equal(assembler.push(chunk(6, 0, 1, [2])).frame, 6);
    assert.equal(assembler.push(chunk(5, 1, 2, [1])), null); // too late
    assert.equal(assembler.push(chunk(4, 0, 1, [1])), null); // older still
    assert.equal(assembler.push(chunk(9, 0, 1, [3])).frame, 9);
    assert.equal(assembler.dropped, 2); // 7 and 8 never arrived
    assert.equal(assembler.pending.size, 0);
  });

  test('frame numbers wrap around after 2^32 - 1', () => {
    const assembler = new FrameAssembler();
    assert.equal(assembler.push(chunk(0xffffffff, 0, 1, [1])).frame, 0xffffffff);
    assert.equal(assembler.push(chunk(0, 0, 1, [2])).frame, 0);
    assert.equal(assembler.push(chunk(0xfffffffe, 0, 1, [3])), null);
    assert.equal(assembler.dropped, 0);
  });

  test('inconsistent chunk counts and a flood of incomplete frames stay bounded', () => {
    const assembler = new FrameAssembler({ maxPending: 3 });
    assembler.push(chunk(1, 0, 2, [1]));
    assert.equal(assembler.push(chunk(1, 1, 3, [1])), null);
    assert.equal(assembler.malformed, 1);
    for (let frame = 2; frame < 50; frame++) {
      assembler.push(chunk(frame, 0, 2, [frame]));
    }
    assert.equal(assembler.pending.size, 3);
    assert.deepEqual([...assembler.pending.keys()].sort((a, b) => a - b), [47, 48, 49]);
    assert.deepEqual([...assembler.push(chunk(49, 1, 2, [0])).bytes], [49, 0]);
  });
});

describe('ctrl events', () => {
  test('browser buttons 0/1/2 become host buttons 0/2/1', () => {
    assert.equal(hostButton(0), 0);
    assert.equal(hostButton(1), 2);
    assert.equal(hostButton(2), 1);
    assert.equal(hostButton(3), null);
  });

  test('events carry "t" and leave out zero members', () => {
    assert.deepEqual(ctrlEvent('b', { b: 0, d: false }), { t: 'b' });
    assert.deepEqual(ctrlEvent('k', { vk: 65, d: true }), { t: 'k', vk: 65, d: true });
    assert.deepEqual(ctrlEvent('m', { x: 0, y: 0.5 }), { t: 'm', y: 0.5 });
  });

  test('wheel: 120 per notch, positive away from the user, small deltas summed', () => {
    const cases = [
      { name: 'one notch down in pixels', events: [{ deltaY: 100 }], w: -120 },
      { name: 'one notch up in pixels', events: [{ deltaY: -100 }], w: 120 },
      { name: 'three lines are one notch', events: [{ deltaY: 3, deltaMode: 1 }], w: -120 },
      { name: 'one page', events: [{ deltaY: -1, deltaMode: 2 }], w: 120 },
      { name: 'legacy wheelDeltaY wins', events: [{ deltaY: 53, wheelDeltaY: -240 }], w: -240 },
      { name: 'touchpad crumbs below a notch', events: [{ deltaY: 30 }, { deltaY: 30 }], w: 0 },
      {
        name: 'touchpad crumbs adding up',
        events: [{ deltaY: 40 }, { deltaY: 40 }, { deltaY: 40 }],
        w: -120,
      },
    ];
    for (const { name, events, w } of cases) {
      const wheel = new WheelAccumulator();
      events.forEach((event) => wheel.add(event));
      assert.equal(wheel.take(), w, name);
    }
    const wheel = new WheelAccumulator();
    wheel.add({ deltaY: 150 });
    assert.equal(wheel.take(), -120);
    wheel.add({ deltaY: 50 }); // the 50 left over plus 50 more make a notch
    assert.equal(wheel.take(), -120);
  });

  test('text is cut into pieces of at most 512 UTF-8 bytes between characters', () => {
    const bytes = (text) => new TextEncoder().encode(text).length;
    assert.deepEqual(splitText(''), []);
    assert.deepEqual(splitText('a'.repeat(512)), ['a'.repeat(512)]);
    assert.deepEqual(splitText('a'.repeat(513)), ['a'.repeat(512), 'a']);
    // a two-byte character that would straddle the limit moves to the next piece
    const straddling = splitText('a'.repeat(511) + 'ą' + 'b');
    assert.deepEqual(straddling, ['a'.repeat(511), 'ąb']);
    // four-byte characters: 128 of them fill exactly 512 bytes
    const emoji = splitText('😀'.repeat(129) + 'x');
    assert.deepEqual(emoji.map(bytes), [512, 5]);
    assert.equal(emoji.join(''), '😀'.repeat(129) + 'x');
  });

  test('pointer positions are fractions of the shown image, clamped', () => {
    const rect = { left: 10, top: 20, width: 200, height: 100 };
    assert.deepEqual(pointerFraction(10, 20, rect), { x: 0, y: 0 });
    assert.deepEqual(pointerFraction(110, 70, rect), { x: 0.5, y: 0.5 });
    assert.deepEqual(pointerFraction(500, -5, rect), { x: 1, y: 0 });
  });
});

describe('ICE candidates', () => {
  test("the host's empty sdpMid is left out so the m-line index counts", () => {
    const host = {
      candidate: 'candidate:1 1 udp 2122260223 192.0.2.2 50000 typ host',
      sdpMid: '',
      sdpMLineIndex: 0,
      usernameFragment: null,
    };
    assert.deepEqual(browserCandidate(host), { candidate: host.candidate, sdpMLineIndex: 0 });
    assert.deepEqual(browserCandidate({ ...host, sdpMid: '0', sdpMLineIndex: null }), {
      candidate: host.candidate,
      sdpMid: '0',
    });
    assert.equal(browserCandidate({ ...host, candidate: 'candidate:' }), null);
    assert.equal(browserCandidate({ ...host, candidate: '' }), null);
    assert.equal(browserCandidate('candidate:1'), null);
  });
});
