// Movie Design: the screen around the stage, its side panel (moved objects,
// camera and scene, size and timing, the order, mouse and keys), the notice
// when the picture does not fill the video, and the movie order.

import { confirmThen, h, post, put, showError, toast } from "./core.js";
import { clamp } from "./geometry.js";
import { C, LEVELS, MAX_OBJECTS, fits, frameRect, setPanel, vsize } from "./editor.js";
import { draw, remember, removeItem, selectItem, setMain } from "./stage.js";
import { layoutStage, letPictureGo, openPictureUrl, showSelectionNeed, stageParts } from "./stage-picture.js";
import { refresh, showView } from "./shell.js";

const EASINGS = [
  ["smooth", "Smooth"],
  ["fast-to-slow", "Fast to slow"],
  ["slow-to-fast", "Slow to fast"],
  ["constant", "Constant speed"],
  ["bounce", "Bounce at the end"],
  ["overshoot", "Overshoot and settle"],
];

const GAIT_LIST = [
  ["glide", "Glide"],
  ["walk", "Walk"],
  ["jog", "Jog"],
  ["run", "Run"],
  ["still", "Stay in place"],
];

const VSIZES = [
  ["1280x720", "Landscape HD 1280×720 (YouTube)"],
  ["1920x1080", "Landscape Full HD 1920×1080"],
  ["1024x576", "Landscape 1024×576"],
  ["3840x2160", "Landscape 4K 3840×2160"],
  ["1080x1920", "TikTok / Reels / Shorts 1080×1920"],
  ["720x1280", "Vertical HD 720×1280"],
  ["1080x1080", "Square 1080×1080 (Instagram)"],
  ["1080x1350", "Portrait 4:5 1080×1350 (Instagram)"],
  ["1024x768", "Classic 4:3 1024×768"],
  ["1920x816", "Cinema 21:9 1920×816"],
  ["own", "The picture's own size"],
];

const KEYS = [
  ["Left drag", "move an object (a new one: grab it and drop it where it goes)"],
  ["G / Shift+G", "while holding: a smaller part (head, nose) / a bigger one"],
  ["Right drag", "turn (left-right) and tilt (up-down) the object; also Alt + left drag"],
  ["Shift + left drag", "spin it in the picture"],
  ["Wheel", "bigger / smaller"],
  ["Ctrl + wheel", "nearer / farther"],
  ["Middle drag", "pan the view; also Space + drag"],
  ["Ctrl + middle drag", "zoom the view"],
  ["Ctrl + 0", "fit the picture to the window"],
  ["Ctrl + Shift + wheel", "zoom the view"],
  ["R, S, D, M", "arrow keys then spin, scale, depth, or move (Shift: bigger steps)"],
  ["Ctrl+Z / Ctrl+Y", "undo / redo"],
  ["Double-click", "reset the turn, tilt, spin and size"],
  ["Delete", "put the object back where it was"],
  ["Esc", "drop the selection"],
];

let movieEl = null;
// The panel's elements that change, by name.
const P = {};

export function distortionWords(v) {
  if (v <= 0) return "natural";
  if (v < 30) return v + "% · a little";
  if (v < 100) return v + "% · cartoon";
  return "100% · anything goes";
}

export const followWords = (v) => (v <= 0 ? "keep where it was" : v >= 100 ? "move along" : v + "% along");
export const realismWords = (v) => (v <= 0 ? "exactly the layout" : v >= 100 ? "the video model decides most" : v + "%");

function options(list, chosen) {
  return list.map(([value, label]) => h("option", { value, selected: value === chosen }, label));
}

// A slider with its value in words, bold beside the label.
function slider(label, min, max, step, value, words, onvalue) {
  const shown = h("b", null, words(value));
  const input = h("input", {
    type: "range",
    min,
    max,
    step,
    value,
    oninput: () => {
      const v = Number(input.value);
      shown.textContent = words(v);
      onvalue(v);
    },
  });
  return { el: h("label", { class: "f slider" }, h("span", null, label, " ", shown), input), input, shown };
}

function numberField(label, attrs, onvalue) {
  const input = h("input", Object.assign({ type: "number", class: "field", oninput: () => onvalue(input.valueAsNumber) }, attrs));
  return h("label", { class: "f" }, label, input);
}

// A snapshot with the scene's easing for every object, so that undo and redo
// keep a transition chosen for all.
function withEasing(text) {
  try {
    const list = JSON.parse(text);
    for (const o of list) o.easing = C.scene.easing;
    return JSON.stringify(list);
  } catch (e) {
    return text;
  }
}

function openKeys() {
  P.keys.open = true;
  P.keys.scrollIntoView({ block: "nearest" });
}

function buildPanel() {
  const sc = C.scene;

  P.count = h("span", { id: "objcount", class: "mut" });
  P.list = h("div", { id: "objlist" });
  P.sel = h("p", { class: "hint", id: "selinfo" });
  const objects = h("div", { class: "panel" }, h("h2", null, "Objects ", P.count), P.list, P.sel);

  const follow = slider("Camera", 0, 100, 1, sc.follow, followWords, (v) => (sc.follow = v));
  const orbitSlider = h("input", {
    type: "range",
    min: -360,
    max: 360,
    step: 15,
    value: sc.orbit,
    oninput: () => {
      sc.orbit = Number(orbitSlider.value);
      orbitField.value = String(sc.orbit);
    },
  });
  const orbitField = h("input", {
    type: "number",
    class: "field orbit",
    step: 15,
    value: sc.orbit,
    oninput: () => {
      const v = Number(orbitField.value);
      sc.orbit = orbitField.value.trim() !== "" && Number.isFinite(v) ? v : 0;
      orbitSlider.value = String(clamp(sc.orbit, -360, 360));
    },
  });
  const surroundings = slider("Move the surroundings also", 0, 100, 1, sc.surroundings, (v) => v + "%", (v) => (sc.surroundings = v));
  const lighting = h("input", { type: "checkbox", checked: sc.lighting, onchange: () => (sc.lighting = lighting.checked) });
  const easing = h("select", {
    class: "field",
    onchange: () => {
      // for everything at once, and not an undo step
      sc.easing = easing.value;
      for (const it of C.items) it.easing = sc.easing;
      C.undo = C.undo.map(withEasing);
      C.redo = C.redo.map(withEasing);
      drawUI();
    },
  }, options(EASINGS, sc.easing));
  const camera = h(
    "div",
    { class: "panel" },
    h("h2", null, "Camera and scene"),
    follow.el,
    h("label", { class: "f slider" }, h("span", null, "Circle the main actor"), h("span", { class: "row tight" }, orbitField, "°"), orbitSlider),
    surroundings.el,
    h("label", { class: "check" }, lighting, " Change the lighting to match each new place"),
    h("label", { class: "f" }, "Transition (all objects and the camera)", easing),
  );

  const size = h("select", {
    class: "field",
    id: "vsize",
    onchange: () => {
      sc.size = size.value;
      C.crop = null;
      if (C.img && C.canvas) draw();
      drawUI();
    },
  }, options(VSIZES, sc.size));
  P.fit = h("div", { id: "fitbox" });
  P.fps = h("p", { class: "hint", id: "fps" });
  const timing = (key) => (v) => {
    sc[key] = v;
    drawUI();
  };
  const sizing = h(
    "div",
    { class: "panel" },
    h("h2", null, "Size and timing"),
    h("label", { class: "f" }, "Video size", size),
    P.fit,
    h(
      "div",
      { class: "grid2" },
      numberField("Frames", { id: "frames", min: 2, max: 241, value: sc.frames }, timing("frames")),
      numberField("Seconds", { id: "seconds", min: 0.1, max: 30, step: 0.1, value: sc.seconds }, timing("seconds")),
    ),
    P.fps,
  );

  P.prev = h("button", { id: "goprev", class: "btn primary wide", onclick: () => queue("preview") }, "Process (quick movie)");
  P.final = h("button", { id: "gofinal", class: "btn wide", onclick: () => queue("final") }, "Final (filmed by the video model)");
  P.goHint = h("p", { class: "hint", id: "gohint" });
  const prompt = h("textarea", {
    id: "scprompt",
    class: "field",
    rows: 2,
    placeholder: "e.g. a couple strolling in an autumn park",
    oninput: () => (sc.prompt = prompt.value),
  });
  prompt.value = sc.prompt;
  const realism = slider("Realism (Final)", 0, 100, 1, sc.realism, realismWords, (v) => (sc.realism = v));
  const order = h(
    "div",
    { class: "panel order" },
    P.prev,
    h("label", { class: "f" }, "What happens (optional, for Final)", prompt),
    realism.el,
    P.final,
    P.goHint,
  );

  P.keys = h(
    "details",
    { class: "panel", id: "keyspanel" },
    h("summary", null, h("h2", null, "Mouse and keys")),
    h("table", { class: "keys" }, h("tbody", null, KEYS.map(([key, text]) => h("tr", null, h("td", null, h("kbd", null, key)), h("td", null, text))))),
  );

  return h("div", { class: "side" }, objects, camera, sizing, order, P.keys);
}

// The screen's element, built once and kept; shown again it lays the stage out.
function movieView() {
  if (!movieEl) {
    const { input, stage, hint, need } = stageParts();
    movieEl = h("div", { id: "movie" }, input, h("div", { class: "create" }, h("div", { class: "stagecol" }, stage, hint, need), buildPanel()));
    drawUI();
  } else {
    requestAnimationFrame(layoutStage);
  }
  return movieEl;
}

export const movieScreen = { label: () => "Movie Design", show: () => showView(movieView()), update: showSelectionNeed };

// Lets the open picture go and builds the screen anew; the movie settings stay.
export function startOver() {
  letPictureGo();
  movieEl = null;
}

// ---- Redrawing the panel ----------------------------------------------------

function objectBox(it, i) {
  const words = h("b", null, distortionWords(it.distortion));
  let sliding = false;
  const distortion = h("input", {
    type: "range",
    min: 0,
    max: 100,
    step: 1,
    value: it.distortion,
    // one undo step per slide, holding the value from before it
    oninput: () => {
      if (!sliding) remember();
      sliding = true;
      it.distortion = Number(distortion.value);
      words.textContent = distortionWords(it.distortion);
      draw();
    },
    onchange: () => (sliding = false),
  });
  const choose = (list, key, title) => {
    const select = h("select", {
      class: "field",
      title,
      onchange: () => {
        remember();
        it[key] = select.value;
      },
    }, options(list, it[key]));
    return select;
  };
  return h(
    "div",
    {
      class: i === C.sel ? "obj on" : "obj",
      "data-key": it.key,
      onclick: (e) => {
        if (!e.target.closest("button, input, select, label")) selectItem(i);
      },
    },
    h(
      "div",
      { class: "row" },
      h("button", {
        class: it.main ? "star on" : "star",
        title: "Main actor (the camera follows and circles it)",
        onclick: () => setMain(i),
      }, it.main ? "★" : "☆"),
      h("b", { class: "grow" }, it.name),
      h("button", { class: "btn small", title: "Put it back where it was", onclick: () => removeItem(i) }, "✕"),
    ),
    h("label", { class: "f slider" }, h("span", null, "Distortion OK ", words), distortion),
    h("div", { class: "grid2" }, choose(EASINGS, "easing", "How it moves"), choose(GAIT_LIST, "gait", "Gait")),
  );
}

function drawUI() {
  if (!movieEl) return;
  drawFit();
  P.count.textContent = "(" + C.items.length + " of " + MAX_OBJECTS + ")";
  put(P.list, C.items.map(objectBox));
  drawSel();
  const sc = C.scene;
  const fps = sc.seconds > 0 ? sc.frames / sc.seconds : 0;
  P.fps.textContent = (Number.isFinite(fps) ? fps : 0).toFixed(1) + " frames per second";
  const ready = !!C.imgId && C.items.length > 0;
  P.prev.disabled = !ready;
  P.final.disabled = !ready;
  P.goHint.textContent = !C.img
    ? ""
    : C.items.length === 0
      ? "Move at least one object first."
      : "Process: a small movie in seconds, to check the motion. Final: the full size. (Next: the video model makes the Final realistic.)";
}

export function distanceWords(depth) {
  if (depth > 1.01) return "farther ×" + depth.toFixed(2);
  if (depth < 0.99) return "nearer ×" + (1 / depth).toFixed(2);
  return "same distance";
}

function drawSel() {
  if (!movieEl) return;
  const grabbing = C.drag && C.drag.kind === "grab" && C.stack && C.stack.length;
  let text;
  if (!C.img) text = "Open a picture first.";
  else if (grabbing) {
    const word = LEVELS[Math.min(C.level, LEVELS.length - 1)];
    const more = C.stack.length > 1 ? " (" + (C.level + 1) + " of " + C.stack.length + "; G smaller, Shift+G bigger)" : "";
    text = "Grabbing the " + word + more + ": drop it where it goes.";
  } else if (C.sel < 0 || !C.items[C.sel]) {
    text = C.items.length ? "Click an object to change it, or grab another one." : "Grab an object and drop it where it should go.";
  } else {
    const it = C.items[C.sel];
    const e = it.end;
    text =
      it.name + ": moved " + Math.round(Math.hypot(e.dx, e.dy)) + " px · spin " + Math.round(e.rot) + "° · turn " + Math.round(e.yaw) +
      "° · tilt " + Math.round(e.pitch) + "° · size " + Math.round(e.scale * 100) + "% · " + distanceWords(e.depth) + " · arrows: " + C.keyMode;
  }
  P.sel.textContent = text;
}

// ---- The picture and the video's shape ------------------------------------------

function drawFit() {
  if (!movieEl) return;
  if (C.crop) {
    put(
      P.fit,
      h(
        "div",
        { class: "notice" },
        "Drag the frame to choose what the movie shows; the wheel zooms in and out.",
        h(
          "div",
          { class: "row" },
          h("button", { class: "btn small primary", id: "cropuse", onclick: () => replacePicture(useCrop) }, "Use this crop"),
          h("button", {
            class: "btn small",
            onclick: () => {
              C.crop = null;
              draw();
              drawUI();
            },
          }, "Cancel"),
        ),
      ),
    );
    return;
  }
  if (!C.img || fits()) {
    put(P.fit);
    return;
  }
  const [W, H] = vsize();
  put(
    P.fit,
    h(
      "div",
      { class: "notice" },
      "The picture (" + C.w + "×" + C.h + ") does not fill a " + W + "×" + H + " video: the darkened parts would be cut off.",
      h(
        "div",
        { class: "row" },
        h("button", {
          class: "btn small primary",
          id: "extendbtn",
          title: "The picture model paints more of the scene at the sides (or top and bottom), so the whole picture fits",
          disabled: C.extending,
          onclick: () => replacePicture(extendPicture),
        }, C.extending ? "Extending…" : "Extend image to cover screen size"),
        h("button", {
          class: "btn small",
          id: "cropbtn",
          disabled: C.extending,
          onclick: () => {
            C.crop = { cx: C.w / 2, cy: C.h / 2, z: 1 };
            draw();
            drawUI();
          },
        }, "Zoom and crop"),
      ),
    ),
  );
}

// A new picture lets the moved objects go: asked first when there are any.
function replacePicture(action) {
  const n = C.items.length;
  if (n === 0) return action();
  confirmThen("This makes a new picture; the " + n + " moved object" + (n > 1 ? "s are" : " is") + " let go. Go on?", action);
}

async function extendPicture() {
  C.extending = true;
  drawFit();
  const staying = toast("Extending the picture: the picture model paints the missing parts (the first time it loads, about a minute)…", null, 0);
  try {
    const [width, height] = vsize();
    const reply = await post("api/extend", { image: C.imgId, width, height });
    await openPictureUrl(reply.data, reply.id);
    toast(
      reply.painted === "z-image"
        ? "Extended: the new parts were painted by the picture model."
        : "Extended (the fill model painted the new parts; install a picture model for more detail).",
      "ok",
    );
  } catch (e) {
    showError(e, "Extending failed: ");
  } finally {
    staying.remove();
    C.extending = false;
    drawFit();
  }
}

async function useCrop() {
  const [fx, fy, fw, fh] = frameRect();
  const [W, H] = vsize();
  // Never enlarged: a video bigger than the frame gets the frame's own pixels.
  const f = Math.max(W / fw, H / fh) > 1 ? 1 : Math.min(1, W / fw);
  const cv = document.createElement("canvas");
  cv.width = Math.max(1, Math.round(fw * f));
  cv.height = Math.max(1, Math.round(fh * f));
  cv.getContext("2d").drawImage(C.img, fx, fy, fw, fh, 0, 0, cv.width, cv.height);
  const data = cv.toDataURL("image/png");
  C.crop = null;
  draw();
  try {
    const reply = await post("api/upload", { data });
    await openPictureUrl(data, reply.id);
    toast("Cropped.", "ok");
  } catch (e) {
    showError(e, "Cropping failed: ");
    drawFit();
  }
}

// ---- The movie order ------------------------------------------------------------

const round2 = (v) => Math.round(v * 100) / 100;

export function sceneBody(quality) {
  const sc = C.scene;
  const [width, height] = sc.size === "own" ? [0, 0] : vsize();
  const moved = C.items;
  return {
    mode: "scene",
    image: C.imgId,
    quality,
    frames: sc.frames,
    seconds: sc.seconds,
    surroundings: sc.surroundings / 100,
    lighting: sc.lighting,
    realism: sc.realism / 100,
    width,
    height,
    camera: { follow: sc.follow / 100, orbit: sc.orbit, easing: sc.easing },
    prompt: sc.prompt,
    title: moved.length ? moved.slice(0, 3).map((it) => it.name).join(" ") : "scene",
    objects: moved.map((it) => ({
      mask: it.mask,
      parent_mask: it.level > 0 ? it.parent_mask : "",
      name: it.name,
      easing: it.easing,
      gait: it.gait,
      distortion: it.distortion / 100,
      main: !!it.main,
      end: Object.fromEntries(["dx", "dy", "rot", "scale", "depth", "yaw", "pitch"].map((k) => [k, round2(it.end[k])])),
    })),
  };
}

async function queue(quality) {
  try {
    await post("api/jobs", sceneBody(quality));
    toast((quality === "final" ? "Final movie" : "Quick movie") + " started: see My Content.", "ok");
    refresh();
  } catch (e) {
    showError(e);
  }
}

setPanel({ ui: drawUI, sel: drawSel, fit: drawFit, keys: openKeys });
