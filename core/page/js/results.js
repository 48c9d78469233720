// The results: the grids of pictures and movies that My Content and Image
// Design show, and their cards.

import { $, BASE, errorText, filesQuery, get, h, put, showError } from "./core.js";
import { S } from "./shell.js";
import { publishButton } from "./site-box.js";
import { openPictureUrl } from "./stage-picture.js";

export function stateJobs() {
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

// A result's address; the access goes in the query, as media elements send
// no headers, and people copy these addresses to share a movie.
export function fileUrl(file) {
  const query = filesQuery(S.st ? S.st.filesToken : undefined);
  return BASE + "api/files/" + String(file).split("/").map(encodeURIComponent).join("/") + "?" + query;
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
  const publish = publishButton(entry);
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
export const gridElements = {};
export function gridNeedsLoad(id, force) {
  return force || !grids[id] || grids[id].mark !== libraryMark();
}

export async function loadGrid(id, filter) {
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
