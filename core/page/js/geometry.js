// The stage's pure geometry, the same rules as the worker's scene
// (brindlecast_worker/stage.py), so the stage shows the movie's last frame:
// tests/geometry/scene_rules.json holds the cases both sides are checked on.
// No page and no canvas here, so node's test runner runs it as it is.

export const HORIZON = 0.38;
export const NEARER = 0.95;

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
export const rad = (deg) => (deg * Math.PI) / 180;

// The turn a flat picture can show, and whether it shows its mirror image.
export function naturalTurn(yaw, distortion) {
  let y = ((((yaw + 180) % 360) + 360) % 360) - 180;
  const mirrored = Math.abs(y) > 90;
  if (mirrored) y = -Math.sign(y) * (180 - Math.abs(y));
  const limit = 30 + 60 * distortion;
  return { yaw: clamp(y, -limit, limit), mirrored };
}

// The placement of a moved object as a canvas matrix [a, b, c, d, e, f]
// (x' = a x + c y + e, y' = b x + d y + f): the worker's card to first order.
export function placement(anchor, end, distortion) {
  const d = distortion / 100;
  const turn = naturalTurn(end.yaw, d);
  const tilt = 20 + 70 * d;
  const pitch = clamp(end.pitch, -tilt, tilt);
  const s = end.scale / end.depth;
  const sx = s * Math.cos(rad(turn.yaw)) * (turn.mirrored ? -1 : 1);
  const sy = s * Math.cos(rad(pitch));
  const cos = Math.cos(rad(end.rot));
  const sin = Math.sin(rad(end.rot));
  const a = cos * sx;
  const b = sin * sx;
  const c = -sin * sy;
  const dd = cos * sy;
  const [ax, ay] = anchor;
  return [a, b, c, dd, ax + end.dx - (a * ax + c * ay), ay + end.dy - (b * ax + dd * ay)];
}

export function applyMatrix(m, x, y) {
  return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
}

// null for a matrix that cannot be inverted, so a hit test never meets NaN.
export function invertMatrix(m) {
  const [a, b, c, d, e, f] = m;
  const det = a * d - b * c;
  if (!Number.isFinite(det) || Math.abs(det) < 1e-12) return null;
  const inv = [d / det, -b / det, -c / det, a / det, (c * f - d * e) / det, (b * e - a * f) / det];
  return inv.every(Number.isFinite) ? inv : null;
}

// How far a thing stands whose feet are at row foot of a picture h rows high.
export function groundDepth(foot, h) {
  const yh = HORIZON * h;
  return clamp((h - yh) / Math.max(0.02 * h, foot - yh), 0.5, 8);
}

// Strict overlap of two boxes [x0, y0, x1, y1].
export function boxesOverlap(a, b) {
  return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
}

// Pixels set in both box-sized masks ({alpha, box: [x0, y0, x1, y1]}).
export function overlapCount(p, q) {
  const x0 = Math.max(p.box[0], q.box[0]);
  const y0 = Math.max(p.box[1], q.box[1]);
  const x1 = Math.min(p.box[2], q.box[2]);
  const y1 = Math.min(p.box[3], q.box[3]);
  const pw = p.box[2] - p.box[0];
  const qw = q.box[2] - q.box[0];
  let n = 0;
  for (let y = y0; y < y1; y++) {
    let i = (y - p.box[1]) * pw + (x0 - p.box[0]);
    let j = (y - q.box[1]) * qw + (x0 - q.box[0]);
    for (let x = x0; x < x1; x++, i++, j++) if (p.alpha[i] && q.alpha[j]) n++;
  }
  return n;
}

// The found objects that stay and may stand in front of moved ones: found
// are {bbox, area, alpha (box-sized), parent}, moved are {alpha, box, area}.
// Each kept one is {i (its index), box, z}.
export function standingOf(found, moved, w, h) {
  const hw = w * h;
  const kept = new Map();
  found.forEach((o, i) => {
    if (!o.alpha || !o.alpha.length) return;
    if (o.area < 0.0005 * hw || o.area > 0.15 * hw) return;
    const [x, y, bw, bh] = o.bbox;
    if (bw > 3.5 * bh) return;
    const own = { alpha: o.alpha, box: [x, y, x + bw, y + bh] };
    for (const m of moved) {
      const both = overlapCount(own, m);
      if (both > 0.1 * o.area || both > 0.1 * m.area) return;
    }
    kept.set(i, { i, box: own.box, z: groundDepth(y + bh, h) });
  });
  return [...kept.values()].filter((k) => !(Number.isInteger(found[k.i].parent) && kept.has(found[k.i].parent)));
}

// Far to near: every moved layer, and each kept thing that is nearer than
// some moved layer by the NEARER rule and overlaps it. moved and kept are
// {z, box}; the result lists {kind: "moved" | "kept", i}.
export function drawOrder(moved, kept) {
  const layers = moved.map((m, i) => ({ kind: "moved", i, z: m.z }));
  if (moved.length) {
    kept.forEach((k, i) => {
      if (moved.some((m) => k.z < m.z * NEARER && boxesOverlap(k.box, m.box))) layers.push({ kind: "kept", i, z: k.z });
    });
  }
  const rank = (l) => (l.kind === "kept" ? 0 : 1);
  layers.sort((p, q) => q.z - p.z || rank(p) - rank(q));
  return layers.map(({ kind, i }) => ({ kind, i }));
}

// The largest frame of the video's shape inside a w x h picture, centred or
// around the crop's centre (which is held inside and stored back).
export function frameRectOf(w, h, W, H, crop) {
  const a = W / H;
  let fw = w / h > a ? h * a : w;
  let fh = w / h > a ? h : w / a;
  if (!crop) return [(w - fw) / 2, (h - fh) / 2, fw, fh];
  fw /= crop.z;
  fh /= crop.z;
  crop.cx = clamp(crop.cx, fw / 2, w - fw / 2);
  crop.cy = clamp(crop.cy, fh / 2, h - fh / 2);
  return [crop.cx - fw / 2, crop.cy - fh / 2, fw, fh];
}

// Whether a box-sized mask ({alpha, box: [x0, y0, x1, y1]}) is set at a pixel.
export function maskAt(mi, x, y) {
  const [x0, y0, x1, y1] = mi.box;
  return x >= x0 && x < x1 && y >= y0 && y < y1 && mi.alpha[(y - y0) * (x1 - x0) + (x - x0)] !== 0;
}

// Whether a found object ({bbox: [x, y, w, h], alpha}) covers a picture point.
export function covers(o, p) {
  const x = Math.floor(p[0]);
  const y = Math.floor(p[1]);
  const [bx, by, bw, bh] = o.bbox;
  return !!o.alpha && x >= bx && y >= by && x < bx + bw && y < by + bh && o.alpha[(y - by) * bw + (x - bx)] !== 0;
}
