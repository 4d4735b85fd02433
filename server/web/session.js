// One remote session: asks the rendezvous server to connect to a host,
// answers the host's offer, trickles ICE candidates both ways, and hands out
// what arrives on the host's "video" and "ctrl" data channels.

import { browserCandidate, FrameAssembler, refusalMessage } from './protocol.js';
import { SignallingLink, signallingURL } from './signalling.js';

const OFFER_TIMEOUT_MS = 20000;

export class RemoteSession {
  #link = new SignallingLink();
  #pc = null;
  #ctrl = null;
  #remoteSet = false;
  #earlyCandidates = [];
  #queue = Promise.resolve(); // messages are handled one after another
  #offerTimer = null;
  #ended = false;
  #connectedOnce = false;

  // hooks: onState(text, state), onFrame({frame, bytes}), onChunkBytes(n), onEnd(message)
  constructor({ hostID, password, iceServers, hooks }) {
    this.hostID = hostID;
    this.password = password;
    this.iceServers = iceServers;
    this.hooks = hooks;
    this.assembler = new FrameAssembler();
  }

  async start(location) {
    this.hooks.onState('Connecting to the rendezvous server…', 'signalling');
    this.#link.onmessage = (message) => {
      this.#queue = this.#queue.then(() => this.#handle(message)).catch((error) => {
        this.#end(`Signalling failed: ${error.message}`);
      });
    };
    this.#link.onclose = () => {
      // Once the peer connection is up the server is no longer needed.
      if (!this.#connectedOnce) {
        this.#end('Lost the connection to the rendezvous server.');
      }
    };
    try {
      await this.#link.open(signallingURL(location));
    } catch {
      this.#end('Cannot reach the rendezvous server.');
      return;
    }
    this.#link.send({ type: 'connect', to: this.hostID, password: this.password });
    this.hooks.onState('Waiting for the other computer…', 'waiting');
    this.#offerTimer = setTimeout(
      () => this.#end('The other computer did not answer. Is it still online?'),
      OFFER_TIMEOUT_MS,
    );
  }

  // Sends one "ctrl" event; dropped while the channel is not open.
  sendControl(event) {
    if (this.#ctrl?.readyState === 'open') {
      this.#ctrl.send(JSON.stringify(event));
    }
  }

  close() {
    this.#ended = true;
    this.#stop();
  }

  async #handle(message) {
    if (this.#ended) {
      return;
    }
    if (message.type === 'error') {
      this.#end(refusalMessage(String(message.error ?? '')));
      return;
    }
    if (message.from !== this.hostID) {
      return;
    }
    if (message.type === 'offer') {
      await this.#answer(message.data);
    } else if (message.type === 'ice') {
      const candidate = browserCandidate(message.data);
      if (candidate === null) {
        return;
      }
      if (this.#remoteSet) {
        await this.#pc.addIceCandidate(candidate).catch(() => {});
      } else {
        this.#earlyCandidates.push(candidate);
      }
    }
  }

  async #answer(offer) {
    clearTimeout(this.#offerTimer);
    this.#pc?.close();
    const pc = new RTCPeerConnection({ iceServers: this.iceServers });
    this.#pc = pc;
    this.#remoteSet = false;
    pc.onicecandidate = (event) => {
      if (event.candidate) {
        this.#link.send({ type: 'ice', to: this.hostID, data: event.candidate.toJSON() });
      }
    };
    pc.onconnectionstatechange = () => this.#onConnectionState(pc);
    pc.ondatachannel = (event) => this.#adopt(event.channel);

    await pc.setRemoteDescription(offer);
    this.#remoteSet = true;
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    this.#link.send({
      type: 'answer',
      to: this.hostID,
      data: { type: answer.type, sdp: answer.sdp },
    });
    for (const candidate of this.#earlyCandidates.splice(0)) {
      await pc.addIceCandidate(candidate).catch(() => {});
    }
    this.hooks.onState('Connecting to the other computer…', 'connecting');
  }

  #adopt(channel) {
    if (channel.label === 'video') {
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (event) => {
        if (!(event.data instanceof ArrayBuffer)) {
          return;
        }
        this.hooks.onChunkBytes(event.data.byteLength);
        const frame = this.assembler.push(event.data);
        if (frame !== null) {
          this.hooks.onFrame(frame);
        }
      };
    } else if (channel.label === 'ctrl') {
      this.#ctrl = channel;
    }
  }

  #onConnectionState(pc) {
    if (pc !== this.#pc || this.#ended) {
      return;
    }
    switch (pc.connectionState) {
      case 'connected':
        this.#connectedOnce = true;
        this.hooks.onState('Connected', 'connected');
        break;
      case 'disconnected':
        this.hooks.onState('Connection interrupted, waiting for it to come back…', 'interrupted');
        break;
      case 'failed':
      case 'closed':
        this.#end(
          this.#connectedOnce
            ? 'Lost the connection to the other computer.'
            : 'Could not reach the other computer over the network.',
        );
        break;
    }
  }

  #end(message) {
    if (this.#ended) {
      return;
    }
    this.#ended = true;
    this.#stop();
    this.hooks.onEnd(message);
  }

  #stop() {
    clearTimeout(this.#offerTimer);
    this.#ctrl = null;
    this.#pc?.close();
    this.#pc = null;
    this.#link.close();
  }
}
