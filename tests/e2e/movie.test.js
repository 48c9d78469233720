// Movie Design's panel and the movie order, the whole road against the real
// server and worker (stand-in selection and fill models): a picture, two
// moved objects, a quick movie ordered, followed in My Content and played.
// Then the size notice with its crop and extend.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { promisify } from "node:util";

import { closePage, launchBrowser, openOwnerPage, screenshot, Server } from "./support/harness.js";

let server;
let browser;

before(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-home-"));
  fs.writeFileSync(path.join(home, "settings.json"), JSON.stringify({ outputs: path.join(home, "outputs") }));
  server = await Server.start({ home, models: ["sam2.1-small", "big-lama", "z-image-turbo"] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Solid shapes on a plain ground: the stand-in selection finds each of them.
const SCENE = {
  w: 1280,
  h: 720,
  bg: "rgb(150, 190, 225)",
  ground: [0, 430, 1280, 290, "rgb(120, 160, 90)"],
  shapes: [
    [260, 250, 130, 320, "rgb(210, 50, 50)"],
    [820, 380, 200, 170, "rgb(60, 70, 200)"],
  ],
};

async function picture(page, fixture) {
  const base64 = await page.evaluate((f) => {
    const cv = document.createElement("canvas");
    cv.width = f.w;
    cv.height = f.h;
    const ctx = cv.getContext("2d");
    ctx.fillStyle = f.bg;
    ctx.fillRect(0, 0, f.w, f.h);
    for (const [x, y, w, h, fill] of [f.ground, ...f.shapes].filter(Boolean)) {
      ctx.fillStyle = fill;
      ctx.fillRect(x, y, w, h);
    }
    const url = cv.toDataURL("image/png");
    return url.slice(url.indexOf(",") + 1);
  }, fixture);
  return Buffer.from(base64, "base64");
}

async function openFixture(page, fixture) {
  await page.locator("#picfile").setInputFiles({ name: "scene.png", mimeType: "image/png", buffer: await picture(page, fixture) });
  await page.locator("#objinfo").getByText(/ · \d+ objects found/).waitFor({ timeout: 60000 });
}

async function drag(page, from, by) {
  const [x, y] = await page.evaluate(([x, y]) => {
    const r = bc.C.canvas.getBoundingClientRect();
    const v = bc.view();
    return [r.left + v.ox + x * v.s, r.top + v.oy + y * v.s];
  }, from);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + by[0], y + by[1], { steps: 8 });
  await page.mouse.up();
}

const centre = ([x, y, w, h]) => [x + w / 2, y + h / 2];
const toastText = (page, text) => page.locator("#toasts .toast").filter({ hasText: text });
const setRange = (input, value) =>
  input.evaluate((el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
const twoDecimals = (v) => typeof v === "number" && Math.round(v * 100) / 100 === v;

test("the whole road: two objects moved, a quick movie ordered, followed and played", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  const responses = [];
  page.on("response", (r) => responses.push({ url: r.url(), status: r.status() }));

  // Before a picture: the panel's words.
  assert.equal(await page.locator("#selinfo").textContent(), "Open a picture first.");
  assert.equal(await page.locator("#fps").textContent(), "24.5 frames per second");
  assert.equal(await page.locator("#goprev").isDisabled(), true);
  assert.equal(await page.locator("#vsize option").count(), 11);

  await openFixture(page, SCENE);
  assert.equal(await page.locator("#gohint").textContent(), "Move at least one object first.");
  assert.equal(await page.locator("#fitbox").textContent(), "", "a 16:9 picture fills a 1280x720 video");
  await drag(page, centre(SCENE.shapes[0]), [183, 37]);
  await drag(page, centre(SCENE.shapes[1]), [-151, -41]);
  const boxes = page.locator("#objlist .obj");
  await boxes.nth(1).waitFor();
  assert.equal(await page.locator("#objcount").textContent(), "(2 of 12)");
  assert.deepEqual(await boxes.locator("b.grow").allTextContents(), ["object 1", "object 2"]);
  assert.deepEqual(await boxes.locator(".star").allTextContents(), ["★", "☆"]);
  assert.match(await page.locator("#selinfo").textContent(), /^object 2: moved \d+ px · spin 0° · turn 0° · tilt 0° · size 100% · same distance · arrows: move$/);

  // The second becomes the main actor; its distortion slide is one undo step.
  await boxes.nth(1).locator(".star").click();
  assert.deepEqual(await boxes.locator(".star").allTextContents(), ["☆", "★"]);
  const slider = boxes.nth(1).locator('input[type="range"]');
  await setRange(slider, 40);
  await setRange(slider, 45);
  await slider.dispatchEvent("change");
  assert.match(await boxes.nth(1).textContent(), /Distortion OK 45% · cartoon/);
  await page.locator("#cover").focus();
  await page.keyboard.press("Control+z");
  assert.equal(await page.evaluate(() => bc.C.items[1].distortion), 0);
  assert.deepEqual(await boxes.locator(".star").allTextContents(), ["☆", "★"], "the undo took back the slide only");
  await page.keyboard.press("Control+y");

  // A transition for all objects reaches every object and outlives undo.
  await page.getByLabel("Transition (all objects and the camera)").selectOption("bounce");
  assert.deepEqual(await boxes.locator('select[title="How it moves"]').evaluateAll((s) => s.map((e) => e.value)), ["bounce", "bounce"]);
  await page.locator("#cover").focus();
  await page.keyboard.press("Control+z");
  assert.deepEqual(await page.evaluate(() => bc.C.items.map((it) => it.easing)), ["bounce", "bounce"]);
  await page.keyboard.press("Control+y");
  await boxes.nth(0).locator('select[title="Gait"]').selectOption("run");

  // Scene settings and a longer movie.
  await page.getByLabel("Frames").fill("120");
  await page.getByLabel("Seconds").fill("5");
  assert.equal(await page.locator("#fps").textContent(), "24.0 frames per second");
  const camera = page.locator("label.slider", { hasText: /^Camera/ });
  await setRange(camera.locator("input"), 100);
  assert.equal(await camera.locator("b").textContent(), "move along");
  await page.locator("input.orbit").fill("400");
  assert.equal(await page.locator("label:has(.orbit) input[type=range]").inputValue(), "360");
  await page.locator("#scprompt").fill("two friends cross the meadow");
  await page.waitForFunction(() => bc.C.plate && bc.C.plateKey === bc.plateKey(), null, { timeout: 60000 });
  await page.evaluate(() => {
    document.activeElement.blur();
    window.scrollTo(0, 0);
  });
  await screenshot(page, "movie-design-moved");

  // The server's refusal is shown as it is.
  await page.getByLabel("Frames").fill("300");
  await page.locator("#goprev").click();
  await toastText(page, "frames: 2 to 241").waitFor();
  await page.getByLabel("Frames").fill("120");

  const ordered = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/jobs"));
  await page.locator("#goprev").click();
  const body = (await ordered).postDataJSON();
  await toastText(page, "Quick movie started: see My Content.").waitFor();

  // The order's body: the members and number forms of a scene job.
  assert.deepEqual(Object.keys(body).sort(), ["camera", "frames", "height", "image", "lighting", "mode", "objects", "prompt", "quality", "realism",
    "seconds", "surroundings", "title", "width"]);
  assert.equal(body.mode, "scene");
  assert.equal(body.quality, "preview");
  assert.equal(body.image, await page.evaluate(() => bc.C.imgId));
  assert.deepEqual([body.frames, body.seconds, body.width, body.height], [120, 5, 1280, 720]);
  assert.deepEqual([body.surroundings, body.lighting, body.realism], [0.3, true, 0.6]);
  assert.deepEqual(body.camera, { follow: 1, orbit: 400, easing: "bounce" });
  assert.equal(body.prompt, "two friends cross the meadow");
  assert.equal(body.title, "object 1 object 2");
  assert.equal(body.objects.length, 2);
  for (const [i, o] of body.objects.entries()) {
    assert.deepEqual(Object.keys(o).sort(), ["distortion", "easing", "end", "gait", "main", "mask", "name", "parent_mask"]);
    assert.match(o.mask, /^data:image\/png;base64,/);
    assert.equal(o.parent_mask, "");
    assert.deepEqual(Object.keys(o.end).sort(), ["depth", "dx", "dy", "pitch", "rot", "scale", "yaw"]);
    assert.ok(Object.values(o.end).every(twoDecimals), JSON.stringify(o.end));
    assert.equal(o.main, i === 1);
  }
  assert.deepEqual(body.objects.map((o) => [o.name, o.gait, o.easing, o.distortion]), [["object 1", "run", "bounce", 0], ["object 2", "walk", "bounce", 0.45]]);
  const fit = await page.evaluate(() => bc.C.fit);
  assert.ok(Math.abs(body.objects[0].end.dx - 183 / fit) < 2 && !Number.isInteger(body.objects[0].end.dx), `dx ${body.objects[0].end.dx}`);
  // The final order is the same body but for its quality.
  const finalBody = await page.evaluate(() => bc.sceneBody("final"));
  assert.deepEqual({ ...finalBody, quality: "preview" }, body);

  // My Content: the movie being made, then its card. A quick movie takes
  // about a second here, so every row the page shows is recorded as it comes
  // (a running picture's progress is followed in content.test.js).
  await page.evaluate(() => {
    window.seenRows = [];
    new MutationObserver(() => {
      for (const row of document.querySelectorAll("#jobsbox .job")) {
        const bar = row.querySelector(".bar .i");
        window.seenRows.push([row.querySelector("b").textContent, row.querySelector(".what").textContent, bar ? bar.style.width : null]);
      }
    }).observe(document.getElementById("view"), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await page.getByRole("button", { name: /^My Content/ }).click();
  const video = page.locator("#libgrid .card video");
  await video.waitFor({ timeout: 120000 });
  await page.locator("#jobsbox .job").waitFor({ state: "detached" });
  const seen = await page.evaluate(() => window.seenRows);
  assert.ok(seen.length > 0 && seen.every(([name, what]) => name === "Movie" && /^(queued|running) · /.test(what)), JSON.stringify(seen));
  assert.match(await page.locator("#libgrid .card .info").textContent(), /^Movie · scene · preview · 120 frames \/ 5 s · two friends cross the meadow$/);
  const playing = await video.elementHandle();
  await playing.evaluate((v) => {
    v.muted = true;
    return v.play();
  });
  await page.waitForFunction((v) => v.currentTime > 0.3, playing);
  await playing.evaluate((v) => v.pause());
  await playing.evaluate((v) => (v.currentTime = 0.2));
  await playing.evaluate((v) => {
    v.loop = true;
    return v.play();
  });
  await screenshot(page, "my-content-playing");
  const src = await video.getAttribute("src");
  assert.match(src, new RegExp(`^/api/files/\\d{4}-\\d\\d-\\d\\d/[^/?]+\\.mp4\\?t=${server.filesToken}$`));
  assert.ok(responses.some((r) => r.url.includes("/api/files/") && r.url.includes(".mp4") && r.status === 206), "the video is read in ranges");

  // A new result arrives while the movie plays: the playing card stays and plays on.
  await page.evaluate(() => bc.post("api/jobs", bc.sceneBody("preview")));
  await page.locator("#libgrid .card video").nth(1).waitFor({ timeout: 120000 });
  assert.ok(await playing.evaluate((v) => v.isConnected && !v.paused), "the playing movie was not restarted");
  assert.equal(await page.locator("#libgrid .card video").nth(1).evaluate((v, p) => v === p, playing), true, "the older card stays, the new one comes first");

  // The movie is a real H.264 file of the asked length.
  const outputs = path.join(server.home, "outputs");
  const movies = fs.readdirSync(outputs, { recursive: true }).filter((f) => String(f).endsWith(".mp4"));
  assert.equal(movies.length, 2);
  const { stdout } = await promisify(execFile)("ffprobe", ["-v", "error", "-select_streams", "v:0", "-count_frames",
    "-show_entries", "stream=codec_name,nb_read_frames:format=duration", "-of", "json", path.join(outputs, movies[0])]);
  const probe = JSON.parse(stdout);
  assert.equal(probe.streams[0].codec_name, "h264");
  assert.equal(Number(probe.streams[0].nb_read_frames), 120);
  assert.ok(Math.abs(Number(probe.format.duration) - 5) < 0.1, `duration ${probe.format.duration}`);
  await closePage(opened);
});

test("the size notice: a wide picture in a tall video, zoom and crop, and extend", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  const wide = { w: 1920, h: 1080, bg: "rgb(150, 190, 225)", shapes: [[800, 400, 300, 500, "rgb(210, 50, 50)"]] };
  await openFixture(page, wide);
  await page.locator("#vsize").selectOption("1280x720");
  assert.equal(await page.locator("#fitbox").textContent(), "");
  await page.locator("#vsize").selectOption("1080x1920");
  const notice = page.locator("#fitbox .notice");
  assert.match(await notice.textContent(), /^The picture \(1920×1080\) does not fill a 1080×1920 video: the darkened parts would be cut off\./);
  await screenshot(page, "movie-design-fit-notice");

  // Crop with one moved object: asked first, then a 608x1080 picture uploaded.
  await drag(page, centre(wide.shapes[0]), [120, 0]);
  await page.locator("#cropbtn").click();
  assert.match(await notice.textContent(), /^Drag the frame to choose what the movie shows; the wheel zooms in and out\./);
  const uploaded = page.waitForRequest((r) => r.url().endsWith("/api/upload"));
  await page.locator("#cropuse").click();
  await toastText(page, "This makes a new picture; the 1 moved object is let go. Go on?").getByRole("button", { name: "Yes" }).click();
  const data = (await uploaded).postDataJSON().data;
  const size = await page.evaluate(async (d) => {
    const img = await bc.loadImage(d);
    return [img.naturalWidth, img.naturalHeight];
  }, data);
  assert.deepEqual(size, [608, 1080]);
  await toastText(page, "Cropped.").waitFor();
  await page.waitForFunction(() => bc.C.w === 608 && bc.C.h === 1080 && bc.C.items.length === 0 && !!bc.C.imgId);
  assert.equal(await page.locator("#fitbox").textContent(), "", "the cropped picture fits");

  // Extend: the picture model paints the rest; the extended picture opens.
  await openFixture(page, wide);
  const extended = page.waitForRequest((r) => r.url().endsWith("/api/extend"));
  await page.locator("#extendbtn").click();
  assert.deepEqual((await extended).postDataJSON(), { image: await page.evaluate(() => bc.C.imgId), width: 1080, height: 1920 });
  await toastText(page, /^Extended/).waitFor({ timeout: 120000 });
  const shape = await page.evaluate(() => [bc.C.w, bc.C.h, bc.fits(), !!bc.C.imgId]);
  assert.ok(Math.abs(shape[0] / shape[1] - 1080 / 1920) < 0.01 && shape[2] && shape[3], JSON.stringify(shape));
  assert.equal(await page.locator("#toasts .toast").filter({ hasText: "Extending the picture" }).count(), 0, "the staying toast went");
  await closePage(opened);
});

test("the order's title, the own size and the panel's words", async () => {
  const opened = await openOwnerPage(browser, server);
  const got = await opened.page.evaluate(() => {
    const item = (name, level) => ({ name, level, mask: "m", parent_mask: level ? "p" : "", easing: "smooth", gait: "walk", distortion: 0, main: false,
      end: { dx: 10.456, dy: -3.004, rot: 0, scale: 1, depth: 1, yaw: 0, pitch: 0 } });
    bc.C.img = {};
    bc.C.w = 1000;
    bc.C.h = 500;
    bc.C.items = [item("object 1", 0), item("part 2", 1), item("object 3", 0), item("object 4", 0)];
    bc.C.scene.size = "own";
    const body = bc.sceneBody("final");
    bc.C.items = [];
    const none = bc.sceneBody("preview").title;
    bc.C.scene.size = "1280x720";
    bc.C.img = null;
    return {
      title: body.title, none, size: [body.width, body.height], end: body.objects[0].end, parents: body.objects.map((o) => o.parent_mask),
      distortion: [0, 10, 29, 30, 99, 100].map(bc.distortionWords),
      follow: [0, 40, 100].map(bc.followWords),
      realism: [0, 55, 100].map(bc.realismWords),
      distance: [1, 1.5, 0.5, 1.005].map(bc.distanceWords),
    };
  });
  assert.deepEqual(got, {
    title: "object 1 part 2 object 3",
    none: "scene",
    size: [0, 0],
    end: { dx: 10.46, dy: -3, rot: 0, scale: 1, depth: 1, yaw: 0, pitch: 0 },
    parents: ["", "p", "", ""],
    distortion: ["natural", "10% · a little", "29% · a little", "30% · cartoon", "99% · cartoon", "100% · anything goes"],
    follow: ["keep where it was", "40% along", "move along"],
    realism: ["exactly the layout", "55%", "the video model decides most"],
    distance: ["same distance", "farther ×1.50", "nearer ×2.00", "same distance"],
  });
  await closePage(opened);
});
