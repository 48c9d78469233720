// Movie Design's stage against the real server, whose real worker runs with
// stand-in models: selection and object finding see the picture's
// solid-colour shapes, the fill model paints the plate.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { apiRequests, closePage, launchBrowser, openOwnerPage, screenshot, Server } from "./support/harness.js";

let server;
let browser;

before(async () => {
  server = await Server.start({ models: ["sam2.1-small", "big-lama"] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The fixture: three shapes of one colour each on a plain background; the
// stand-in finds each region and its upper half (8 objects).
const FIXTURE = {
  w: 800,
  h: 500,
  bg: "rgb(196, 214, 188)",
  shapes: [
    { rect: [90, 220, 120, 200], fill: "rgb(220, 40, 40)" },
    { rect: [380, 260, 110, 160], fill: "rgb(40, 60, 210)" },
    { rect: [600, 90, 90, 90], fill: "rgb(30, 150, 60)" },
  ],
};
const RED = FIXTURE.shapes[0].rect;
const BLUE = FIXTURE.shapes[1].rect;
const centre = (r) => [r[0] + r[2] / 2, r[1] + r[3] / 2];

// A PNG made by the page's own canvas (exact colours, no smoothing).
async function picture(page, fixture) {
  const base64 = await page.evaluate((f) => {
    const cv = document.createElement("canvas");
    cv.width = f.w;
    cv.height = f.h;
    const ctx = cv.getContext("2d");
    ctx.fillStyle = f.bg;
    ctx.fillRect(0, 0, f.w, f.h);
    for (const s of f.shapes) {
      ctx.fillStyle = s.fill;
      ctx.fillRect(...s.rect);
    }
    const url = cv.toDataURL("image/png");
    cv.width = cv.height = 0;
    return url.slice(url.indexOf(",") + 1);
  }, fixture);
  return Buffer.from(base64, "base64");
}

async function openFixture(page, fixture = FIXTURE, found = 8) {
  const buffer = await picture(page, fixture);
  await page.locator("#picfile").setInputFiles({ name: "shapes.png", mimeType: "image/png", buffer });
  await page.locator("#objinfo").getByText(` · ${found} objects found`).waitFor({ timeout: 60000 });
}

// A picture point as the page's client coordinates.
function screenPoint(page, x, y) {
  return page.evaluate(([x, y]) => {
    const r = bc.C.canvas.getBoundingClientRect();
    const v = bc.view();
    return [r.left + v.ox + x * v.s, r.top + v.oy + y * v.s];
  }, [x, y]);
}

// The stage's pixel at a picture point, read from the canvas.
function stagePixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const v = bc.view();
    return [...bc.C.canvas.getContext("2d").getImageData(Math.round(v.ox + x * v.s), Math.round(v.oy + y * v.s), 1, 1).data];
  }, [x, y]);
}

async function drag(page, from, by, options = {}) {
  const [x, y] = await screenPoint(page, ...from);
  await page.mouse.move(x, y);
  await page.mouse.down({ button: options.button || "left" });
  await page.mouse.move(x + by[0], y + by[1], { steps: options.steps || 8 });
  await page.mouse.up({ button: options.button || "left" });
}

const state = (page) =>
  page.evaluate(() => ({
    items: bc.C.items.map((it) => ({ key: it.key, name: it.name, end: { ...it.end }, main: it.main })),
    undo: bc.C.undo.length,
    gone: bc.C.gone.length,
    sel: bc.C.sel,
  }));

const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

test("a picture is uploaded, its objects found, hovered, grabbed and moved, and the plate drawn behind", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  await openFixture(page);
  const upload = apiRequests(requests).find((r) => r.url.endsWith("/api/upload"));
  assert.ok(upload, "the picture is uploaded");

  // Hovering tints the object under the pointer.
  const inside = [RED[0] + 20, RED[1] + 30];
  const plain = await stagePixel(page, ...inside);
  assert.ok(near(plain, [220, 40, 40, 255], 2), `the red shape is drawn: ${plain}`);
  await page.mouse.move(...(await screenPoint(page, ...centre(RED))));
  await page.waitForFunction(() => bc.C.hover !== null);
  const tinted = await stagePixel(page, ...inside);
  assert.ok(!near(tinted, plain, 10) && tinted[1] > plain[1] + 20, `hover tints it: ${plain} -> ${tinted}`);

  // A press that moves less than the threshold adds nothing.
  await drag(page, centre(RED), [2, 2], { steps: 2 });
  assert.equal((await state(page)).items.length, 0);

  // A drag of 100 pixels adds one moved object where it was dropped.
  const plate = page.waitForRequest((r) => r.url().endsWith("/api/plate"));
  await drag(page, centre(RED), [100, 0]);
  const s = await state(page);
  assert.equal(s.items.length, 1);
  assert.equal(s.items[0].name, "object 1");
  assert.ok(s.items[0].main);
  const fit = await page.evaluate(() => bc.C.fit * bc.C.zoom);
  assert.ok(Math.abs(s.items[0].end.dx - 100 / fit) < 1.5 && Math.abs(s.items[0].end.dy) < 1.5, JSON.stringify(s.items[0].end));

  // The plate is asked for with the object's full-size mask and drawn behind it.
  const body = (await plate).postDataJSON();
  const imgId = await page.evaluate(() => bc.C.imgId);
  assert.equal(body.image, imgId);
  assert.equal(body.masks.length, 1);
  assert.match(body.masks[0], /^data:image\/png;base64,/);
  const maskSize = await page.evaluate(async (mask) => {
    const img = await bc.loadImage(mask);
    return [img.naturalWidth, img.naturalHeight];
  }, body.masks[0]);
  assert.deepEqual(maskSize, [FIXTURE.w, FIXTURE.h]);
  await page.waitForFunction(() => bc.C.plate && bc.C.plateKey === bc.plateKey(), null, { timeout: 60000 });
  // Where the object was (and is no longer), the stage shows the plate's pixels.
  const oldPlace = [RED[0] + 10, RED[1] + RED[3] - 10];
  const [platePixel, shown] = await Promise.all([
    page.evaluate(([x, y]) => {
      const cv = document.createElement("canvas");
      cv.width = bc.C.w;
      cv.height = bc.C.h;
      const ctx = cv.getContext("2d");
      ctx.drawImage(bc.C.plate, 0, 0);
      return [...ctx.getImageData(x, y, 1, 1).data];
    }, oldPlace),
    stagePixel(page, ...oldPlace),
  ]);
  assert.ok(!near(shown, [220, 40, 40, 255], 30), `the old place no longer shows the object: ${shown}`);
  assert.ok(near(shown, platePixel, 12), `the stage ${shown} shows the plate ${platePixel}`);
  await closePage(opened);
});

test("wheel runs, delete and undo, and a screenshot of two moved objects", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  await openFixture(page);
  await drag(page, centre(RED), [150, -20]);
  await drag(page, centre(BLUE), [-60, 40]);
  let s = await state(page);
  assert.equal(s.items.length, 2);
  assert.deepEqual(s.items.map((it) => it.name), ["object 1", "object 2"]);
  assert.deepEqual(s.items.map((it) => it.main), [true, false]);

  // Ten wheel steps 100 ms apart on the selected object: one undo step. The
  // steps are timed inside the page, since a busy machine can stretch the
  // gaps between steps sent from here past a run's end.
  const before = s.undo;
  const at = await screenPoint(page, centre(BLUE)[0] - 60, centre(BLUE)[1] + 40);
  await page.mouse.move(...at);
  await page.evaluate(async ([x, y]) => {
    for (let i = 0; i < 10; i++) {
      const step = { deltaY: -100, clientX: x, clientY: y, bubbles: true, cancelable: true };
      bc.C.canvas.dispatchEvent(new WheelEvent("wheel", step));
      await new Promise((done) => setTimeout(done, 100));
    }
  }, at);
  s = await state(page);
  assert.ok(Math.abs(s.items[1].end.scale - Math.exp(0.6)) < 1e-6, `ten steps up: ${s.items[1].end.scale}`);
  assert.equal(s.undo, before + 1);
  await page.keyboard.press("Control+z");
  s = await state(page);
  assert.equal(s.items[1].end.scale, 1);
  await page.keyboard.press("Control+Shift+z");
  s = await state(page);
  assert.ok(Math.abs(s.items[1].end.scale - Math.exp(0.6)) < 1e-6, "redo brings the run back");

  // A click on a moved object selects it and leaves no undo step.
  const undos = s.undo;
  await drag(page, [centre(RED)[0] + 150, centre(RED)[1] - 20], [0, 0], { steps: 1 });
  s = await state(page);
  assert.equal(s.sel, 0);
  assert.equal(s.undo, undos);

  // The undo list keeps the last 200 steps: 201 arrow presses, 200 undos.
  const dx = s.items[0].end.dx;
  for (let i = 0; i < 201; i++) await page.keyboard.press("ArrowRight");
  s = await state(page);
  assert.equal(s.items[0].end.dx, dx + 402);
  for (let i = 0; i < 201; i++) await page.keyboard.press("Control+z");
  s = await state(page);
  assert.equal(s.items[0].end.dx, dx + 2, "the oldest step is gone");

  // Right drag turns; the stage then shows both objects where they went.
  await drag(page, [centre(RED)[0] + 150, centre(RED)[1] - 20], [40, 0], { button: "right" });
  s = await state(page);
  assert.ok(Math.abs(s.items[0].end.yaw - 20) < 1, `turned: ${s.items[0].end.yaw}`);
  await page.waitForFunction(() => bc.C.plate && bc.C.plateKey === bc.plateKey(), null, { timeout: 60000 });
  await page.mouse.move(5, 5);
  await screenshot(page, "stage-two-moved");

  // Delete puts the selected object back; undo brings the same one back.
  const kept = s.items[0];
  await page.evaluate(() => bc.selectItem(0));
  await page.keyboard.press("Delete");
  s = await state(page);
  assert.equal(s.items.length, 1);
  assert.equal(s.gone, 1);
  assert.equal(s.items[0].main, true, "the one left becomes the main actor");
  await page.waitForFunction(() => bc.C.plate && bc.C.plateKey === bc.plateKey(), null, { timeout: 60000 });
  const again = page.waitForRequest((r) => r.url().endsWith("/api/plate"));
  await page.keyboard.press("Control+z");
  s = await state(page);
  assert.equal(s.items.length, 2);
  assert.deepEqual(s.items[0], kept);
  assert.equal(s.items[1].main, false);
  assert.equal((await again).postDataJSON().masks.length, 2, "the plate is asked again for both");
  await closePage(opened);
});

test("the thirteenth grab is refused with a toast", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  await openFixture(page);
  // each copy lands far enough away that the shape's middle stays free to grab
  for (let i = 0; i < 12; i++) await drag(page, centre(BLUE), [-120 - 10 * i, 0], { steps: 3 });
  assert.equal((await state(page)).items.length, 12);
  await drag(page, centre(FIXTURE.shapes[2].rect), [60, 0], { steps: 3 });
  await page.locator(".toast.err").getByText("Up to 12 objects can be moved in one movie.").waitFor();
  assert.equal((await state(page)).items.length, 12);
  await closePage(opened);
});

test("a file over 40 MB is refused without a request", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  // The file is made inside the page, not sent through the test's pipe.
  await page.evaluate(() => {
    const bytes = new Uint8Array(40e6 + 1);
    bytes.set([0x89, 0x50, 0x4e, 0x47]);
    const files = new DataTransfer();
    files.items.add(new File([bytes], "huge.png", { type: "image/png" }));
    document.getElementById("picfile").files = files.files;
    document.getElementById("picfile").dispatchEvent(new Event("change"));
  });
  await page.locator(".toast.err").getByText("That picture is over 40 MB.").waitFor();
  await page.waitForTimeout(300);
  assert.equal(apiRequests(requests).filter((r) => !r.url.endsWith("/api/state")).length, 0);
  assert.equal(await page.evaluate(() => bc.C.img), null);
  await closePage(opened);
});

test("when finding the objects fails, a click asks for the selection at that picture point", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  await page.route("**/api/analyze", (route) =>
    route.fulfill({ status: 502, contentType: "application/json", body: JSON.stringify({ error: "the worker failed" }) }),
  );
  const buffer = await picture(page, FIXTURE);
  await page.locator("#picfile").setInputFiles({ name: "shapes.png", mimeType: "image/png", buffer });
  await page.locator("#objinfo").getByText(" · objects: click to select instead").waitFor({ timeout: 30000 });
  const point = [BLUE[0] + 33.3, BLUE[1] + 47.7];
  const segment = page.waitForRequest((r) => r.url().endsWith("/api/segment"));
  const [x, y] = await screenPoint(page, ...point);
  await page.mouse.move(x, y);
  await page.mouse.down();
  const body = (await segment).postDataJSON();
  assert.equal(body.image, await page.evaluate(() => bc.C.imgId));
  assert.ok(Math.abs(body.x - point[0]) < 1.5 && Math.abs(body.y - point[1]) < 1.5, JSON.stringify(body));
  // The selection comes back from the real route; dragging it moves it.
  await page.waitForFunction(() => bc.C.stack && bc.C.stack.length > 0, null, { timeout: 60000 });
  await page.mouse.move(x + 80, y, { steps: 6 });
  await page.mouse.up();
  const s = await state(page);
  assert.equal(s.items.length, 1);
  await closePage(opened);
});

test("a 6000x4000 picture opens and an object is grabbed with the tab's memory bounded", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  const big = { w: 6000, h: 4000, bg: FIXTURE.bg, shapes: [{ rect: [900, 2000, 1200, 1600], fill: "rgb(220, 40, 40)" }, { rect: [3800, 2400, 1000, 1400], fill: "rgb(40, 60, 210)" }] };
  const buffer = await picture(page, big);
  await page.locator("#picfile").setInputFiles({ name: "big.png", mimeType: "image/png", buffer });
  await page.waitForFunction(() => bc.C.objects !== null, null, { timeout: 120000 });
  await drag(page, [1500, 2800], [120, -40]);
  assert.equal((await state(page)).items.length, 1);
  await page.waitForFunction(() => bc.C.plate && bc.C.plateKey === bc.plateKey(), null, { timeout: 120000 });

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");
  const bytes = heap.usedSize + (heap.backingStorageSize || 0) + (heap.embedderHeapUsedSize || 0);
  console.log(`6000x4000 picture, one object grabbed: ${(bytes / 1e6).toFixed(1)} MB of script memory`);
  // One picture-sized RGBA copy alone is 96 MB; the masks kept at their box
  // size stay well under two of them.
  assert.ok(bytes < 160e6, `script memory ${bytes}`);
  // Tints and cut-outs are canvases, outside the script's heap: the ones the
  // stage keeps must be at their box size too.
  const canvasBytes = await page.evaluate(() => {
    const held = new Set();
    for (const o of bc.C.objects) for (const cv of [o.tint, o.cutc, o.sel && o.sel.tint, o.sel && o.sel.cut]) if (cv) held.add(cv);
    for (const it of bc.C.items) held.add(it.mi.tint).add(it.mi.cut);
    return [...held].reduce((sum, cv) => sum + cv.width * cv.height * 4, 0);
  });
  console.log(`canvases the stage keeps: ${(canvasBytes / 1e6).toFixed(1)} MB`);
  assert.ok(canvasBytes > 0 && canvasBytes < 100e6, `canvases ${canvasBytes}`);
  await closePage(opened);
});
