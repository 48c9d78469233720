// Server (owner): the server, the internet link, access keys and logs; and
// the Local/API switch in the header.

// Built when forced or absent; updateServerView refreshes its live parts.
function serverView() {
  return h("div", { id: "server", class: "panel" }, h("h2", null, "Server"));
}

function updateServerView() {}

// The Local/API switch for the header's status area; nothing until it is built.
function modeSwitch() {
  return null;
}
