// The controller's WebSocket to the rendezvous server (the /ws of the page's
// own origin), carrying JSON messages.

export function signallingURL(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

export class SignallingLink {
  #socket = null;

  // Called with each message object, and once when the link ends.
  onmessage = () => {};
  onclose = () => {};

  // Resolves once the link is open; rejects when it cannot be opened.
  open(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      this.#socket = socket;
      let opened = false;
      socket.onopen = () => {
        opened = true;
        resolve();
      };
      socket.onerror = () => {}; // a close event always follows
      socket.onclose = () => {
        if (this.#socket !== socket) {
          return; // closed on purpose
        }
        this.#socket = null;
        if (opened) {
          this.onclose();
        } else {
          reject(new Error('cannot reach the rendezvous server'));
        }
      };
      socket.onmessage = (event) => {
        if (typeof event.data !== 'string') {
          return;
        }
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          return;
        }
        if (message !== null && typeof message === 'object' && !Array.isArray(message)) {
          this.onmessage(message);
        }
      };
    });
  }

  send(message) {
    if (this.#socket?.readyState === WebSocket.OPEN) {
      this.#socket.send(JSON.stringify(message));
    }
  }

  close() {
    const socket = this.#socket;
    this.#socket = null;
    socket?.close();
  }
}
