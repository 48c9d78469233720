// The window's command bridge, put on every page the window shows. Commands
// resolve with their result and reject with their error text.
(function () {
  const commands = ['server_ensure', 'server_start', 'server_stop'];
  function invoke(command) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (!commands.includes(command) || !handlers || !handlers[command])
      return Promise.reject(`unknown command: ${command}`);
    return handlers[command].postMessage(null).catch((e) => {
      throw e && typeof e.message === 'string' ? e.message : String(e);
    });
  }
  Object.defineProperty(window, 'brindlecastApp', { value: Object.freeze({ invoke }), enumerable: false });
})();
