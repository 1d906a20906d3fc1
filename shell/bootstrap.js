(() => {
  "use strict";
  // Page calls are POSTed to the IPC scheme, which the page's security policy allows; the reply is
  // the response. The host numbers every reply and channel message it sends to this page, and
  // they are handed on strictly in that order, whichever transport arrives first.
  const endpoint = "ipc://localhost/";
  const page = crypto.randomUUID();
  const held = new Map();
  const receivers = new Map();
  let next = 0;
  let lastChannel = 0;

  const deliver = (seq, run) => {
    held.set(seq, run);
    while (held.has(next)) {
      const handOver = held.get(next);
      held.delete(next);
      next += 1;
      try {
        handOver();
      } catch (error) {
        console.error(error);
      }
    }
  };

  const read = async (response) => {
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
    const text = await response.text();
    return type.startsWith("application/json") ? JSON.parse(text) : text;
  };

  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      let body;
      try {
        body = JSON.stringify(args);
      } catch (error) {
        reject(String(error));
        return;
      }
      fetch(endpoint + encodeURIComponent(cmd) + "?page=" + page, { method: "POST", body }).then(
        async (response) => {
          let settle;
          try {
            const value = await read(response);
            settle = () => (response.ok ? resolve(value) : reject(value));
          } catch (error) {
            settle = () => reject(String(error));
          }
          const seq = response.headers.get("Vossel-Seq");
          if (seq === null) settle();
          else deliver(Number(seq), settle);
        },
        (error) => reject(String(error)),
      );
    });

  const channel = (onmessage) => {
    lastChannel += 1;
    receivers.set(lastChannel, onmessage);
    return lastChannel;
  };

  // Called by the host only.
  const post = (to, seq, id, text) => {
    if (to !== page) return;
    deliver(seq, () => {
      const receiver = receivers.get(id);
      if (receiver) receiver(JSON.parse(text));
    });
  };

  const api = { invoke, channel };
  Object.defineProperty(api, "__post", { value: post });
  Object.defineProperty(window, "__VOSSEL__", { value: Object.freeze(api) });
})();
