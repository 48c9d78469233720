// The shell around the screens: tabs and the settings menu, the status area,
// the key form, the state poll, the server-down banner, the restart
// follow-up and the first run.

const S = {
  tab: "movie",
  st: null, // the last reply of GET api/state
  up: true, // the server answered the last poll
  menu: false, // the settings menu is open
  loc: undefined, // the models-folder chooser, when open
  space: undefined, // the last space report
};

const TABS = [
  ["image", "Image Design"],
  ["movie", "Movie Design"],
  ["content", "My Content"],
];
const SETTINGS = [
  ["models", "Models"],
  ["server", "Server"],
];

const POLL_MS = 2000;
// A poll that gets no answer in this time counts as a server that is down.
const POLL_LIMIT_MS = 20000;

// ---- The key form ----------------------------------------------------------

function askKey() {
  if ($("keyform")) return;
  put($("tabs"));
  put($("srv"));
  const input = h("input", { id: "keyin", class: "field grow", placeholder: "access key (bc-…)", autocomplete: "off" });
  const open = (event) => {
    event.preventDefault();
    const key = input.value.trim();
    if (!key) return input.focus();
    try {
      localStorage.setItem("bc-key", key);
    } catch (e) {
      // the reload then finds no key and asks again
    }
    location.reload();
  };
  put(
    $("view"),
    h(
      "div",
      { id: "keyform", class: "panel" },
      h("h2", null, "Access key"),
      h("p", { class: "mut" }, "This brindlecast belongs to someone else. Ask them for an access key (they make one under Server → Access keys)."),
      h("form", { class: "row", onsubmit: open }, input, h("button", { class: "btn primary", type: "submit" }, "Open")),
    ),
  );
  input.focus();
}

// ---- Header ----------------------------------------------------------------

function activeJobs() {
  const jobs = S.st && Array.isArray(S.st.jobs) ? S.st.jobs : [];
  return jobs.filter((j) => j && (j.status === "queued" || j.status === "running")).length;
}

function chooseTab(tab) {
  S.tab = tab;
  S.menu = false;
  render();
}

let drawnTabs = "";
let drawnStatus = "";

function renderTabs() {
  const count = activeJobs();
  const onSettings = SETTINGS.some(([key]) => key === S.tab);
  // Rebuilt only when something shown changed, so that a click in progress is not lost.
  const tabsKey = JSON.stringify([S.tab, S.menu, count, OWNER]);
  if (tabsKey !== drawnTabs || !$("tabs").firstChild) {
    drawnTabs = tabsKey;
    const buttons = TABS.map(([key, label]) =>
      h("button", { class: S.tab === key ? "on" : null, "data-tab": key, onclick: () => chooseTab(key) },
        key === "content" && count > 0 ? label + " (" + count + ")" : label),
    );
    let menu = null;
    if (OWNER) {
      menu = h(
        "div",
        { class: "menu" },
        h("button", {
          class: onSettings ? "on" : null,
          title: "Settings",
          "aria-label": "Settings",
          onclick: () => {
            S.menu = !S.menu;
            renderTabs();
          },
        }, "⚙"),
        S.menu &&
          h("div", { class: "drop-menu" }, SETTINGS.map(([key, label]) =>
            h("button", { class: S.tab === key ? "on" : null, "data-tab": key, onclick: () => chooseTab(key) }, label))),
      );
    }
    put($("tabs"), buttons, menu);
  }
  renderStatus();
}

function renderStatus() {
  const st = S.st;
  const apiMode = !!st && st.mode === "api";
  const statusKey = JSON.stringify([S.up, !!st, apiMode, st && st.apiOk, st && st.apiError, st && st.api && st.api.url,
    OWNER && S.up && st ? [st.mode] : null]);
  if (statusKey === drawnStatus && $("srv").firstChild) return;
  drawnStatus = statusKey;
  let text;
  if (!S.up) text = "server stopped";
  else if (!st) text = "…";
  else if (apiMode && st.apiOk) text = h("span", { title: st.api && st.api.url ? String(st.api.url) : null }, "GPU server");
  else if (apiMode) text = h("span", { class: "bad", title: st.apiError ? String(st.apiError) : null }, "GPU server not answering");
  else text = OWNER ? "this computer" : "shared with you";
  put(
    $("srv"),
    OWNER && S.up && st ? modeSwitch() : null,
    h("span", { class: S.up && (!apiMode || st.apiOk) ? "dot on" : "dot" }),
    h("span", { class: "state" }, text),
  );
}

// ---- Screens ---------------------------------------------------------------

// Shows `el` as the view, leaving it alone when it is already there.
function showView(el) {
  const view = $("view");
  if (view.childNodes.length !== 1 || view.firstChild !== el) put(view, el);
}

function render() {
  renderTabs();
  if (S.tab === "movie") showView(createView());
  else renderLive(true);
}

let serverElement = null;

// The live parts of the shown screen; Movie Design redraws itself.
function renderLive(force) {
  const view = $("view");
  if (S.tab === "image") showView(imageView(force));
  else if (S.tab === "content") showView(contentView(force));
  else if (S.tab === "models") keepTyping(() => showView(modelsView()));
  else if (S.tab === "server") {
    if (force || !serverElement || !view.contains(serverElement)) {
      serverElement = serverView();
      showView(serverElement);
    } else updateServerView();
  }
}

// Models is rebuilt whole at every poll: what is being typed survives it.
function keepTyping(rebuild) {
  const focused = document.activeElement && document.activeElement.id;
  const kept = {};
  for (const id of ["addrepo", "addrole"]) if ($(id)) kept[id] = $(id).value;
  rebuild();
  for (const [id, value] of Object.entries(kept)) if ($(id)) $(id).value = value;
  if ((focused === "addrepo" || focused === "addrole") && $(focused)) $(focused).focus();
  const loc = $("locpath");
  if (focused === "locpath" && loc) {
    loc.focus();
    loc.setSelectionRange(loc.value.length, loc.value.length);
  }
}

// ---- The state poll ----------------------------------------------------------

let pollsPending = 0;
let pollsSent = 0;
let pollShown = 0;

async function refresh() {
  const sent = ++pollsSent;
  pollsPending++;
  let st = null;
  let failure = null;
  try {
    st = await api("GET", "api/state", undefined, POLL_LIMIT_MS);
  } catch (e) {
    failure = e;
  } finally {
    pollsPending--;
  }
  // A reply that arrives after a newer one is old news.
  if (sent < pollShown) return;
  pollShown = sent;
  if (failure) {
    if (errorText(failure).includes("access key")) return;
    if (S.up) {
      S.up = false;
      showDown();
    }
  } else {
    S.st = st;
    if (!S.up) {
      S.up = true;
      hideBanner();
    }
  }
  renderTabs();
  if (S.tab !== "movie") renderLive(false);
}

// The timer's tick: skipped while a poll is still out.
function tick() {
  if (pollsPending === 0) refresh();
}

// ---- Server down and restart -------------------------------------------------

function hideBanner() {
  const banner = $("banner");
  banner.hidden = true;
  put(banner);
}

function showDown() {
  const banner = $("banner");
  const what = h("b", null, "The brindlecast server is not running.");
  if (APP) {
    const start = async () => {
      put(banner, "Starting the server…");
      try {
        await APP.invoke("server_start");
        location.reload();
      } catch (e) {
        toast(errorText(e), "err");
        showDown();
      }
    };
    put(banner, what, h("button", { class: "btn primary", onclick: start }, "Start it"));
  } else if (OWNER) {
    put(banner, what, h("span", null, "Start it from brindlecastApp, or run: brindlecast serve"));
  } else {
    put(banner, what, h("span", null, "Ask its owner to start it."));
  }
  banner.hidden = false;
}

async function restart() {
  try {
    await post("api/server/restart");
  } catch (e) {
    // the server may close the connection as it stops
  }
  toast("Restarting…");
  for (let round = 0; round < 60; round++) {
    await sleep(1000);
    try {
      const res = await fetch(BASE + "api/health", { cache: "no-store" });
      if (res.ok) {
        toast("The server is back.", "ok");
        refresh();
        return;
      }
    } catch (e) {
      // not back yet
    }
  }
  toast("The server did not come back; see the logs.", "err");
}

// ---- First run ---------------------------------------------------------------

function nothingMissing(missing) {
  return missing.runtime === false && (!Array.isArray(missing.models) || missing.models.length === 0);
}

async function firstRun() {
  try {
    if (localStorage.getItem("bc-first-run") !== null) return;
  } catch (e) {
    return;
  }
  for (let round = 0; round < 20 && !S.st; round++) await sleep(500);
  const st = S.st;
  if (!OWNER || !st || !st.missing || st.mode === "api") return;
  try {
    localStorage.setItem("bc-first-run", new Date().toISOString());
  } catch (e) {
    // it runs again next time
  }
  const missing = st.missing;
  if (nothingMissing(missing)) return;
  const bytes = Number(missing.bytes) || 0;
  const installed = Array.isArray(st.models) && st.models.some((m) => m && m.installed);
  if (!st.modelsChosen && !installed) {
    chooseTab("models");
    openLocation(true);
    toast("Welcome! First choose where the models go (about " + human(bytes) + ").", "ok", 12000);
    return;
  }
  try {
    await post("api/ready");
    chooseTab("models");
    const total = bytes + (missing.runtime ? 8e9 : 0);
    toast("Welcome! brindlecast is downloading its models (about " + human(total) + "). You can follow it here.", "ok", 12000);
  } catch (e) {
    chooseTab("models");
    toast("Getting ready: " + errorText(e), "err", 0);
  }
}
