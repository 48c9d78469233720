// My Content: the jobs being made and every result; the result grids and
// cards that Image Design shares.

let contentScreen = null;

// Failed jobs stay under "Being made" this long after they finished.
const FAILED_SHOWN_MS = 600000;

function stateJobs() {
  return S.st && Array.isArray(S.st.jobs) ? S.st.jobs.filter((j) => j && typeof j === "object") : [];
}

function doneCount() {
  return stateJobs().filter((j) => j.status === "done").length;
}

// What a grid was loaded at: the done count alone stays equal when old jobs
// are pruned while a new one finishes, so the newest finished job counts too.
function libraryMark() {
  let newest = "";
  for (const j of stateJobs()) {
    if (j.status !== "done") continue;
    const at = String(j.finished || "") + " " + String(j.id || "");
    if (at > newest) newest = at;
  }
  return doneCount() + "|" + newest;
}

// A result's address; the access goes in the query, as media elements send no headers.
function fileUrl(file) {
  return BASE + "api/files/" + String(file).split("/").map(encodeURIComponent).join("/") + "?" + authQuery();
}

function cardInfo(entry) {
  const what =
    entry.kind === "image"
      ? "Picture " + entry.width + "×" + entry.height
      : "Movie · " + entry.mode + " · " + entry.quality + " · " + entry.frames + " frames / " + entry.seconds + " s";
  return entry.prompt ? what + " · " + entry.prompt : what;
}

function card(entry) {
  const url = fileUrl(entry.file);
  const media =
    entry.kind === "image"
      ? h("img", { src: url, loading: "lazy", alt: "" })
      : h("video", { src: url, controls: true, preload: "metadata", playsinline: true });
  const name = String(entry.file).split("/").pop();
  const actions = [];
  if (entry.kind === "image" && entry.image) {
    actions.push(
      h("button", {
        class: "btn small primary",
        onclick: () => Promise.resolve().then(() => openPictureUrl(url, entry.image)).catch((e) => showError(e)),
      }, "Make a movie"),
    );
  }
  actions.push(h("a", { class: "btn small", href: url, download: name }, "Download"));
  const publish = typeof publishButton === "function" ? publishButton(entry) : null;
  if (publish) actions.push(publish);
  return h("div", { class: "card", "data-file": entry.file }, media, h("div", { class: "small mut info" }, cardInfo(entry)), h("div", { class: "row" }, actions));
}

const EMPTY_GRID = {
  imggrid: "No pictures yet: describe one on the right.",
  libgrid: "Nothing yet. Make a picture in Image Design, or a movie in Movie Design.",
};

// Per grid: the mark it was loaded at and its cards by file, so that a reload
// keeps the cards that stay (a playing movie goes on playing).
const grids = {};
// The grids' elements by id: a screen is built before it is in the page.
const gridElements = {};
let jobsBox = null;

function gridNeedsLoad(id, force) {
  return force || !grids[id] || grids[id].mark !== libraryMark();
}

async function loadGrid(id, filter) {
  const grid = gridElements[id] || $(id);
  const g = grids[id] || (grids[id] = { mark: null, cards: new Map() });
  g.mark = libraryMark();
  const load = (g.loads = (g.loads || 0) + 1);
  let entries;
  try {
    const list = await get("api/library");
    entries = (Array.isArray(list) ? list : []).filter((e) => e && typeof e.file === "string" && filter(e));
  } catch (e) {
    if (load !== g.loads) return;
    g.cards.clear();
    put(grid, h("p", { class: "mut" }, errorText(e)));
    return;
  }
  if (load !== g.loads) return; // a newer load answers for it
  if (entries.length === 0) {
    g.cards.clear();
    put(grid, h("p", { class: "mut" }, EMPTY_GRID[id] || ""));
    return;
  }
  const cards = new Map();
  for (const entry of entries) cards.set(entry.file, g.cards.get(entry.file) || card(entry));
  for (const child of [...grid.children]) if (![...cards.values()].includes(child)) child.remove();
  // Results only ever arrive newest first, so the cards kept stay in order and
  // only new ones are inserted: moving a playing video would pause it.
  let i = 0;
  for (const el of cards.values()) {
    const at = grid.children[i];
    if (at !== el) grid.insertBefore(el, at || null);
    i++;
  }
  g.cards = cards;
}

// ---- The jobs being made ----------------------------------------------------

function jobsShown() {
  const now = Date.now();
  return stateJobs()
    .filter((j) => {
      if (j.status === "queued" || j.status === "running") return true;
      if (j.status !== "failed") return false;
      const finished = Date.parse(j.finished);
      return Number.isFinite(finished) && now - finished < FAILED_SHOWN_MS;
    })
    .reverse();
}

async function cancelJob(id) {
  try {
    await post("api/jobs/" + encodeURIComponent(id) + "/cancel");
    await refresh();
  } catch (e) {
    showError(e);
  }
}

function jobRow(job) {
  const percent = Math.round((Number(job.progress) || 0) * 100);
  return h(
    "div",
    { class: "job", "data-job": job.id },
    h("b", null, job.kind === "image" ? "Picture" : "Movie"),
    " ",
    h("span", { class: "mut what" }, job.status + " · " + (job.message || "")),
    job.status === "running" && h("div", { class: "bar grow" }, h("div", { class: "i", style: "width:" + percent + "%" })),
    job.status !== "failed" && h("button", { class: "btn small danger", onclick: () => cancelJob(job.id) }, "Cancel"),
    job.plan && job.plan.prompt && h("div", { class: "small mut plan" }, "✨ " + job.plan.prompt),
  );
}

// Rows by job id with what their shape was made from; progress and message
// are updated in place, so that a click on Cancel is not lost to a redraw.
let jobRows = new Map();

function drawJobs() {
  const jobs = jobsShown();
  if (jobs.length === 0) {
    jobRows = new Map();
    put(jobsBox);
    return;
  }
  const rows = new Map();
  for (const job of jobs) {
    const shape = JSON.stringify([job.kind, job.status, job.plan && job.plan.prompt]);
    const old = jobRows.get(job.id);
    if (old && old.shape === shape) {
      old.el.querySelector(".what").textContent = job.status + " · " + (job.message || "");
      const bar = old.el.querySelector(".bar .i");
      if (bar) bar.style.width = Math.round((Number(job.progress) || 0) * 100) + "%";
      rows.set(job.id, old);
    } else rows.set(job.id, { shape, el: jobRow(job) });
  }
  jobRows = rows;
  let panel = jobsBox.querySelector(".panel");
  if (!panel) {
    panel = h("div", { class: "panel" }, h("h2", null, "Being made"));
    put(jobsBox, panel);
  }
  const wanted = [...rows.values()].map((r) => r.el);
  for (const child of [...panel.querySelectorAll(":scope > .job")]) if (!wanted.includes(child)) child.remove();
  wanted.forEach((el, i) => {
    const at = panel.children[i + 1]; // after the heading
    if (at !== el) panel.insertBefore(el, at || null);
  });
}

// The screen's element, built once and shown again; each call redraws its live parts.
function contentView(force) {
  if (!contentScreen) {
    const grid = h("div", { id: "libgrid", class: "vids" });
    gridElements.libgrid = grid;
    contentScreen = h(
      "div",
      { id: "content" },
      h("div", { id: "sitebox" }),
      (jobsBox = h("div", { id: "jobsbox" })),
      h("div", { class: "panel" }, h("h2", null, "My Content"), grid),
    );
  }
  drawJobs();
  if (typeof drawSiteBox === "function") drawSiteBox();
  if (gridNeedsLoad("libgrid", force)) loadGrid("libgrid", () => true);
  return contentScreen;
}
