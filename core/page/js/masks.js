// Movie Design's masks, tints and cut-outs, all at their box size so that a
// big picture never needs a whole picture of RGBA per object.

import { C } from "./editor.js";

const ACCENT = [245, 158, 11];


export function makeCanvas(w, h) {
  const cv = document.createElement("canvas");
  cv.width = Math.max(1, w);
  cv.height = Math.max(1, h);
  return cv;
}

export function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("the picture did not load"));
    img.src = src;
  });
}

// Reads the red channel of an image's region [x0, y0, x1, y1] into one byte
// per pixel (255 above 127), a band of rows at a time so that a big mask
// never needs a whole picture of RGBA at once.
export function readAlpha(img, box) {
  const [x0, y0, x1, y1] = box;
  const bw = x1 - x0;
  const bh = y1 - y0;
  const alpha = new Uint8Array(bw * bh);
  const rows = Math.max(1, Math.min(bh, Math.floor(1e6 / Math.max(1, bw))));
  const cv = makeCanvas(bw, rows);
  const ctx = cv.getContext("2d", { willReadFrequently: true });
  for (let y = 0; y < bh; y += rows) {
    const n = Math.min(rows, bh - y);
    ctx.clearRect(0, 0, bw, rows);
    ctx.drawImage(img, x0, y0 + y, bw, n, 0, 0, bw, n);
    const px = ctx.getImageData(0, 0, bw, n).data;
    for (let i = 0, o = y * bw; i < bw * n; i++, o++) alpha[o] = px[i * 4] > 127 ? 255 : 0;
  }
  cv.width = cv.height = 0;
  return alpha;
}

// The box of the set pixels of a picture-sized mask image, or null.
export function maskBox(img) {
  const w = C.w;
  const rows = Math.max(1, Math.floor(1e6 / Math.max(1, w)));
  const cv = makeCanvas(w, rows);
  const ctx = cv.getContext("2d", { willReadFrequently: true });
  let x0 = w;
  let y0 = C.h;
  let x1 = 0;
  let y1 = 0;
  for (let y = 0; y < C.h; y += rows) {
    const n = Math.min(rows, C.h - y);
    ctx.clearRect(0, 0, w, rows);
    ctx.drawImage(img, 0, y, w, n, 0, 0, w, n);
    const px = ctx.getImageData(0, 0, w, n).data;
    for (let r = 0; r < n; r++) {
      for (let x = 0, i = r * w * 4; x < w; x++, i += 4) {
        if (px[i] > 127) {
          if (x < x0) x0 = x;
          if (x >= x1) x1 = x + 1;
          if (y + r < y0) y0 = y + r;
          y1 = y + r + 1;
        }
      }
    }
  }
  cv.width = cv.height = 0;
  return x1 > x0 && y1 > y0 ? [x0, y0, x1, y1] : null;
}

// One colour on the set pixels of a box-sized mask.
export function tintCanvas(alpha, bw, bh, a) {
  const cv = makeCanvas(bw, bh);
  const ctx = cv.getContext("2d");
  const im = ctx.createImageData(bw, bh);
  for (let i = 0; i < alpha.length; i++) {
    if (!alpha[i]) continue;
    im.data[i * 4] = ACCENT[0];
    im.data[i * 4 + 1] = ACCENT[1];
    im.data[i * 4 + 2] = ACCENT[2];
    im.data[i * 4 + 3] = a;
  }
  ctx.putImageData(im, 0, 0);
  return cv;
}

// The picture's pixels of a box, transparent where the mask is not set.
export function cutCanvas(alpha, box) {
  const [x0, y0, x1, y1] = box;
  const bw = x1 - x0;
  const bh = y1 - y0;
  const cv = makeCanvas(bw, bh);
  const ctx = cv.getContext("2d", { willReadFrequently: true });
  ctx.drawImage(C.img, x0, y0, bw, bh, 0, 0, bw, bh);
  const im = ctx.getImageData(0, 0, bw, bh);
  for (let i = 0; i < alpha.length; i++) if (!alpha[i]) im.data[i * 4 + 3] = 0;
  ctx.putImageData(im, 0, 0);
  return cv;
}

// A selection's mask image set from a picture-sized mask address.
export async function maskImage(address) {
  const img = await loadImage(address).catch(() => null);
  const box = img && maskBox(img);
  if (!box) return { alpha: new Uint8Array(0), box: [0, 0, 0, 0], tint: makeCanvas(1, 1), cut: makeCanvas(1, 1) };
  const alpha = readAlpha(img, box);
  return { alpha, box, tint: tintCanvas(alpha, box[2] - box[0], box[3] - box[1], 90), cut: cutCanvas(alpha, box) };
}

// A found object's selection set, from its own box-sized mask.
export function objectMaskSet(o) {
  if (!o.sel) {
    const [x, y, bw, bh] = o.bbox;
    const box = [x, y, x + bw, y + bh];
    o.sel = { alpha: o.alpha, box, tint: tintCanvas(o.alpha, bw, bh, 90), cut: cutCanvas(o.alpha, box) };
  }
  return o.sel;
}

// A found object's mask from its box-sized PNG; none when it fails to load.
export async function objectAlpha(o) {
  const [x, y, bw, bh] = Array.isArray(o.bbox) ? o.bbox.map((v) => Math.round(Number(v) || 0)) : [0, 0, 0, 0];
  o.bbox = [x, y, bw, bh];
  o.alpha = new Uint8Array(0);
  if (bw <= 0 || bh <= 0) return;
  const img = await loadImage(o.mask).catch(() => null);
  if (img) o.alpha = readAlpha(img, [0, 0, bw, bh]);
}

// The found object as a picture-sized mask PNG (for the plate and the movie).
export function fullMask(o) {
  if (!o.full) {
    const cv = makeCanvas(C.w, C.h);
    const ctx = cv.getContext("2d");
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, C.w, C.h);
    const [x, y, bw, bh] = o.bbox;
    if (o.alpha.length) {
      const im = ctx.createImageData(bw, bh);
      for (let i = 0; i < o.alpha.length; i++) {
        im.data[i * 4] = im.data[i * 4 + 1] = im.data[i * 4 + 2] = o.alpha[i];
        im.data[i * 4 + 3] = 255;
      }
      ctx.putImageData(im, x, y);
    }
    o.full = cv.toDataURL("image/png");
    cv.width = cv.height = 0;
  }
  return o.full;
}

export function entryMask(entry) {
  if (!entry.full) entry.full = fullMask(entry.obj);
  return entry.full;
}

export function objectTint(o) {
  if (!o.tint) o.tint = tintCanvas(o.alpha, o.bbox[2], o.bbox[3], 70);
  return o.tint;
}

export function objectCut(o) {
  if (!o.cutc) o.cutc = cutCanvas(o.alpha, [o.bbox[0], o.bbox[1], o.bbox[0] + o.bbox[2], o.bbox[1] + o.bbox[3]]);
  return o.cutc;
}
