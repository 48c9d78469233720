// Movie Design: the stage. The picture, the objects the server found in it,
// grabbing them and putting them where they end up, the background plate
// behind them, undo and redo, the view, the mouse and the keys.
//
// The placement, the ground depth and what stands in front follow the
// worker's scene rules (scene.py), so the stage shows the movie's last frame;
// tests/geometry/scene_rules.json holds the cases both sides are checked on.
//
// For the panel (30-movie-panel.js): the state `C`, `stageParts()`,
// `openPicture`, `openPictureUrl`, `newPicture`, `layoutStage`, `draw`,
// `remember`, `undo`, `redo`, `refreshPlate`, `selectItem`, `removeItem`,
// `setMain`, `vsize`, `fits`, `frameRect`, `LEVELS`, `MAX_OBJECTS`. The stage
// calls the panel's `drawUI`, `drawSel` and `drawFit` when they exist.

const LEVELS = ["whole", "part", "small part"];
const MAX_OBJECTS = 12;
const MAX_PICTURE_BYTES = 40e6;
const HORIZON = 0.38;
const NEARER = 0.95;
const UNDO_LIMIT = 200;
const WHEEL_RUN_MS = 600;
const PLATE_WAIT_MS = 150;
const ACCENT = [245, 158, 11];

// What the editor holds of one picture, as a newly opened one starts.
function pictureStart() {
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
const C = {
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

// ---- Geometry (pure; the same rules as the worker's scene) ---------------

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const rad = (deg) => (deg * Math.PI) / 180;

// The turn a flat picture can show, and whether it shows its mirror image.
function naturalTurn(yaw, distortion) {
  let y = ((((yaw + 180) % 360) + 360) % 360) - 180;
  const mirrored = Math.abs(y) > 90;
  if (mirrored) y = -Math.sign(y) * (180 - Math.abs(y));
  const limit = 30 + 60 * distortion;
  return { yaw: clamp(y, -limit, limit), mirrored };
}

// The placement of a moved object as a canvas matrix [a, b, c, d, e, f]
// (x' = a x + c y + e, y' = b x + d y + f): the worker's card to first order.
function placement(anchor, end, distortion) {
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

function applyMatrix(m, x, y) {
  return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
}

// null for a matrix that cannot be inverted, so a hit test never meets NaN.
function invertMatrix(m) {
  const [a, b, c, d, e, f] = m;
  const det = a * d - b * c;
  if (!Number.isFinite(det) || Math.abs(det) < 1e-12) return null;
  const inv = [d / det, -b / det, -c / det, a / det, (c * f - d * e) / det, (b * e - a * f) / det];
  return inv.every(Number.isFinite) ? inv : null;
}

// How far a thing stands whose feet are at row foot of a picture h rows high.
function groundDepth(foot, h) {
  const yh = HORIZON * h;
  return clamp((h - yh) / Math.max(0.02 * h, foot - yh), 0.5, 8);
}

// Strict overlap of two boxes [x0, y0, x1, y1].
function boxesOverlap(a, b) {
  return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
}

// Pixels set in both box-sized masks ({alpha, box: [x0, y0, x1, y1]}).
function overlapCount(p, q) {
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
function standingOf(found, moved, w, h) {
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
function drawOrder(moved, kept) {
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
function frameRectOf(w, h, W, H, crop) {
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

// ---- The editor's geometry -------------------------------------------------

function itemMatrix(item) {
  return placement(item.anchor, item.end, item.distortion);
}

function placeOn(ctx, item) {
  ctx.transform(...itemMatrix(item));
}

function itemZ(item) {
  return groundDepth(item.mi.box[3] + item.end.dy, C.h) * item.end.depth;
}

// About where it is now: its box scaled about the anchor and moved.
function itemBox(item) {
  const s = item.end.scale / item.end.depth;
  const [ax, ay] = item.anchor;
  const b = item.mi.box;
  const x = (v) => ax + (v - ax) * s + item.end.dx;
  const y = (v) => ay + (v - ay) * s + item.end.dy;
  return [x(b[0]), y(b[1]), x(b[2]), y(b[3])];
}

function maskAt(mi, x, y) {
  const [x0, y0, x1, y1] = mi.box;
  return x >= x0 && x < x1 && y >= y0 && y < y1 && mi.alpha[(y - y0) * (x1 - x0) + (x - x0)] !== 0;
}

// The moved object under a picture point, nearest first; -1 for none.
function itemAt(p) {
  const order = C.items.map((it, i) => i).sort((i, j) => C.items[i].end.depth - C.items[j].end.depth);
  for (const i of order) {
    const inv = invertMatrix(itemMatrix(C.items[i]));
    if (!inv) continue;
    const [x, y] = applyMatrix(inv, p[0], p[1]).map(Math.floor);
    if (x >= 0 && y >= 0 && x < C.w && y < C.h && maskAt(C.items[i].mi, x, y)) return i;
  }
  return -1;
}

function covers(o, p) {
  const x = Math.floor(p[0]);
  const y = Math.floor(p[1]);
  const [bx, by, bw, bh] = o.bbox;
  return !!o.alpha && x >= bx && y >= by && x < bx + bw && y < by + bh && o.alpha[(y - by) * bw + (x - bx)] !== 0;
}

// The found objects under a point, largest first, big areas left out
// unless nothing smaller is there.
function stackAt(p) {
  if (!C.objects) return [];
  const under = C.objects.filter((o) => covers(o, p)).sort((a, b) => b.area - a.area);
  const small = under.filter((o) => o.area < 0.4 * C.w * C.h);
  if (small.length) return small;
  return under.length ? [under[under.length - 1]] : [];
}

function plateKey() {
  return C.items
    .map((it) => it.key)
    .sort()
    .join("|");
}

function vsize() {
  if (!C.img || C.scene.size === "own") return [C.w, C.h];
  const m = /^(\d+)x(\d+)$/.exec(C.scene.size);
  return m ? [Number(m[1]), Number(m[2])] : [C.w, C.h];
}

function fits() {
  if (!C.img) return true;
  const [W, H] = vsize();
  return Math.abs(C.w / C.h / (W / H) - 1) < 0.01;
}

function frameRect() {
  const [W, H] = vsize();
  return frameRectOf(C.w, C.h, W, H, C.crop);
}

// The standing things for the present set of moved objects, computed once per set.
function standingNow() {
  const key = C.pic + "#" + plateKey();
  if (C.stayKey !== key) {
    const moved = C.items.map((it) => ({ alpha: it.mi.alpha, box: it.mi.box, area: it.area }));
    C.stay = C.objects && C.items.length ? standingOf(C.objects, moved, C.w, C.h) : [];
    C.stayKey = key;
  }
  return C.stay;
}

// ---- Masks, tints and cut-outs (all at their box size) --------------------

function makeCanvas(w, h) {
  const cv = document.createElement("canvas");
  cv.width = Math.max(1, w);
  cv.height = Math.max(1, h);
  return cv;
}

function loadImage(src) {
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
function readAlpha(img, box) {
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
function maskBox(img) {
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
function tintCanvas(alpha, bw, bh, a) {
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
function cutCanvas(alpha, box) {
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
async function maskImage(address) {
  const img = await loadImage(address).catch(() => null);
  const box = img && maskBox(img);
  if (!box) return { alpha: new Uint8Array(0), box: [0, 0, 0, 0], tint: makeCanvas(1, 1), cut: makeCanvas(1, 1) };
  const alpha = readAlpha(img, box);
  return { alpha, box, tint: tintCanvas(alpha, box[2] - box[0], box[3] - box[1], 90), cut: cutCanvas(alpha, box) };
}

// A found object's selection set, from its own box-sized mask.
function objectMaskSet(o) {
  if (!o.sel) {
    const [x, y, bw, bh] = o.bbox;
    const box = [x, y, x + bw, y + bh];
    o.sel = { alpha: o.alpha, box, tint: tintCanvas(o.alpha, bw, bh, 90), cut: cutCanvas(o.alpha, box) };
  }
  return o.sel;
}

// A found object's mask from its box-sized PNG; none when it fails to load.
async function objectAlpha(o) {
  const [x, y, bw, bh] = Array.isArray(o.bbox) ? o.bbox.map((v) => Math.round(Number(v) || 0)) : [0, 0, 0, 0];
  o.bbox = [x, y, bw, bh];
  o.alpha = new Uint8Array(0);
  if (bw <= 0 || bh <= 0) return;
  const img = await loadImage(o.mask).catch(() => null);
  if (img) o.alpha = readAlpha(img, [0, 0, bw, bh]);
}

// The found object as a picture-sized mask PNG (for the plate and the movie).
function fullMask(o) {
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

function entryMask(entry) {
  if (!entry.full) entry.full = fullMask(entry.obj);
  return entry.full;
}

function objectTint(o) {
  if (!o.tint) o.tint = tintCanvas(o.alpha, o.bbox[2], o.bbox[3], 70);
  return o.tint;
}

function objectCut(o) {
  if (!o.cutc) o.cutc = cutCanvas(o.alpha, [o.bbox[0], o.bbox[1], o.bbox[0] + o.bbox[2], o.bbox[1] + o.bbox[3]]);
  return o.cutc;
}

// ---- The panel's redraws, when the panel has them --------------------------

function panelUI() {
  if (typeof drawUI === "function") drawUI();
}

function panelSel() {
  if (typeof drawSel === "function") drawSel();
}

function panelFit() {
  if (typeof drawFit === "function") drawFit();
}

function setInfo(text) {
  C.info = text;
  const el = $("objinfo");
  if (el) el.textContent = text;
}

// ---- The stage's elements ------------------------------------------------

let stageEls = null;

// The file input, the stage (with its drop prompt) and the hint under it,
// built once; the panel lays them out.
function stageParts() {
  if (stageEls) return stageEls;
  const input = h("input", {
    type: "file",
    id: "picfile",
    accept: "image/png,image/jpeg,image/webp",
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
    h("a", { href: "#", id: "allkeys", onclick: (e) => (e.preventDefault(), typeof showKeys === "function" && showKeys()) }, "all keys"),
    h("span", { id: "objinfo" }, C.info),
  );
  stageEls = { input, stage, hint };
  return stageEls;
}

// ---- Opening a picture -------------------------------------------------------

function openPicture(file) {
  if (!file) return;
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
      showError(e);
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

async function openPictureUrl(address, id) {
  const img = await loadImage(address);
  newPicture(img, id);
  findObjects();
}

function newPicture(img, id) {
  C.pic++;
  Object.assign(C, { img, imgId: id || null, w: img.naturalWidth, h: img.naturalHeight, ...pictureStart() });
  setInfo("");
  if (S.tab !== "movie") {
    S.tab = "movie";
    S.menu = false;
    render();
  }
  buildCanvases();
  panelUI();
}

async function findObjects() {
  if (!C.imgId || !S.st) return;
  const pic = C.pic;
  if (!S.st.canSelect) {
    setInfo(" · objects: click to select instead");
    return;
  }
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

// The selection at a click, when the objects were not found.
async function segmentAt(p) {
  if (!C.imgId) return [];
  const reply = await post("api/segment", { image: C.imgId, x: p[0], y: p[1] });
  const masks = Array.isArray(reply.masks) ? reply.masks : [];
  const areas = Array.isArray(reply.areas) ? reply.areas : [];
  return masks.map((full, i) => ({ full, area: Number(areas[i]) || 0 }));
}

// ---- The stage and the view --------------------------------------------------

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

function layoutStage() {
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

function view() {
  const s = C.fit * C.zoom;
  const cv = C.canvas;
  return { s, ox: (cv.width - C.w * s) / 2 + C.panX, oy: (cv.height - C.h * s) / 2 + C.panY };
}

function toPicture(ev) {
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

function draw(offset) {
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

function refreshPlate() {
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

function snapshot() {
  return JSON.stringify(
    C.items.map((it) => ({ key: it.key, end: it.end, easing: it.easing, gait: it.gait, distortion: it.distortion, main: it.main })),
  );
}

function remember() {
  C.undo.push(snapshot());
  if (C.undo.length > UNDO_LIMIT) C.undo.shift();
  C.redo = [];
}

function undo() {
  if (!C.undo.length) return;
  C.redo.push(snapshot());
  restore(C.undo.pop());
}

function redo() {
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

function selectItem(i) {
  C.sel = i >= 0 && i < C.items.length ? i : -1;
  draw();
  panelUI();
}

// Puts a moved object back where it was (undo brings it back).
function removeItem(i) {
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

function setMain(i) {
  if (i < 0 || i >= C.items.length) return;
  remember();
  C.items.forEach((it, j) => (it.main = j === i));
  panelUI();
}

function addItem(stack, level, offset) {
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

// ---- Grabbing --------------------------------------------------------------------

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

function onDown(ev) {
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

function onMove(ev) {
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

function onUp() {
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

function onWheel(ev) {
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

function onDouble(ev) {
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

function onKey(ev) {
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

document.addEventListener("keydown", onKey);
document.addEventListener("keyup", (ev) => {
  if (ev.key === " ") C.space = false;
});
window.addEventListener("resize", () => {
  if (S.tab === "movie" && C.img) layoutStage();
});
