// The page runtime the desktop shell injects at document start into the main frame of
// app://localhost only. The shell appends the call with its bridge token: (...)("<token>").
// Documented in shell/README.md ("Page runtime").
(function (token) {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.hoshipal;
  if (!channel || typeof channel.postMessage !== "function") return;
  // Taken now, before any page script runs, so later changes to these globals do not matter.
  const postMessage = channel.postMessage.bind(channel);
  const parse = JSON.parse;

  // Every answer arrives as JSON text (the shell never sends script), parsed here so
  // that object keys keep the order the core gave them.
  function post(message) {
    return postMessage(message).then(function (text) {
      return parse(text);
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string") {
      return Promise.reject(new Error("the command name must be a string"));
    }
    return post({ token: token, kind: "invoke", cmd: cmd, args: args === undefined ? {} : args });
  }

  function shell(op, args) {
    return post({ token: token, kind: "shell", op: op, args: args === undefined ? {} : args });
  }

  function nothing() {
    return undefined;
  }

  // Events from the shell (the tray's menu, the push-to-talk key): one events.next call stays open and is asked
  // again after each answer. Started by the first listener.
  const listeners = [];
  function pollEvents() {
    shell("events.next", {}).then(function (event) {
      for (const listener of listeners.slice()) {
        try {
          listener(event);
        } catch (e) {
          // One listener's fault must not stop the others or the loop.
        }
      }
      pollEvents();
    }, nothing);
  }
  function listen(listener) {
    if (typeof listener !== "function") throw new TypeError("the listener must be a function");
    listeners.push(listener);
    if (listeners.length === 1) pollEvents();
  }

  const api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    window: Object.freeze({
      startDragging: function () {
        return shell("window.startDragging", {}).then(nothing);
      },
      setAlwaysOnTop: function (on) {
        return shell("window.setAlwaysOnTop", { on: on }).then(nothing);
      },
      close: function () {
        return shell("window.close", {}).then(nothing);
      },
      setInputRegion: function (rects) {
        return shell("window.setInputRegion", { rects: rects === undefined ? null : rects }).then(nothing);
      },
      capabilities: function () {
        return shell("window.capabilities", {});
      },
    }),
    events: Object.freeze({ listen: listen }),
    tray: Object.freeze({
      setMuted: function (on) {
        return shell("tray.setMuted", { on: on }).then(nothing);
      },
    }),
    pushToTalk: Object.freeze({
      set: function (shortcut) {
        return shell("pushToTalk.set", { shortcut: shortcut });
      },
    }),
    autostart: Object.freeze({
      isEnabled: function () {
        return shell("autostart.get", {});
      },
      setEnabled: function (on) {
        return shell("autostart.set", { on: on });
      },
    }),
    dialog: Object.freeze({
      open: function (options) {
        return shell("dialog.open", options === undefined ? {} : options);
      },
    }),
    convertFileSrc: function (path) {
      return "asset://localhost/" + encodeURIComponent(String(path));
    },
  });

  Object.defineProperty(window, "hoshipal", { value: api, enumerable: true });
  Object.defineProperty(window, "__HOSHIPAL_INTERNALS__", {
    value: Object.freeze({ invoke: invoke }),
  });

  // Drag regions: a primary-button press on an element that itself carries the
  // attribute moves the window. The shell uses the native press it recorded.
  window.addEventListener(
    "mousedown",
    function (event) {
      if (event.button !== 0) return;
      const target = event.target;
      if (!(target instanceof Element) || !target.hasAttribute("data-hoshipal-drag-region")) return;
      event.preventDefault();
      shell("window.startDragging", { x: event.screenX, y: event.screenY }).catch(nothing);
    },
    true,
  );
})
