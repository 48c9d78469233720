// Movie Design's editor: what it holds of the open picture and its moved
// objects (`C`), where each moved object is now, and the panel's redraws
// that the stage calls.

import { $ } from "./core.js";
import { applyMatrix, covers, frameRectOf, groundDepth, invertMatrix, maskAt, placement, standingOf } from "./geometry.js";

export const LEVELS = ["whole", "part", "small part"];
export const MAX_OBJECTS = 12;

// What the editor holds of one picture, as a newly opened one starts.
export function pictureStart() {
  return {
    objects: null,
    hover: null,
    zoom: 1,
    panX: 0,
    panY: 0,
    stack: null,
    level: 0,
    items: [],
    gone: [],
    sel: -1,
    undo: [],
    redo: [],
    plate: null,
    plateKey: "",
    drag: null,
    crop: null,
    stay: null,
    stayKey: null,
  };
}

// The editor, one for the life of the page.
export const C = {
  img: null,
  imgId: null,
  w: 0,
  h: 0,
  fit: 1,
  ...pictureStart(),
  keyMode: "move",
  scene: {
    follow: 0,
    orbit: 0,
    surroundings: 30,
    lighting: true,
    easing: "smooth",
    frames: 49,
    seconds: 2,
    prompt: "",
    realism: 60,
    size: "1280x720",
  },
  space: false,
  // never "just now": a first wheel step in a young page starts its own run
  lastWheel: -Infinity,
  extending: false,
  // which picture is open: late answers for an older one are dropped
  pic: 0,
  info: "",
  canvas: null,
};

// ---- Where the moved objects are now ----------------------------------------

export function itemMatrix(item) {
  return placement(item.anchor, item.end, item.distortion);
}

export function itemZ(item) {
  return groundDepth(item.mi.box[3] + item.end.dy, C.h) * item.end.depth;
}

// About where it is now: its box scaled about the anchor and moved.
export function itemBox(item) {
  const s = item.end.scale / item.end.depth;
  const [ax, ay] = item.anchor;
  const b = item.mi.box;
  const x = (v) => ax + (v - ax) * s + item.end.dx;
  const y = (v) => ay + (v - ay) * s + item.end.dy;
  return [x(b[0]), y(b[1]), x(b[2]), y(b[3])];
}

// The moved object under a picture point, nearest first; -1 for none.
export function itemAt(p) {
  const order = C.items.map((it, i) => i).sort((i, j) => C.items[i].end.depth - C.items[j].end.depth);
  for (const i of order) {
    const inv = invertMatrix(itemMatrix(C.items[i]));
    if (!inv) continue;
    const [x, y] = applyMatrix(inv, p[0], p[1]).map(Math.floor);
    if (x >= 0 && y >= 0 && x < C.w && y < C.h && maskAt(C.items[i].mi, x, y)) return i;
  }
  return -1;
}

// The found objects under a point, largest first, big areas left out
// unless nothing smaller is there.
export function stackAt(p) {
  if (!C.objects) return [];
  const under = C.objects.filter((o) => covers(o, p)).sort((a, b) => b.area - a.area);
  const small = under.filter((o) => o.area < 0.4 * C.w * C.h);
  if (small.length) return small;
  return under.length ? [under[under.length - 1]] : [];
}

export function plateKey() {
  return C.items
    .map((it) => it.key)
    .sort()
    .join("|");
}

export function vsize() {
  if (!C.img || C.scene.size === "own") return [C.w, C.h];
  const m = /^(\d+)x(\d+)$/.exec(C.scene.size);
  return m ? [Number(m[1]), Number(m[2])] : [C.w, C.h];
}

export function fits() {
  if (!C.img) return true;
  const [W, H] = vsize();
  return Math.abs(C.w / C.h / (W / H) - 1) < 0.01;
}

export function frameRect() {
  const [W, H] = vsize();
  return frameRectOf(C.w, C.h, W, H, C.crop);
}

// The standing things for the present set of moved objects, computed once per set.
export function standingNow() {
  const key = C.pic + "#" + plateKey();
  if (C.stayKey !== key) {
    const moved = C.items.map((it) => ({ alpha: it.mi.alpha, box: it.mi.box, area: it.area }));
    C.stay = C.objects && C.items.length ? standingOf(C.objects, moved, C.w, C.h) : [];
    C.stayKey = key;
  }
  return C.stay;
}

// ---- The panel's redraws ------------------------------------------------------

// The panel around the stage registers its redraws here.
const panel = { ui() {}, sel() {}, fit() {}, keys() {} };

export function setPanel(redraws) {
  Object.assign(panel, redraws);
}

// Everything in the panel, the selection line, the picture-and-video notice, the keys' list.
export const panelUI = () => panel.ui();
export const panelSel = () => panel.sel();
export const panelFit = () => panel.fit();
export const showKeys = () => panel.keys();

export function setInfo(text) {
  C.info = text;
  const el = $("objinfo");
  if (el) el.textContent = text;
}
