// The stage's geometry on the scene rules it shares with the worker
// (tests/geometry/scene_rules.json), under node: the module has no page.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import {
  applyMatrix,
  drawOrder,
  frameRectOf,
  groundDepth,
  invertMatrix,
  naturalTurn,
  placement,
  standingOf,
} from "../js/geometry.js";

const RULES = JSON.parse(fs.readFileSync(new URL("../../../tests/geometry/scene_rules.json", import.meta.url), "utf8"));

const close = (a, b) => Math.abs(a - b) <= 1e-4;
const allClose = (a, b) => a.length === b.length && a.every((v, i) => close(v, b[i]));
const alphaOf = (rect) => new Uint8Array(rect[2] * rect[3]).fill(255);

test("naturalTurn: the turn a flat picture can show, and its mirror image", () => {
  for (const c of RULES.naturalTurn) {
    const got = naturalTurn(c.yaw, c.distortion);
    assert.ok(close(got.yaw, c.shown) && got.mirrored === c.mirrored, JSON.stringify({ c, got }));
  }
});

test("groundDepth: how far a thing stands by the row of its feet", () => {
  for (const c of RULES.groundDepth) {
    const got = groundDepth(c.foot, c.h);
    assert.ok(close(got, c.depth), JSON.stringify({ c, got }));
  }
});

test("placement: the moved object's matrix, and its inverse brings every point back", () => {
  for (const c of RULES.placement) {
    const m = placement(c.anchor, c.end, c.distortion);
    assert.ok(allClose(m, c.matrix), JSON.stringify({ c, m }));
    const inv = invertMatrix(m);
    for (const [x, y] of [c.anchor, [0, 0], [37.5, 91]]) {
      const [u, v] = applyMatrix(m, x, y);
      const back = inv && applyMatrix(inv, u, v);
      assert.ok(back && close(back[0], x) && close(back[1], y), JSON.stringify({ c, point: [x, y], back }));
    }
  }
});

test("a matrix that cannot be inverted gives null, so a hit test never meets NaN", () => {
  const edgeOn = placement([10, 10], { dx: 0, dy: 0, rot: 0, scale: 1, depth: 1, yaw: 90, pitch: 0 }, 100);
  for (const m of [edgeOn, [1, 0, 0, NaN, 0, 0], [0, 0, 0, 0, 5, 5]]) assert.equal(invertMatrix(m), null, JSON.stringify(m));
});

test("standingOf: the found objects that stay and may stand in front", () => {
  for (const c of RULES.standing) {
    const found = c.found.map((o) => ({ bbox: o.rect, area: o.rect[2] * o.rect[3], alpha: alphaOf(o.rect), parent: o.parent }));
    const moved = c.moved.map((r) => ({ alpha: alphaOf(r), box: [r[0], r[1], r[0] + r[2], r[1] + r[3]], area: r[2] * r[3] }));
    const got = standingOf(found, moved, c.w, c.h);
    assert.deepEqual(got.map((k) => k.i), c.kept, c.what);
    assert.ok(allClose(got.map((k) => k.z), c.z), `${c.what}: ${JSON.stringify(got)}`);
  }
});

test("drawOrder: far to near, kept things only in front of what they overlap", () => {
  for (const c of RULES.drawOrder) {
    assert.deepEqual(drawOrder(c.moved, c.kept).map((l) => [l.kind, l.i]), c.order, c.what);
  }
});

test("frameRectOf: the video's frame in the picture, and the crop's centre held inside", () => {
  for (const c of RULES.frame) {
    const crop = c.crop ? { ...c.crop } : null;
    const got = frameRectOf(c.w, c.h, c.W, c.H, crop);
    assert.ok(allClose(got, c.rect), JSON.stringify({ c, got }));
    if (crop) assert.ok(close(crop.cx, c.centre[0]) && close(crop.cy, c.centre[1]), JSON.stringify({ c, crop }));
  }
});
