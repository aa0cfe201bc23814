// Injected before the page's own scripts: the page's only way to the
// application. `invoke` resolves with the command's JSON result or rejects
// with its error text; `listen` calls back with each event's payload and
// returns a function that stops it; `platform` is the shell's ("linux" or
// "macos"). The file is one function expression: each shell injects it
// followed by the call with its platform, `("linux");`.
(function corvelBridge(platform) {
  const listeners = new Map();
  const handler = window.webkit.messageHandlers.corvel;
  Object.defineProperty(window, "corvel", {
    value: Object.freeze({
      platform: String(platform),
      invoke(name, args) {
        return handler.postMessage(JSON.stringify({ name: String(name), args: args ?? {} })).then(
          (result) => JSON.parse(result),
          (error) => { throw typeof error === "string" ? error : (error && error.message) || String(error); });
      },
      listen(name, callback) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(callback);
        return () => listeners.get(name).delete(callback);
      },
    }),
  });
  Object.defineProperty(window, "__corvelEmit", {
    value(name, payload) {
      for (const callback of listeners.get(name) ?? []) {
        try { callback(payload); } catch (error) { console.error(error); }
      }
    },
  });
})
