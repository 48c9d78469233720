// Movie Design's stage elements and the picture they show: opening one (a
// file, a drop, or a result), finding its objects, the canvas and its layout.

import { OWNER, h, post, put, showError, toast } from "./core.js";
import { C, panelUI, pictureStart, setInfo, showKeys } from "./editor.js";
import { loadImage, objectAlpha } from "./masks.js";
import { S, canSelect, chooseTab } from "./shell.js";
import { draw } from "./stage.js";
import { onDouble, onDown, onKey, onMove, onUp, onWheel } from "./stage-input.js";

const MAX_PICTURE_BYTES = 40e6;
const PICTURE_KINDS = ["image/png", "image/jpeg", "image/webp"];
const NOT_A_PICTURE = "That file is not a picture that opens here: choose a PNG, JPEG or WebP picture.";

// ---- The stage's elements ------------------------------------------------

let stageEls = null;

// The file input, the stage (with its drop prompt) and the hint under it,
// built once; the panel lays them out.
export function stageParts() {
  if (stageEls) return stageEls;
  const input = h("input", {
    type: "file",
    id: "picfile",
    accept: PICTURE_KINDS.join(","),
    hidden: true,
    onchange: () => {
      const file = input.files && input.files[0];
      input.value = "";
      if (file) openPicture(file);
    },
  });
  const drop = h(
    "div",
    { class: "drop", id: "drop" },
    h("p", null, h("b", null, "Drop a picture here"), " or ", h("button", { class: "btn", onclick: () => input.click() }, "Open a picture…")),
    h(
      "p",
      { class: "small" },
      "brindlecast finds every object in it. Drag up to 12 of them to new places; they stay where you drop them. Then turn, tilt, scale or push them back, and press Process.",
    ),
    h(
      "p",
      { class: "small" },
      "No picture? Make one in ",
      h("a", { href: "#", onclick: (e) => (e.preventDefault(), chooseTab("image")) }, "Image Design"),
      ".",
    ),
  );
  const stage = h("div", {
    class: "stage",
    id: "stage",
    ondragover: (e) => {
      e.preventDefault();
      stage.classList.add("over");
    },
    ondragleave: () => stage.classList.remove("over"),
    ondrop: (e) => {
      e.preventDefault();
      stage.classList.remove("over");
      const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (file) openPicture(file);
    },
  }, drop);
  const hint = h(
    "div",
    { class: "hint", id: "stagehint" },
    "Drag an object to move it · right-drag to turn and tilt · wheel to scale · Ctrl+wheel nearer/farther · ",
    h("a", { href: "#", id: "allkeys", onclick: (e) => (e.preventDefault(), showKeys()) }, "all keys"),
    h("span", { id: "objinfo" }, C.info),
  );
  const need = h("p", { class: "notice", id: "selectneed", hidden: true });
  stageEls = { input, stage, hint, need };
  showSelectionNeed();
  return stageEls;
}

// Said before anyone clicks: without the selection model nothing on the
// stage can be selected, neither found nor by a click.
export function showSelectionNeed() {
  if (!stageEls) return;
  const { need } = stageEls;
  const missing = !canSelect();
  const words = !missing ? "" : S.st.mode === "api" ? "api" : OWNER ? "owner" : "key";
  if (need.dataset.words === words) return;
  need.dataset.words = words;
  need.hidden = !missing;
  if (words === "owner") {
    put(need, "Selecting objects needs the selection model, which is not installed. ",
      h("button", { class: "btn small primary", id: "selectmodels", onclick: () => chooseTab("models") }, "Models…"));
  } else if (words === "key") {
    put(need, "Selecting objects needs the selection model, which is not installed; its owner installs it under Models.");
  } else if (words === "api") {
    put(need, "Selecting objects needs the selection model, which the GPU server does not have.");
  } else put(need);
}

// ---- Opening a picture -------------------------------------------------------

export function openPicture(file) {
  if (!file) return;
  // A dropped file is not filtered by the file chooser's kinds.
  if (file.type && !PICTURE_KINDS.includes(file.type)) {
    toast(NOT_A_PICTURE, "err");
    return;
  }
  if (file.size > MAX_PICTURE_BYTES) {
    toast("That picture is over 40 MB.", "err");
    return;
  }
  const reader = new FileReader();
  reader.onload = async () => {
    const data = String(reader.result);
    let img;
    try {
      img = await loadImage(data);
    } catch (e) {
      toast(NOT_A_PICTURE, "err");
      return;
    }
    newPicture(img, null);
    const pic = C.pic;
    try {
      const reply = await post("api/upload", { data });
      if (pic !== C.pic) return;
      C.imgId = reply.id;
      panelUI();
      findObjects();
    } catch (e) {
      if (pic === C.pic) showError(e, "Upload failed: ");
    }
  };
  reader.onerror = () => toast("The picture could not be read.", "err");
  reader.readAsDataURL(file);
}

export async function openPictureUrl(address, id) {
  const img = await loadImage(address);
  newPicture(img, id);
  findObjects();
}

export function newPicture(img, id) {
  C.pic++;
  Object.assign(C, { img, imgId: id || null, w: img.naturalWidth, h: img.naturalHeight, ...pictureStart() });
  setInfo("");
  if (S.tab !== "movie") chooseTab("movie");
  buildCanvases();
  panelUI();
}

// Pictures live on the server that has them: a switch to another one lets
// the open picture go, and the stage comes back with its drop prompt.
export function letPictureGo() {
  if (!C.img) return;
  C.pic++;
  Object.assign(C, {
    img: null, imgId: null, w: 0, h: 0, objects: null, hover: null, stack: null, level: 0, items: [], gone: [],
    sel: -1, undo: [], redo: [], plate: null, plateKey: "", drag: null, crop: null, stay: null, stayKey: null,
    canvas: null, info: "",
  });
  stageEls = null;
}

async function findObjects() {
  if (!C.imgId || !S.st) return;
  const pic = C.pic;
  // Without the selection model the notice under the stage says so.
  if (!canSelect()) return;
  setInfo(" · finding the objects in the picture…");
  try {
    const reply = await post("api/analyze", { image: C.imgId });
    if (pic !== C.pic) return;
    const found = Array.isArray(reply.objects) ? reply.objects.filter((o) => o && typeof o === "object") : [];
    await Promise.all(found.map(objectAlpha));
    if (pic !== C.pic) return;
    C.objects = found;
    C.stayKey = null;
    setInfo(` · ${found.length} objects found`);
  } catch (e) {
    if (pic === C.pic) setInfo(" · objects: click to select instead");
  }
}

// ---- The canvas and its layout ----------------------------------------------

function buildCanvases() {
  const { stage } = stageParts();
  const old = stage.querySelector("#drop");
  if (old) old.remove();
  if (C.canvas) C.canvas.remove();
  const cv = h("canvas", {
    id: "cover",
    class: "cover",
    tabindex: "0",
    onpointerdown: onDown,
    onpointermove: onMove,
    onpointerup: onUp,
    onpointercancel: onUp,
    onpointerleave: () => {
      if (!C.drag && C.hover) {
        C.hover = null;
        draw();
      }
    },
    ondblclick: onDouble,
    // the middle button pans the view, not the page
    onmousedown: (e) => e.button === 1 && e.preventDefault(),
    oncontextmenu: (e) => e.preventDefault(),
  });
  cv.addEventListener("wheel", onWheel, { passive: false });
  stage.append(cv);
  C.canvas = cv;
  layoutStage();
}

export function layoutStage() {
  const { stage } = stageParts();
  if (!C.img || !C.canvas) return;
  const W = stage.clientWidth || 800;
  const H = Math.max(360, window.innerHeight - 190);
  C.fit = Math.min(W / C.w, H / C.h, 1);
  const height = Math.round(C.h * C.fit);
  stage.style.height = height + "px";
  C.canvas.width = W;
  C.canvas.height = height;
  draw();
}

// The keys reach the stage wherever the focus is, except in a field.
document.addEventListener("keydown", onKey);
document.addEventListener("keyup", (ev) => {
  if (ev.key === " ") C.space = false;
});
window.addEventListener("resize", () => {
  if (S.tab === "movie" && C.img) layoutStage();
});
