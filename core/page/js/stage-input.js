// Movie Design's stage under the mouse and the keys: grabbing an object and
// dropping it where it goes, moving, turning, spinning and scaling the moved
// ones, panning and zooming the view.

import { post, showError, toast } from "./core.js";
import { clamp } from "./geometry.js";
import { C, MAX_OBJECTS, frameRect, itemAt, panelFit, panelSel, panelUI, stackAt } from "./editor.js";
import { maskImage, objectMaskSet } from "./masks.js";
import { addItem, draw, redo, remember, removeItem, snapshot, toPicture, undo, view } from "./stage.js";
import { S, canSelect } from "./shell.js";

const WHEEL_RUN_MS = 600;

// ---- Grabbing --------------------------------------------------------------------

// The selection at a click, when the objects were not found.
async function segmentAt(p) {
  // The notice under the stage already says that selecting needs its model.
  if (!C.imgId || !canSelect()) return [];
  const reply = await post("api/segment", { image: C.imgId, x: p[0], y: p[1] });
  const masks = Array.isArray(reply.masks) ? reply.masks : [];
  const areas = Array.isArray(reply.areas) ? reply.areas : [];
  return masks.map((full, i) => ({ full, area: Number(areas[i]) || 0 }));
}

async function grab(p) {
  C.stack = null;
  C.level = 0;
  const d = C.drag;
  const pic = C.pic;
  const gone = () => C.drag !== d || d.dropped || C.pic !== pic;
  let stack;
  if (C.objects) {
    // Found objects carry their masks: no waiting, so a quick drag keeps its grab.
    stack = stackAt(p).map((o) => ({ obj: o, area: o.area, full: null, mi: objectMaskSet(o) }));
  } else {
    try {
      stack = await segmentAt(p);
    } catch (e) {
      showError(e, "Selecting failed: ");
      return;
    }
    if (!stack.length || gone()) return;
    const sets = await Promise.all(stack.map((e) => maskImage(e.full)));
    stack.forEach((e, i) => (e.mi = sets[i]));
  }
  if (!stack.length || gone()) return;
  C.stack = stack;
  panelSel();
  draw(d.off);
}

// ---- The mouse --------------------------------------------------------------------

export function onDown(ev) {
  if (!C.img) return;
  const cv = C.canvas;
  try {
    cv.setPointerCapture(ev.pointerId);
  } catch (e) {
    // a synthetic pointer cannot be captured
  }
  cv.focus();
  const p = toPicture(ev);
  const start = { sx: ev.clientX, sy: ev.clientY, p };
  if (C.crop && ev.button === 0) {
    frameRect();
    C.drag = { kind: "crop", ...start, cx: C.crop.cx, cy: C.crop.cy };
    return;
  }
  if (ev.button === 1 || C.space) {
    ev.preventDefault();
    C.drag = { kind: ev.ctrlKey ? "zoom" : "pan", ...start, panX: C.panX, panY: C.panY, zoom: C.zoom };
    return;
  }
  const i = itemAt(p);
  if (i >= 0) {
    C.sel = i;
    remember();
    const kind = ev.button === 2 || ev.altKey ? "turn" : ev.shiftKey ? "spin" : "move";
    const it = C.items[i];
    const centre = [it.anchor[0] + it.end.dx, it.anchor[1] + it.end.dy];
    C.drag = { kind, i, ...start, end: { ...it.end }, centre, angle: Math.atan2(p[1] - centre[1], p[0] - centre[0]), turned: 0 };
    C.hover = null;
    draw();
    panelUI();
    return;
  }
  if (ev.button !== 0) return;
  if (C.items.length >= MAX_OBJECTS) {
    toast(`Up to ${MAX_OBJECTS} objects can be moved in one movie.`, "err");
    return;
  }
  C.sel = -1;
  C.hover = null;
  C.drag = { kind: "grab", ...start, off: [0, 0], moved: false };
  grab(p);
  panelUI();
}

export function onMove(ev) {
  if (!C.img) return;
  const p = toPicture(ev);
  const d = C.drag;
  if (!d) {
    let hover = null;
    if (C.objects && itemAt(p) < 0) hover = stackAt(p)[0] || null;
    if (hover !== C.hover) {
      C.hover = hover;
      draw();
    }
    return;
  }
  const { s } = view();
  const mx = ev.clientX - d.sx;
  const my = ev.clientY - d.sy;
  if (d.kind === "crop") {
    C.crop.cx = d.cx + mx / s;
    C.crop.cy = d.cy + my / s;
    draw();
    return;
  }
  if (d.kind === "pan") {
    C.panX = d.panX + mx;
    C.panY = d.panY + my;
    draw();
    return;
  }
  if (d.kind === "zoom") {
    C.zoom = clamp(d.zoom * Math.exp((d.sy - ev.clientY) / 200), 0.2, 8);
    draw();
    return;
  }
  if (d.kind === "grab") {
    d.off = [p[0] - d.p[0], p[1] - d.p[1]];
    if (Math.hypot(d.off[0], d.off[1]) * s > 4) d.moved = true;
    draw(d.off);
    return;
  }
  const it = C.items[d.i];
  if (!it) return;
  if (d.kind === "move") {
    it.end.dx = d.end.dx + mx / s;
    it.end.dy = d.end.dy + my / s;
  } else if (d.kind === "turn") {
    it.end.yaw = d.end.yaw + 0.5 * mx;
    it.end.pitch = clamp(d.end.pitch - 0.5 * my, -90, 90);
  } else if (d.kind === "spin") {
    // followed step by step, so that going round past 180 degrees keeps counting
    const angle = Math.atan2(p[1] - d.centre[1], p[0] - d.centre[0]);
    let step = ((angle - d.angle) * 180) / Math.PI;
    step = ((((step + 180) % 360) + 360) % 360) - 180;
    d.angle = angle;
    d.turned += step;
    it.end.rot = d.end.rot + d.turned;
  }
  draw();
  panelSel();
}

export function onUp() {
  const d = C.drag;
  if (!d) return;
  C.drag = null;
  if (d.kind === "grab") {
    const stack = d.dropped ? null : C.stack;
    C.stack = null;
    if (stack && d.moved) addItem(stack, C.level, d.off);
    draw();
  } else if (d.kind === "move" || d.kind === "turn" || d.kind === "spin") {
    // a click changes nothing and leaves no undo step
    if (C.undo.length && C.undo[C.undo.length - 1] === snapshot()) C.undo.pop();
    draw();
  }
  panelUI();
}

export function onWheel(ev) {
  if (!C.img) return;
  ev.preventDefault();
  const k = Math.exp(-Math.sign(ev.deltaY) * 0.06);
  const both = ev.ctrlKey && ev.shiftKey;
  if (C.crop && !both) {
    C.crop.z = clamp(C.crop.z * k, 1, 8);
    draw();
    panelFit();
    return;
  }
  if (both) {
    C.zoom = clamp(C.zoom * k, 0.2, 8);
    draw();
    return;
  }
  const i = C.sel >= 0 ? C.sel : itemAt(toPicture(ev));
  if (i < 0) return;
  C.sel = i;
  remember();
  const it = C.items[i];
  if (ev.ctrlKey) it.end.depth = clamp(it.end.depth / k, 0.2, 10);
  else it.end.scale = clamp(it.end.scale * k, 0.05, 20);
  // a run of steps is one undo step
  const now = performance.now();
  if (now - C.lastWheel < WHEEL_RUN_MS && C.undo.length > 1) C.undo.pop();
  C.lastWheel = now;
  draw();
  panelUI();
}

export function onDouble(ev) {
  if (!C.img) return;
  const i = itemAt(toPicture(ev));
  if (i < 0) return;
  remember();
  Object.assign(C.items[i].end, { rot: 0, yaw: 0, pitch: 0, scale: 1, depth: 1 });
  C.sel = i;
  draw();
  panelUI();
}

// ---- The keys ----------------------------------------------------------------------

const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
const KEY_MODES = { r: "spin", s: "scale", d: "depth", m: "move" };

function arrowStep(it, dir, step) {
  const [x, y] = dir;
  const e = it.end;
  if (C.keyMode === "move") {
    e.dx += 2 * step * x;
    e.dy += 2 * step * y;
  } else if (C.keyMode === "spin") {
    e.rot += step * (x > 0 || y < 0 ? 1 : -1);
  } else if (C.keyMode === "scale") {
    const grow = x > 0 || y < 0;
    e.scale = clamp(grow ? e.scale * Math.exp(0.01 * step) : e.scale / Math.exp(0.01 * step), 0.05, 20);
  } else if (C.keyMode === "depth") {
    const farther = x > 0 || y > 0;
    e.depth = clamp(farther ? e.depth * Math.exp(0.01 * step) : e.depth / Math.exp(0.01 * step), 0.2, 10);
  }
}

export function onKey(ev) {
  if (S.tab !== "movie" || !C.img) return;
  const t = ev.target;
  if (t && /^(INPUT|SELECT|TEXTAREA)$/.test(t.tagName)) return;
  const key = ev.key;
  const ctrl = ev.ctrlKey || ev.metaKey;
  if ((key === "g" || key === "G") && !ctrl && C.stack) {
    const n = C.stack.length;
    C.level = (((C.level + (ev.shiftKey ? -1 : 1)) % n) + n) % n;
    draw();
    panelSel();
    return;
  }
  if (key === " ") {
    C.space = true;
    ev.preventDefault();
    return;
  }
  if (ctrl && (key === "z" || key === "Z")) {
    ev.preventDefault();
    if (ev.shiftKey) redo();
    else undo();
    return;
  }
  if (ctrl && (key === "y" || key === "Y")) {
    ev.preventDefault();
    redo();
    return;
  }
  if (ctrl && key === "0") {
    ev.preventDefault();
    C.zoom = 1;
    C.panX = C.panY = 0;
    draw();
    return;
  }
  if (key === "Escape") {
    C.sel = -1;
    C.stack = null;
    if (C.drag && C.drag.kind === "grab") C.drag.dropped = true;
    draw();
    panelUI();
    return;
  }
  if (!ctrl && KEY_MODES[key.toLowerCase()] && key.length === 1) {
    C.keyMode = KEY_MODES[key.toLowerCase()];
    panelSel();
    return;
  }
  if (C.sel < 0 || C.sel >= C.items.length) return;
  if (key === "Delete" || key === "Backspace") {
    ev.preventDefault();
    removeItem(C.sel);
    return;
  }
  if (ARROWS[key]) {
    ev.preventDefault();
    remember();
    arrowStep(C.items[C.sel], ARROWS[key], ev.shiftKey ? 10 : 1);
    draw();
    panelUI();
  }
}
