// Server (owner): the server, the internet link, access keys and logs; and
// the Local/API switch in the header.

// Built when forced or absent; updateServerView refreshes its live parts.
function serverView() {
  const el = h("div", { id: "server" },
    h("div", { class: "panel", id: "serverbox" }),
    h("div", { class: "panel", id: "linkbox" }),
    h("div", { class: "panel", id: "keysbox" },
      h("h2", null, "Access keys"),
      h("p", { class: "mut" }, "For other devices: they open this page and type a key. A key can make videos and see its own, nothing else."),
      h("div", { id: "keylist" }, h("div", { class: "mut" }, "Loading…")),
      h("div", { class: "row" },
        h("input", { id: "keyname", class: "field", placeholder: "name, e.g. phone", autocomplete: "off",
          onkeydown: (e) => { if (e.key === "Enter") makeKey(); } }),
        h("button", { class: "btn", onclick: makeKey }, "Make a key"))),
    h("div", { id: "logs" }));
  drawServerBox(el.querySelector("#serverbox"));
  drawLinkBox(el.querySelector("#linkbox"));
  loadKeys(el.querySelector("#keylist"));
  return el;
}

function updateServerView() {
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

// ---- The Local/API switch ----------------------------------------------------------

function modeSwitch() {
  const api = S.st && S.st.mode === "api";
  return h("span", { id: "modeswitch", class: "switch", title: "Local: the models on this computer. API: the models on the GPU server (RunPod)." },
    h("button", { id: "modelocal", class: api ? null : "on", onclick: () => api && setMode("local") }, "Local"),
    h("button", { id: "modeapi", class: api ? "on" : null, onclick: () => api || setMode("api") }, "API"));
}

async function setMode(mode, address, key) {
  const body = address !== undefined ? { mode, url: address, key } : { mode };
  let answer;
  try {
    answer = await post("api/mode", body);
  } catch (e) {
    if (mode === "api" && address === undefined) {
      let el = null;
      const byHand = h("button", { class: "btn small", onclick: () => { el.remove(); askApi(); } }, "Enter an address by hand…");
      el = toast([errorText(e), " ", byHand], "err", 0);
    } else {
      toast("Switching failed: " + errorText(e), "err", 0);
    }
    return;
  }
  const build = answer && answer.server && answer.server.build !== undefined ? answer.server.build : "";
  toast(mode === "api" ? "API mode: the models run on the GPU server (build " + build + ")." : "Local mode: the models run on this computer.", "ok");
  // Pictures live on the server that has them: the open one is let go and
  // Movie Design is built anew (its movie settings stay).
  if (C.img) {
    C.pic++;
    Object.assign(C, {
      img: null, imgId: null, w: 0, h: 0, objects: null, hover: null, stack: null, level: 0, items: [], gone: [],
      sel: -1, undo: [], redo: [], plate: null, plateKey: "", drag: null, crop: null, stay: null, stayKey: null,
      canvas: null, info: "",
    });
    stageEls = null; // the stage comes back with its drop prompt
  }
  movieScreen = null;
  await refresh();
  render();
}

function askApi() {
  let el = null;
  const present = S.st && S.st.api && S.st.api.url ? String(S.st.api.url) : "";
  const url = h("input", { id: "apiurl", class: "field", value: present, placeholder: "https://example-words.trycloudflare.com", autocomplete: "off" });
  const key = h("input", { id: "apikey", class: "field", placeholder: "access key bc-…", autocomplete: "off" });
  const go = () => {
    const address = url.value.trim();
    const typed = key.value.trim();
    el.remove();
    setMode("api", address, typed);
  };
  el = toast(h("div", { class: "apiask" },
    h("b", null, "Use the GPU server (API)"),
    h("div", { class: "small" }, "The address and access key of the brindlecast server with the models (on the GPU server: brindlecast link on)."),
    url,
    key,
    h("div", { class: "row", style: "margin-top:6px" },
      h("button", { id: "apigo", class: "btn primary small", onclick: go }, "Connect"),
      h("button", { class: "btn small", onclick: () => el.remove() }, "Cancel"))), null, 0);
  url.focus();
}
