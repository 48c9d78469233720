// My Content: the jobs being made and every result.

import { h, post, put, showError } from "./core.js";
import { refresh, showView } from "./shell.js";
import { gridElements, gridNeedsLoad, loadGrid, stateJobs } from "./results.js";
import { drawSiteBox } from "./site-box.js";

let contentEl = null;
let siteBox = null;
let jobsBox = null;

// Failed jobs stay under "Being made" this long after they finished.
const FAILED_SHOWN_MS = 600000;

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
  if (!contentEl) {
    const grid = h("div", { id: "libgrid", class: "vids" });
    gridElements.libgrid = grid;
    contentEl = h(
      "div",
      { id: "content" },
      (siteBox = h("div", { id: "sitebox" })),
      (jobsBox = h("div", { id: "jobsbox" })),
      h("div", { class: "panel" }, h("h2", null, "My Content"), grid),
    );
  }
  drawJobs();
  drawSiteBox(siteBox);
  if (gridNeedsLoad("libgrid", force)) loadGrid("libgrid", () => true);
  return contentEl;
}

// Jobs waiting or running, counted on the tab.
function activeJobs() {
  return stateJobs().filter((j) => j.status === "queued" || j.status === "running").length;
}

export const contentScreen = {
  label: () => (activeJobs() > 0 ? "My Content (" + activeJobs() + ")" : "My Content"),
  show: () => showView(contentView(true)),
  update: () => showView(contentView(false)),
};
