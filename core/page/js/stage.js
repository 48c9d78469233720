// Movie Design's stage: the view, drawing the picture with its moved objects,
// the background plate behind them, undo and redo, and the changes to the
// moved objects that the panel makes too.

import { post } from "./core.js";
import { applyMatrix, drawOrder } from "./geometry.js";
import { C, LEVELS, fits, frameRect, itemBox, itemMatrix, itemZ, panelUI, plateKey, standingNow } from "./editor.js";
import { entryMask, loadImage, objectCut, objectTint } from "./masks.js";

const UNDO_LIMIT = 200;
const PLATE_WAIT_MS = 150;

// ---- The view ------------------------------------------------------------------

export function view() {
  const s = C.fit * C.zoom;
  const cv = C.canvas;
  return { s, ox: (cv.width - C.w * s) / 2 + C.panX, oy: (cv.height - C.h * s) / 2 + C.panY };
}

export function toPicture(ev) {
  const r = C.canvas.getBoundingClientRect();
  const { s, ox, oy } = view();
  return [(ev.clientX - r.left - ox) / s, (ev.clientY - r.top - oy) / s];
}

// ---- Drawing -----------------------------------------------------------------

function polygon(ctx, points) {
  ctx.beginPath();
  points.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
  ctx.closePath();
}

export function draw(offset) {
  const cv = C.canvas;
  if (!cv || !C.img) return;
  const ctx = cv.getContext("2d");
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, cv.width, cv.height);
  const { s, ox, oy } = view();
  ctx.setTransform(s, 0, 0, s, ox, oy);
  const key = plateKey();
  ctx.drawImage(C.plate && C.items.length && C.plateKey === key ? C.plate : C.img, 0, 0, C.w, C.h);

  // Where each moved object was, and the way it went.
  for (const it of C.items) {
    const [x0, y0, x1, y1] = it.mi.box;
    ctx.setLineDash([6 / s, 5 / s]);
    ctx.lineWidth = 1.5 / s;
    ctx.strokeStyle = "rgba(255, 255, 255, 0.75)";
    ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
    ctx.setLineDash([]);
    ctx.lineWidth = 2.5 / s;
    ctx.strokeStyle = "rgba(245, 158, 11, 0.85)";
    ctx.beginPath();
    ctx.moveTo(it.anchor[0], it.anchor[1]);
    ctx.lineTo(it.anchor[0] + it.end.dx, it.anchor[1] + it.end.dy);
    ctx.stroke();
  }

  const kept = C.items.length ? standingNow() : [];
  const order = drawOrder(
    C.items.map((it) => ({ z: itemZ(it), box: itemBox(it) })),
    kept,
  );
  for (const layer of order) {
    if (layer.kind === "kept") {
      const o = C.objects[kept[layer.i].i];
      ctx.drawImage(objectCut(o), o.bbox[0], o.bbox[1]);
      continue;
    }
    const it = C.items[layer.i];
    const [x0, y0, x1, y1] = it.mi.box;
    if (x1 <= x0 || y1 <= y0) continue;
    const m = itemMatrix(it);
    ctx.save();
    ctx.transform(...m);
    ctx.drawImage(it.mi.cut, x0, y0);
    if (layer.i === C.sel) {
      ctx.globalAlpha = 0.6;
      ctx.drawImage(it.mi.tint, x0, y0);
    }
    ctx.restore();
    if (layer.i === C.sel) {
      polygon(ctx, [[x0, y0], [x1, y0], [x1, y1], [x0, y1]].map(([x, y]) => applyMatrix(m, x, y)));
      ctx.lineWidth = 2 / s;
      ctx.strokeStyle = "#f59e0b";
      ctx.stroke();
    }
  }

  const d = C.drag;
  if (d && d.kind === "grab") {
    const entry = C.stack && C.stack[C.level];
    const off = offset || d.off;
    if (entry && entry.mi.alpha.length) {
      ctx.drawImage(entry.mi.cut, entry.mi.box[0] + off[0], entry.mi.box[1] + off[1]);
      ctx.drawImage(entry.mi.tint, entry.mi.box[0] + off[0], entry.mi.box[1] + off[1]);
    }
  } else if (!d && C.hover && C.hover.alpha.length) {
    const [x, y, bw, bh] = C.hover.bbox;
    ctx.drawImage(objectTint(C.hover), x, y);
    ctx.lineWidth = 1.5 / s;
    ctx.strokeStyle = "rgba(245, 158, 11, 0.9)";
    ctx.strokeRect(x + 0.5, y + 0.5, bw - 1, bh - 1);
  }

  // The movie's frame.
  if (!fits() || C.crop) {
    const [fx, fy, fw, fh] = frameRect();
    ctx.beginPath();
    ctx.rect(0, 0, C.w, C.h);
    ctx.rect(fx, fy, fw, fh);
    ctx.fillStyle = C.crop ? "rgba(0, 0, 0, 0.6)" : "rgba(0, 0, 0, 0.4)";
    ctx.fill("evenodd");
    ctx.lineWidth = 2 / s;
    if (C.crop) {
      ctx.setLineDash([]);
      ctx.strokeStyle = "#f59e0b";
    } else {
      ctx.setLineDash([8 / s, 6 / s]);
      ctx.strokeStyle = "rgba(255, 255, 255, 0.8)";
    }
    ctx.strokeRect(fx, fy, fw, fh);
    ctx.setLineDash([]);
  }
}

// ---- The background plate ------------------------------------------------------

let plateTimer = null;

export function refreshPlate() {
  clearTimeout(plateTimer);
  plateTimer = setTimeout(async () => {
    const key = plateKey();
    if (!C.items.length || key === C.plateKey || !C.imgId) {
      draw();
      return;
    }
    const pic = C.pic;
    try {
      const reply = await post("api/plate", { image: C.imgId, masks: C.items.map((it) => it.mask) });
      const img = await loadImage(reply.plate);
      // Only for the set it was made for.
      if (pic !== C.pic || plateKey() !== key) return;
      C.plate = img;
      C.plateKey = key;
      draw();
    } catch (e) {
      // the picture stays the background
    }
  }, PLATE_WAIT_MS);
}

// ---- Undo and redo ----------------------------------------------------------------

export function snapshot() {
  return JSON.stringify(
    C.items.map((it) => ({ key: it.key, end: it.end, easing: it.easing, gait: it.gait, distortion: it.distortion, main: it.main })),
  );
}

export function remember() {
  C.undo.push(snapshot());
  if (C.undo.length > UNDO_LIMIT) C.undo.shift();
  C.redo = [];
}

export function undo() {
  if (!C.undo.length) return;
  C.redo.push(snapshot());
  restore(C.undo.pop());
}

export function redo() {
  if (!C.redo.length) return;
  C.undo.push(snapshot());
  restore(C.redo.pop());
}

function restore(text) {
  const wanted = JSON.parse(text);
  const known = new Map([...C.items, ...C.gone].map((it) => [it.key, it]));
  const keys = new Set(wanted.map((w) => w.key));
  const items = [];
  for (const w of wanted) {
    const it = known.get(w.key);
    if (!it) continue;
    Object.assign(it, { end: { ...w.end }, easing: w.easing, gait: w.gait, distortion: w.distortion, main: w.main });
    items.push(it);
  }
  C.gone = [...known.values()].filter((it) => !keys.has(it.key));
  C.items = items;
  C.sel = Math.min(C.sel, items.length - 1);
  refreshPlate();
  draw();
  panelUI();
}

// ---- Changes the panel makes too ----------------------------------------------------

export function selectItem(i) {
  C.sel = i >= 0 && i < C.items.length ? i : -1;
  draw();
  panelUI();
}

// Puts a moved object back where it was (undo brings it back).
export function removeItem(i) {
  if (i < 0 || i >= C.items.length) return;
  remember();
  C.gone.push(C.items.splice(i, 1)[0]);
  if (C.sel === i) C.sel = -1;
  else if (C.sel > i) C.sel--;
  if (C.items.length && !C.items.some((it) => it.main)) C.items[0].main = true;
  refreshPlate();
  draw();
  panelUI();
}

export function setMain(i) {
  if (i < 0 || i >= C.items.length) return;
  remember();
  C.items.forEach((it, j) => (it.main = j === i));
  panelUI();
}

export function addItem(stack, level, offset) {
  remember();
  const entry = stack[level];
  const n = C.items.length + 1;
  const [x0, y0, x1, y1] = entry.mi.box;
  C.items.push({
    key: "o" + Date.now().toString(36) + n,
    name: LEVELS[Math.min(level, 2)].replace("whole", "object") + " " + n,
    area: entry.area,
    mask: entryMask(entry),
    mi: entry.mi,
    parent_mask: level > 0 ? entryMask(stack[0]) : "",
    level,
    anchor: [(x0 + x1) / 2, (y0 + y1) / 2],
    end: { dx: offset[0], dy: offset[1], rot: 0, scale: 1, depth: 1, yaw: 0, pitch: 0 },
    easing: C.scene.easing,
    gait: level === 0 ? "walk" : "glide",
    distortion: 0,
    main: !C.items.some((it) => it.main),
  });
  C.sel = C.items.length - 1;
  refreshPlate();
}
