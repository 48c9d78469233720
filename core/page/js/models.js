// Models (owner): where the models are, getting ready, one panel per role,
// models of one's own, the Python runtime and disk space. The page only asks
// and shows: long work runs on the server as a task, followed by its label.

import { $, OWNER, confirmThen, errorText, get, h, human, post, put, showError, sleep, toast } from "./core.js";
import { S, chooseTab, refresh, showView } from "./shell.js";
import { askApi } from "./mode.js";

// The models-folder chooser, when open.
let chooser;
// The last space report.
let spaceReport;

const ROLE = [
  ["video", "Video", "Makes the final video from your picture and drag."],
  ["image", "Pictures", "Makes a picture from words, to start from."],
  ["director", "Understanding", "Looks at the picture and what you selected and dragged, and writes the plan for the video."],
  ["select", "Selection", "Finds every object; click to select: whole person, head, nose."],
  ["fill", "Fill", "Paints what was behind an object you moved."],
];

// The newest task with exactly this label.
function task(label) {
  const tasks = S.st && Array.isArray(S.st.tasks) ? S.st.tasks : [];
  let found = null;
  for (const t of tasks) if (t && t.label === label) found = t;
  return found;
}

const running = (t) => !!t && t.status === "running";
const failed = (t) => !!t && t.status === "failed";

function stateModels() {
  return S.st && Array.isArray(S.st.models) ? S.st.models.filter((m) => m && typeof m === "object") : [];
}

function stateMissing() {
  const m = S.st && S.st.missing && typeof S.st.missing === "object" ? S.st.missing : {};
  return { runtime: !!m.runtime, models: Array.isArray(m.models) ? m.models : [], bytes: Number(m.bytes) || 0 };
}

const knownFree = () => (S.st && typeof S.st.free === "number" ? S.st.free : null);

// Posts, then refreshes; a failure shows its text.
async function act(path, body) {
  try {
    await post(path, body);
  } catch (e) {
    showError(e);
  }
  refresh();
}

function progressBar(t) {
  const done = Number(t.done) || 0;
  const total = Number(t.total) || 0;
  const percent = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  let line = human(done) + " of " + human(total);
  if (t.what) {
    const what = String(t.what);
    const cut = what.lastIndexOf(": ");
    line += " · " + (cut >= 0 ? what.slice(cut + 2) : what);
  }
  return h("div", { class: "progress" },
    h("div", { class: "bar" }, h("div", { class: "i", style: "width:" + percent.toFixed(1) + "%" })),
    h("div", { class: "mut small" }, line));
}

function taskError(t) {
  return failed(t) ? h("div", { class: "bad" }, String(t.error || "failed")) : null;
}

// The screen is rebuilt whole at every poll: what is being typed survives it.
function drawModels() {
  const focused = document.activeElement && document.activeElement.id;
  const kept = {};
  for (const id of ["addrepo", "addrole"]) if ($(id)) kept[id] = $(id).value;
  showView(modelsView());
  for (const [id, value] of Object.entries(kept)) if ($(id)) $(id).value = value;
  if ((focused === "addrepo" || focused === "addrole") && $(focused)) $(focused).focus();
  const loc = $("locpath");
  if (focused === "locpath" && loc) {
    loc.focus();
    loc.setSelectionRange(loc.value.length, loc.value.length);
  }
}

export const modelsScreen = { label: () => "Models", menu: true, show: drawModels, update: drawModels };

function modelsView() {
  return h("div", { id: "models" },
    locationPanel(),
    readyPanel(),
    ROLE.map(rolePanel),
    addPanel(),
    runtimePanel(),
    spacePanel());
}

// ---- Where the models are -------------------------------------------------------

function locationPanel() {
  if (chooser) return chooserPanel();
  const st = S.st || {};
  const move = task("move models");
  const free = knownFree();
  return h("div", { class: "panel", id: "locbox" },
    h("h2", null, "Where the models are"),
    h("div", { class: "row" },
      h("div", { class: "grow" },
        h("b", { class: "sel" }, st.modelsDir ? String(st.modelsDir) : ""),
        st.modelsMissing
          ? h("div", { class: "bad" }, "This folder is not there: is the drive plugged in? Plug it in, or choose another place (Change…) and download the models again.")
          : h("div", { class: "mut" }, free === null ? "" : human(free) + " free on that disk")),
      h("button", { class: "btn", disabled: running(move), onclick: () => openLocation(false) },
        running(move) ? "Moving…" : "Change…")),
    running(move) || failed(move) ? [Number(move.total) > 0 ? progressBar(move) : null, taskError(move)] : null,
    unfinishedMove(move));
}

// The models-folder chooser; `first` is its first-time form.
async function openLocation(first) {
  const loc = { first: !!first, drives: null, path: "", current: "" };
  chooser = loc;
  redrawModels();
  try {
    const answer = await get("api/drives");
    if (chooser !== loc) return;
    loc.drives = Array.isArray(answer.drives) ? answer.drives : [];
    loc.current = answer.current ? String(answer.current) : "";
    loc.path = loc.current;
  } catch (e) {
    if (chooser === loc) chooser = undefined;
    showError(e);
  }
  redrawModels();
}

function redrawModels() {
  if (S.tab === "models") drawModels();
}

function closeLocation() {
  chooser = undefined;
  redrawModels();
}

function neededBytes() {
  const installed = stateModels().filter((m) => m.installed).reduce((sum, m) => sum + (Number(m.bytes) || 0), 0);
  return Math.max(1e9, stateMissing().bytes + installed);
}

// The drive whose row is marked for the folder in the field.
function chosenDrive(drives, text) {
  if (!text) return null;
  const exact = drives.find((d) => d.suggest && String(d.suggest) === text);
  if (exact) return exact;
  let best = null;
  for (const d of drives) {
    const p = String(d.path || "");
    if (p && text.startsWith(p) && (!best || p.length > String(best.path).length)) best = d;
  }
  return best;
}

function chooserPanel() {
  const loc = chooser;
  const need = neededBytes();
  let body;
  if (loc.drives === null) body = h("div", { class: "mut" }, "Looking at the disks…");
  else {
    const chosen = chosenDrive(loc.drives, loc.path);
    body = [
      h("div", { class: "drives" }, loc.drives.map((d) => {
        const pick = () => {
          loc.path = String(d.suggest || d.path || "");
          redrawModels();
        };
        const low = typeof d.free === "number" && d.free < need;
        return h("label", { class: d === chosen ? "on" : null, onclick: pick },
          h("input", { type: "radio", name: "drive", checked: d === chosen }),
          h("b", null, String(d.path || "")),
          d.label ? " " + String(d.label) : null,
          d.kind === "removable" || d.kind === "network" ? h("span", { class: "tag mut" }, String(d.kind)) : null,
          h("span", { class: low ? "bad grow" : "mut grow" },
            human(Number(d.free) || 0) + " free of " + human(Number(d.total) || 0)));
      })),
      h("label", { class: "f" }, "Folder",
        h("input", { id: "locpath", class: "field", value: loc.path, oninput: (e) => {
          loc.path = e.target.value;
          // Marks the drive the text is now on, keeping the caret where typing goes on.
          redrawModels();
        } })),
      h("div", { class: "row" },
        h("button", { class: "btn primary", disabled: !!loc.busy, onclick: applyLocation }, loc.first ? "Install here" : "Move the models here"),
        loc.first
          ? h("button", { class: "btn", onclick: () => { closeLocation(); act("api/ready"); } }, "Use the usual place")
          : h("button", { class: "btn", onclick: closeLocation }, "Cancel"),
        loc.first
          ? h("button", { class: "btn", title: "Nothing is downloaded: the models run on a GPU server",
            onclick: () => { closeLocation(); askApi(); } }, "Use the API instead (no download)")
          : null),
    ];
  }
  return h("div", { class: "panel", id: "locbox" },
    h("h2", null, loc.first ? "Where should the models be installed?" : "Move the models"),
    h("p", { class: "mut" }, "They need about " + human(need) + ". Any disk works, an external drive too (it must be plugged in when you make movies; a fast USB 3 or SSD drive keeps loading quick)."),
    body);
}

// Asks for the models folder and follows the move to its end; fails with the move's error.
async function moveModels(folder, first) {
  const answer = await post("api/models/location", { path: folder });
  toast("Models: " + folder + (first ? "" : " (moving what is installed)"), "ok");
  for (let round = 0; round < 3600; round++) {
    await sleep(1000);
    await refresh();
    const tasks = S.st && Array.isArray(S.st.tasks) ? S.st.tasks : [];
    const t = tasks.find((x) => x && x.id === answer.task);
    if (!running(t)) {
      if (failed(t)) throw new Error(String(t.error || "the move failed"));
      break;
    }
  }
}

// A move that stopped half way (the program was ended): moving to the same
// folder again finishes it.
function unfinishedMove(move) {
  const m = S.st && S.st.modelsMove && typeof S.st.modelsMove === "object" ? S.st.modelsMove : null;
  if (!m || typeof m.to !== "string" || running(move)) return null;
  const finish = async () => {
    try {
      await moveModels(m.to, false);
    } catch (e) {
      toast(errorText(e), "err", 0);
    }
    refresh();
  };
  return h("div", { class: "row", id: "moveunfinished" },
    h("div", { class: "bad grow" }, String(m.text || "") + (m.finish ? ": " + String(m.finish) : "")),
    h("button", { class: "btn small primary", onclick: finish }, "Finish the move"));
}

async function applyLocation() {
  const loc = chooser;
  if (!loc || loc.busy) return;
  loc.busy = true;
  const folder = ($("locpath") ? $("locpath").value : loc.path).trim();
  try {
    if (folder && folder !== loc.current) await moveModels(folder, loc.first);
    if (chooser === loc) chooser = undefined;
    if (loc.first) {
      await post("api/ready");
      toast("Downloading the models to " + (folder || loc.current) + ". You can follow it here.", "ok", 8000);
    }
    refresh();
  } catch (e) {
    if (chooser === loc) chooser = undefined;
    toast(errorText(e), "err", 0);
    refresh();
  }
  redrawModels();
}

// ---- Get everything ready -------------------------------------------------------------

// Only what is true here: without a GPU the video model cannot make finals.
function whereItRuns() {
  if (S.st && S.st.gpu === false)
    return "Previews run on this computer; final movies need an NVIDIA GPU, or the API mode (the models on a GPU server).";
  return "Everything runs on this computer.";
}

function readyPanel() {
  const missing = stateMissing();
  const ready = task("get ready");
  let body;
  if (!missing.runtime && missing.models.length === 0) {
    body = h("div", null, "✅ Everything is installed: the Python runtime and a model for every job.");
  } else {
    const parts = [];
    if (missing.runtime) parts.push("the Python runtime");
    if (missing.models.length) parts.push(missing.models.length + (missing.models.length > 1 ? " models" : " model"));
    const free = knownFree();
    body = h("div", { class: "row" },
      h("div", { class: "grow" },
        h("b", null, "One click: "), parts.join(" and "),
        h("div", { class: "mut" },
          "About " + human(missing.bytes + (missing.runtime ? 8e9 : 0)) + " to download · " +
            (free === null ? "" : human(free) + " free on this disk") + ". " + whereItRuns())),
      h("button", { class: "btn primary", disabled: running(ready), onclick: () => act("api/ready") },
        running(ready) ? "Getting ready…" : "Get everything ready"));
  }
  let follow = null;
  if (running(ready) || failed(ready)) {
    const lines = Array.isArray(ready.lines) ? ready.lines.slice(-8).map(String) : [];
    // A failure's summary comes first; the tool's own last lines under it.
    follow = [Number(ready.total) > 0 ? progressBar(ready) : null, taskError(ready),
      lines.length ? h("pre", { class: "log" }, lines.join("\n")) : null];
  }
  return h("div", { class: "panel", id: "readybox" }, h("h2", null, "Get everything ready"), body, follow);
}

// ---- One panel per role -------------------------------------------------------------------

function modelRow(m) {
  const id = String(m.id);
  const install = task("install " + id);
  const busy = running(install);
  const size = Number(m.bytes) > 0 ? human(Number(m.bytes)) : "size known after download";
  let facts = [m.repo, m.license, size].map((x) => (x === undefined || x === null ? "" : String(x))).join(" · ");
  if (m.revision) facts += " · version " + String(m.revision).slice(0, 8);
  const path = "api/models/" + encodeURIComponent(id) + "/";
  const buttons = [];
  if (m.installed && !m.active) buttons.push(h("button", { class: "btn small", onclick: () => act(path + "use") }, "Use"));
  if (m.installed) {
    buttons.push(h("button", {
      class: "btn small",
      title: "Check every file and download again what is damaged (or newer)",
      disabled: busy,
      onclick: () => act(path + "reinstall"),
    }, busy ? "Checking…" : "Repair"));
    buttons.push(h("button", {
      class: "btn small danger",
      onclick: () => confirmThen("Remove " + String(m.name) + " (" + size + ")?", () => act(path + "remove")),
    }, "Remove"));
  } else {
    buttons.push(h("button", { class: "btn small primary", disabled: busy, onclick: () => act(path + "install") },
      busy ? "Downloading…" : "Install"));
    if (m.custom) buttons.push(h("button", { class: "btn small danger", onclick: () => act(path + "remove") }, "Forget"));
  }
  return h("div", { class: m.active ? "item active" : "item", "data-model": id },
    h("div", { class: "grow" },
      h("b", null, String(m.name || id)),
      m.active ? h("span", { class: "tag" }, "in use") : m.default ? h("span", { class: "tag mut" }, "recommended") : null,
      m.about ? h("div", { class: "mut" }, String(m.about)) : null,
      h("div", { class: "mut small" }, facts),
      busy ? progressBar(install) : null,
      taskError(install)),
    h("div", { class: "row" }, buttons));
}

function rolePanel([role, heading, about]) {
  return h("div", { class: "panel", "data-role": role },
    h("h2", null, heading),
    h("p", { class: "mut" }, about),
    stateModels().filter((m) => m.role === role).map(modelRow));
}

// ---- A model of one's own -------------------------------------------------------------------

async function addModel() {
  const repo = $("addrepo").value.trim();
  const role = $("addrole").value;
  try {
    const added = await post("api/models/add", { repo, role });
    toast("Added " + String(added && added.name !== undefined ? added.name : repo) + ". Install it below.", "ok");
    $("addrepo").value = "";
  } catch (e) {
    showError(e);
  }
  refresh();
}

function addPanel() {
  return h("div", { class: "panel", id: "addbox" },
    h("h2", null, "Add your own model"),
    h("p", { class: "mut" }, "A newer or different model from Hugging Face: a diffusers picture-to-video model (Video), a diffusers words-to-picture model (Pictures), or a transformers vision-language model (Understanding). It downloads like the others, and Use switches to it."),
    h("div", { class: "row" },
      h("input", { id: "addrepo", class: "field grow", placeholder: "owner/name, e.g. Wan-AI/Wan2.2-TI2V-5B-Diffusers", autocomplete: "off" }),
      h("select", { id: "addrole", class: "field" },
        ROLE.slice(0, 3).map(([role, heading]) => h("option", { value: role }, heading))),
      h("button", { class: "btn", onclick: addModel }, "Add")));
}

// ---- Python runtime -------------------------------------------------------------------------

function runtimePanel() {
  const ready = !!(S.st && S.st.runtime);
  const setup = task("setup");
  const lines = setup && Array.isArray(setup.lines) ? setup.lines.map(String) : [];
  let log = null;
  if ((running(setup) || failed(setup) || lines.some((l) => l.startsWith("WARNING"))) && lines.length)
    log = h("pre", { class: "log" }, lines.join("\n"));
  // A failed set-up says so, its summary before the tool's lines.
  const state = failed(setup) && !ready ? h("b", { class: "bad" }, "Set-up failed") : h("b", null, ready ? "Ready" : "Not set up");
  return h("div", { class: "panel", id: "runtimebox" },
    h("h2", null, "Python runtime"),
    h("div", { class: "row" },
      h("div", { class: "grow" },
        state,
        failed(setup) ? h("div", { class: "bad", id: "setupfailure" }, String(setup.error || "failed")) : null,
        h("div", { class: "mut" }, "PyTorch, diffusers, transformers and SAM 2 in their own folder (about 8 GB). Needs Python 3.10+ on this computer.")),
      h("button", { class: ready ? "btn" : "btn primary", disabled: running(setup), onclick: () => act("api/runtime/setup") },
        ready ? "Reinstall / update" : "Set up")),
    log);
}

// ---- Space ------------------------------------------------------------------------------------

function spacePanel() {
  const box = h("div", { class: "panel", id: "spacebox" }, h("h2", null, "Space"), h("div", { class: "mut" }, "Loading…"));
  if (spaceReport) drawSpace(box);
  loadSpace(false);
  return box;
}

let spaceLoading = false;

async function loadSpace(force) {
  if (!force && spaceReport && Date.now() - spaceReport.at < 15000) return;
  if (spaceLoading && !force) return;
  spaceLoading = true;
  try {
    const report = await get("api/space");
    spaceReport = { report, at: Date.now() };
    const box = $("spacebox");
    if (box) drawSpace(box);
  } catch (e) {
    // the report is only a help; its absence says enough
  } finally {
    spaceLoading = false;
  }
}

function drawSpace(box) {
  const r = spaceReport.report || {};
  const models = Array.isArray(r.models) ? r.models : [];
  const size = (x) => Number(x) || 0;
  const all = models.reduce((sum, m) => sum + size(m && m.bytes), 0);
  const unused = models.filter((m) => m && !m.active).reduce((sum, m) => sum + size(m.bytes), 0);
  const sameForm = (label, bytes) => "Clear " + label.toLowerCase() + " (" + human(bytes) + ")?";
  const rows = [
    ["unused", "Models not in use", unused, () => "Remove the installed models that are not in use (" + human(unused) + ")?", false],
    ["partial", "Unfinished downloads", size(r.partial), null, false],
    ["cache", "Python download cache", size(r.cache), null, false],
    ["uploads", "Pictures people started from", size(r.uploads), () => "Clear the pictures people started from? Queued jobs that use them will fail.", true],
    ["runtime", "Python runtime", size(r.runtime), () => "Remove the Python runtime? Nothing can be made until it is set up again (Get everything ready).", true],
  ];
  const clear = async (what) => {
    try {
      const answer = await post("api/space/clean", { what });
      toast("Freed " + human(Number(answer.freed) || 0), "ok");
    } catch (e) {
      showError(e);
    }
    await loadSpace(true);
    refresh();
  };
  put(box,
    h("h2", null, "Space"),
    h("div", null,
      h("b", null, typeof r.free === "number" ? human(r.free) + " free" : "Free space unknown"),
      h("span", { class: "mut" }, " · models " + human(all) + " · in " + String(r.home || ""))),
    h("div", { class: "space" }, rows.map(([what, label, bytes, ask, warn]) =>
      h("div", { class: "item", "data-clean": what },
        h("span", { class: "grow" }, label),
        h("span", { class: "mut" }, human(bytes)),
        h("button", {
          class: warn ? "btn small danger" : "btn small",
          disabled: bytes === 0,
          onclick: () => confirmThen(ask ? ask() : sameForm(label, bytes), () => clear(what)),
        }, "Clear")))),
    h("p", { class: "mut small" }, "Your videos and pictures: " + human(size(r.outputs)) + " (never cleared here)."));
}

// ---- First run -------------------------------------------------------------------------------

function nothingMissing(missing) {
  return missing.runtime === false && (!Array.isArray(missing.models) || missing.models.length === 0);
}

// Once per browser, on the owner's first visit: where the models go, or
// getting everything ready.
export async function firstRun() {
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
