// Image Design: pictures from words.

import { $, OWNER, get, h, post, put, showError, sleep, toast } from "./core.js";
import { S, showView } from "./shell.js";
import { gridElements, gridNeedsLoad, loadGrid } from "./results.js";

const SIZES = [
  ["1280x720", "Wide 16:9"],
  ["720x1280", "Tall 9:16"],
  ["1024x1024", "Square"],
  ["1536x864", "Wide, large"],
  ["864x1536", "Tall, large"],
];

let imageEl = null;
let painting = false;

// The picture job body: the seed -1 asks for a new one; text that is no
// number goes as NaN, which JSON writes as null and the server refuses.
function pictureBody() {
  const [width, height] = $("makesize").value.split("x").map(Number);
  const seed = $("makeseed").value.trim();
  return { kind: "image", prompt: $("makewords").value.trim(), width, height, seed: seed === "" ? -1 : Number(seed) };
}

// Polls the job until it ends, without a limit; tick sees it at each round.
async function waitJob(id, tick) {
  for (;;) {
    await sleep(1500);
    const jobs = await get("api/jobs");
    const job = Array.isArray(jobs) ? jobs.find((j) => j && j.id === id) : undefined;
    if (!job) throw new Error("the job is gone");
    tick(job);
    if (job.status === "done" || job.status === "failed" || job.status === "cancelled") return job;
  }
}

async function makePicture() {
  const body = pictureBody();
  if (!body.prompt) {
    toast("Write what the picture should show.", "err");
    return;
  }
  const button = $("makego");
  painting = true;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  button.textContent = "Painting…";
  try {
    const job = await post("api/jobs", body);
    const done = await waitJob(job.id, (j) => {
      button.textContent = "Painting… " + Math.round((Number(j.progress) || 0) * 100) + "%";
    });
    if (done.status !== "done") throw new Error(done.message || done.status);
    await loadGrid("imggrid", (e) => e.kind === "image");
  } catch (e) {
    showError(e, "Making the picture failed: ");
  } finally {
    painting = false;
    button.removeAttribute("aria-busy");
    button.textContent = "Make picture";
    imageView(false);
  }
}

function imageHint() {
  if (S.st && S.st.canImage) return ["Pictures are made on this computer's GPU in seconds. Then press ", '"Make a movie"', " on one."];
  return OWNER ? "Making pictures needs the picture model: ⚙ → Models → Get everything ready." : "Making pictures is not set up here yet.";
}

// The screen's element, built once and shown again; each call redraws its live parts.
function imageView(force) {
  if (!imageEl) {
    const grid = h("div", { id: "imggrid", class: "vids" });
    gridElements.imggrid = grid;
    imageEl = h(
      "div",
      { id: "image", class: "create" },
      h("div", { class: "panel" }, h("h2", null, "Your pictures"), grid),
      h(
        "div",
        { class: "panel" },
        h("h2", null, "Describe a picture"),
        h("textarea", { id: "makewords", class: "field", rows: 6, placeholder: "a woman in a red coat walking on a beach at sunset, full body, photo" }),
        h(
          "div",
          { class: "grid2" },
          h("label", { class: "f" }, "Size", h("select", { id: "makesize", class: "field" }, SIZES.map(([value, label]) => h("option", { value }, label)))),
          h("label", { class: "f" }, "Seed (empty: new)", h("input", { id: "makeseed", class: "field", inputmode: "numeric", autocomplete: "off" })),
        ),
        h("button", { id: "makego", class: "btn primary wide", onclick: makePicture }, "Make picture"),
        h("p", { id: "makehint", class: "hint" }),
      ),
    );
  }
  const button = imageEl.querySelector("#makego");
  button.disabled = !(S.st && S.st.canImage) || painting;
  const hint = imageEl.querySelector("#makehint");
  const words = imageHint();
  if (hint.textContent !== [words].flat().join("")) put(hint, words);
  if (gridNeedsLoad("imggrid", force)) loadGrid("imggrid", (e) => e.kind === "image");
  return imageEl;
}

export const imageScreen = {
  label: () => "Image Design",
  show: () => showView(imageView(true)),
  update: () => showView(imageView(false)),
};
