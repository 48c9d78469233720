// Server (owner): the server, the internet link, access keys and logs.

import { isLoopbackHost } from "./addresses.js";
import { $, APP, BASE, get, h, post, put, showError, toast } from "./core.js";
import { S, refresh, restart, showView } from "./shell.js";

// Built when forced or absent; updateServerView refreshes its live parts.
function serverView() {
  const el = h("div", { id: "server" },
    h("div", { class: "panel", id: "serverbox" }),
    h("div", { class: "panel", id: "linkbox" }),
    h("div", { class: "panel", id: "keysbox" },
      h("h2", null, "Access keys"),
      h("p", { class: "mut", id: "keyswhere" }),
      h("div", { id: "keylist" }, h("div", { class: "mut" }, "Loading…")),
      h("div", { class: "row" },
        h("input", { id: "keyname", class: "field", placeholder: "name, e.g. phone", autocomplete: "off",
          onkeydown: (e) => { if (e.key === "Enter") makeKey(); } }),
        h("button", { class: "btn", onclick: makeKey }, "Make a key"))),
    h("div", { id: "logs" }));
  drawKeysWhere(el.querySelector("#keyswhere"));
  drawServerBox(el.querySelector("#serverbox"));
  drawLinkBox(el.querySelector("#linkbox"));
  loadKeys(el.querySelector("#keylist"));
  return el;
}

function updateServerView() {
  if ($("keyswhere")) drawKeysWhere($("keyswhere"));
  if ($("serverbox")) drawServerBox($("serverbox"));
  if ($("linkbox")) drawLinkBox($("linkbox"));
}

function drawServerBox(box) {
  const st = S.st || {};
  const minutes = Math.round((Number(st.uptime) || 0) / 60);
  put(box,
    h("h2", null, "Server"),
    h("div", null, "brindlecast " + String(st.version || "") + " (build " + String(st.build || "") + ") · up " + minutes +
      " min · " + location.origin),
    h("div", { class: "mut" }, "Home: ", h("span", { class: "sel" }, String(st.home || ""))),
    h("div", { class: "row", style: "margin-top:10px" },
      h("button", { class: "btn", onclick: restart }, "Restart server"),
      h("button", { class: "btn danger", onclick: stopServer }, "Stop server"),
      h("button", { class: "btn", onclick: showLogs }, "Logs")));
}

// Which address another device opens: the internet link's while it is on,
// else this page's own, unless that one only works on this computer.
function keysAddress() {
  const link = S.st && S.st.link && typeof S.st.link === "object" ? S.st.link : null;
  if (link && link.url) return { address: String(link.url) };
  if (!isLoopbackHost(location.hostname)) return { address: location.origin + BASE };
  return { address: null, port: location.port };
}

function drawKeysWhere(el) {
  const { address, port } = keysAddress();
  const where = address !== null
    ? ["they open ", h("b", { class: "sel" }, address)]
    : ["they open this computer's address on your network, port " + port +
      " (for that the server listens beyond this computer: brindlecast serve --host 0.0.0.0), or the internet link's address"];
  const words = JSON.stringify([address, port]);
  if (el.dataset.words === words) return;
  el.dataset.words = words;
  put(el, "For other devices: ", where,
    ". There they type the key where the page asks for an access key. A key can make videos and see its own, nothing else.");
}

let linkStarting = false;

function drawLinkBox(box) {
  const link = S.st && S.st.link && typeof S.st.link === "object" ? S.st.link : null;
  let body;
  if (link && link.share) {
    const share = String(link.share);
    body = [
      h("div", null, "Open from anywhere: ", h("b", { class: "sel", id: "linkshare" }, share)),
      h("p", { class: "mut" }, "The key is in the link; whoever has it can make videos here. Stop ends it for everyone."),
      h("div", { class: "row" },
        h("button", { class: "btn", onclick: () => copyText(share) }, "Copy link"),
        h("button", { class: "btn danger", onclick: async () => {
          try {
            await post("api/link/stop");
          } catch (e) {
            showError(e);
          }
          refresh();
        } }, "Stop")),
    ];
  } else {
    const start = async (event) => {
      linkStarting = true;
      event.target.disabled = true;
      event.target.textContent = "Starting…";
      try {
        await post("api/link/start");
      } catch (e) {
        showError(e);
      }
      linkStarting = false;
      refresh();
    };
    body = [
      h("p", { class: "mut" }, "Off. Start gives an https address (Cloudflare quick tunnel, no account needed) that reaches this computer from any device."),
      h("button", { class: "btn primary", disabled: linkStarting, onclick: start }, linkStarting ? "Starting…" : "Start internet link"),
    ];
  }
  put(box, h("h2", null, "Internet link"), body);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    toast("Copied", "ok");
  } catch (e) {
    showError(e);
  }
}

async function makeKey() {
  const field = $("keyname");
  const name = field.value.trim();
  try {
    const made = await post("api/keys", { name });
    toast(["Key for " + name + ": ", h("b", { class: "sel" }, String(made.key))], "ok", 0);
    field.value = "";
  } catch (e) {
    showError(e);
  }
  loadKeys();
}

async function loadKeys(into) {
  let keys;
  try {
    keys = await get("api/keys");
  } catch (e) {
    return;
  }
  const list = into || $("keylist");
  if (!list) return;
  keys = Array.isArray(keys) ? keys : [];
  if (keys.length === 0) {
    put(list, h("div", { class: "mut" }, "No keys."));
    return;
  }
  put(list, keys.map((k) => {
    const name = String(k && k.name !== undefined ? k.name : "");
    const remove = async () => {
      try {
        await post("api/keys/" + encodeURIComponent(name) + "/remove");
      } catch (e) {
        showError(e);
      }
      loadKeys();
    };
    return h("div", { class: "item", "data-key": name },
      h("b", null, name),
      h("span", { class: "mut grow" }, String(k.created || "")),
      h("button", { class: "btn small danger", onclick: remove }, "Remove"));
  }));
}

async function showLogs() {
  let logs;
  try {
    logs = await get("api/logs");
  } catch (e) {
    showError(e);
    return;
  }
  const box = $("logs");
  if (!box) return;
  const text = (x) => (x ? String(x) : "(empty)");
  put(box, h("div", { class: "panel" },
    h("h2", null, "Server log"),
    h("pre", { class: "log", id: "serverlog" }, text(logs.server)),
    h("h2", { style: "margin-top:14px" }, "Worker log"),
    h("pre", { class: "log", id: "workerlog" }, text(logs.worker))));
  for (const pre of box.querySelectorAll("pre")) pre.scrollTop = pre.scrollHeight;
}

async function stopServer() {
  if (APP) {
    try {
      await APP.invoke("server_stop");
    } catch (e) {
      showError(e);
    }
  } else {
    try {
      await post("api/server/stop");
    } catch (e) {
      // the server may close the connection as it stops
    }
  }
  setTimeout(refresh, 1500);
}

let serverEl = null;

export const serverScreen = {
  label: () => "Server",
  menu: true,
  show() {
    serverEl = serverView();
    showView(serverEl);
  },
  // Built anew when it is not in the view; else its live parts.
  update() {
    if (!serverEl || !$("view").contains(serverEl)) serverScreen.show();
    else updateServerView();
  },
};
