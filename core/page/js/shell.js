// The shell around the screens: the tabs and the settings menu, the status
// area, the state poll, the server-down banner and the restart follow-up.
// Screens register here; the shell knows nothing of what is inside them.

import { $, APP, BASE, OWNER, api, errorText, h, post, put, sleep, toast } from "./core.js";

export const S = {
  tab: "movie",
  st: null, // the last reply of GET api/state
  up: true, // the server answered the last poll
  down: "stopped", // while not up: "stopped", or "lost"/"offline" when the connection is in doubt
  menu: false, // the settings menu is open
};

// The state knows whether objects can be selected (the selection model is
// there); before the first state nothing is refused.
export const canSelect = () => !S.st || !!S.st.canSelect;

const POLL_MS = 2000;
// A poll that gets no answer in this time counts as a server that is down.
const POLL_LIMIT_MS = 20000;

// The time between polls; tests shorten it through storage ("bc-poll-ms").
function pollInterval() {
  try {
    const ms = Number(localStorage.getItem("bc-poll-ms"));
    return Number.isFinite(ms) && ms >= 50 ? ms : POLL_MS;
  } catch (e) {
    return POLL_MS;
  }
}

// ---- Screens -----------------------------------------------------------------

// By key, in the order of their tabs. A screen is {label() (its tab's text
// now), menu (under the owner's settings menu), show() (puts it in the view
// when its tab is chosen), update() (optional: its live parts after each
// poll)}.
const screens = new Map();

export function addScreen(key, screen) {
  screens.set(key, screen);
}

// The owner's control before the status dot (the Local/API switch).
let headerControl = () => null;

export function setHeaderControl(make) {
  headerControl = make;
}

// Shows `el` as the view, leaving it alone when it is already there.
export function showView(el) {
  const view = $("view");
  if (view.childNodes.length !== 1 || view.firstChild !== el) put(view, el);
}

export function chooseTab(tab) {
  S.tab = tab;
  S.menu = false;
  render();
}

export function render() {
  renderTabs();
  const screen = screens.get(S.tab);
  if (screen) screen.show();
}

// The live parts of the shown screen.
function update() {
  const screen = screens.get(S.tab);
  if (screen && screen.update) screen.update();
}

// ---- Header ----------------------------------------------------------------

let drawnTabs = "";
let drawnStatus = "";

export function renderTabs() {
  const all = [...screens.entries()];
  const tabs = all.filter(([, screen]) => !screen.menu).map(([key, screen]) => [key, screen.label()]);
  const settings = all.filter(([, screen]) => screen.menu).map(([key, screen]) => [key, screen.label()]);
  const onSettings = settings.some(([key]) => key === S.tab);
  // Rebuilt only when something shown changed, so that a click in progress is not lost.
  const tabsKey = JSON.stringify([S.tab, S.menu, tabs, OWNER]);
  if (tabsKey !== drawnTabs || !$("tabs").firstChild) {
    drawnTabs = tabsKey;
    const buttons = tabs.map(([key, label]) =>
      h("button", { class: S.tab === key ? "on" : null, "data-tab": key, onclick: () => chooseTab(key) }, label),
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
          h("div", { class: "drop-menu" }, settings.map(([key, label]) =>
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
  const statusKey = JSON.stringify([S.up, S.down, !!st, apiMode, st && st.apiOk, st && st.apiError, st && st.api && st.api.url,
    OWNER && S.up && st ? [st.mode] : null]);
  if (statusKey === drawnStatus && $("srv").firstChild) return;
  drawnStatus = statusKey;
  let text;
  if (!S.up) text = S.down === "stopped" ? "server stopped" : "no connection";
  else if (!st) text = "…";
  else if (apiMode && st.apiOk) text = h("span", { title: st.api && st.api.url ? String(st.api.url) : null }, "GPU server");
  else if (apiMode) text = h("span", { class: "bad", title: st.apiError ? String(st.apiError) : null }, "GPU server not answering");
  else text = OWNER ? "this computer" : "shared with you";
  put(
    $("srv"),
    OWNER && S.up && st ? headerControl() : null,
    h("span", { class: S.up && (!apiMode || st.apiOk) ? "dot on" : "dot" }),
    h("span", { class: "state" }, text),
  );
}

// ---- The state poll ----------------------------------------------------------

let pollsPending = 0;
let pollsSent = 0;
let pollShown = 0;

export async function refresh() {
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
    // A server that answered with an error (a tunnel's 502 too) is reached but not running.
    const down = failure.unanswered || "stopped";
    if (S.up || S.down !== down) {
      S.up = false;
      S.down = down;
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
  update();
}

// The timer's tick: skipped while a poll is still out.
function tick() {
  if (pollsPending === 0) refresh();
}

// The first view and the poll that keeps it current.
export function startShell() {
  render();
  refresh();
  setInterval(tick, pollInterval());
}

// ---- Server down and restart -------------------------------------------------

function hideBanner() {
  const banner = $("banner");
  banner.hidden = true;
  put(banner);
}

function showDown() {
  const banner = $("banner");
  if (S.down !== "stopped") {
    showLost(banner);
    return;
  }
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
    put(banner, what, " ", h("span", null, "Start it from brindlecastApp, or run: brindlecast serve"));
  } else {
    put(banner, what, " ", h("span", null, "Ask its owner to start it."));
  }
  banner.hidden = false;
}

// The server is elsewhere and nothing answered: the network is as likely
// as the server. The poll goes on, and its first answer hides this.
function showLost(banner) {
  const what = h("b", null, "Lost the connection to the brindlecast server.");
  const next = S.down === "offline"
    ? "This device is offline; the page reconnects by itself when the network is back."
    : "Check this device's network; the page reconnects by itself. If the network is fine, the server may have stopped: " +
      (OWNER ? "start it with brindlecast serve." : "ask its owner to start it.");
  put(banner, what, " ", h("span", null, next));
  banner.hidden = false;
}

export async function restart() {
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
