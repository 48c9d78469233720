// Image Design and My Content against the real server and the real worker
// (a stand-in picture model): words to a picture, the jobs being made with
// progress and cancel, failed rows, and the grid of results.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, nextPolls, openOwnerPage, QUICK_POLL_MS, screenshot, Server } from "./support/harness.js";

let server;
let browser;

const ago = (ms) => new Date(Date.now() - ms).toISOString().replace(/\.\d+Z$/, "Z");

before(async () => {
  // Two failed movies: one a minute ago (still shown), one eleven minutes ago (gone).
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-home-"));
  const failed = (id, when, message) => ({
    id, owner: "owner", status: "failed", progress: 0.4, message, created: ago(when + 5000), finished: ago(when),
    params: { kind: "video", mode: "scene" },
  });
  fs.writeFileSync(path.join(home, "settings.json"), JSON.stringify({ outputs: path.join(home, "outputs") }));
  fs.writeFileSync(path.join(home, "jobs.json"), JSON.stringify([
    failed("j00000000a1", 11 * 60000, "an old failure"),
    failed("j00000000a2", 60000, "the video model ran out of memory"),
  ]));
  // Each step of the stand-in picture model takes a while, so progress can be seen.
  server = await Server.start({ home, models: ["z-image-turbo"], env: { STANDIN_STEP_PAUSE: "0.3" } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const toastText = (page, text) => page.locator("#toasts .toast").filter({ hasText: text });

test("Image Design: words to a picture, the seed rules and Painting… N%", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  await page.getByRole("button", { name: "Image Design" }).click();
  await page.locator("#makehint").getByText('Then press "Make a movie" on one.').waitFor();
  // The grid is filled when the library answers, which may come after the hint.
  await page.locator("#imggrid p").waitFor();
  assert.equal(await page.locator("#imggrid").textContent(), "No pictures yet: describe one on the right.");
  assert.deepEqual(await page.locator("#makesize option").allTextContents(),
    ["Wide 16:9", "Tall 9:16", "Square", "Wide, large", "Tall, large"]);

  const jobPosts = () => requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/jobs"));
  await page.locator("#makewords").fill("   ");
  await page.locator("#makego").click();
  await toastText(page, "Write what the picture should show.").waitFor();
  assert.equal(jobPosts().length, 0, "nothing is sent for empty words");

  // The seed rules, on bodies the server refuses (so that no job is made).
  const bodies = [];
  await page.route("**/api/jobs", async (route) => {
    bodies.push(route.request().postDataJSON());
    await route.fulfill({ status: 400, contentType: "application/json", body: '{"error":"width and height: 256 to 2048"}' });
  });
  await page.locator("#makewords").fill("  a red fox  ");
  await page.locator("#makesize").selectOption("720x1280");
  for (const seed of ["", "42", "abc"]) {
    await page.locator("#makeseed").fill(seed);
    await page.locator("#makego").click();
    await toastText(page, "Making the picture failed: width and height: 256 to 2048").last().waitFor();
    await page.locator("#makego:not([aria-busy])").getByText("Make picture", { exact: true }).waitFor();
  }
  assert.deepEqual(bodies, [
    { kind: "image", prompt: "a red fox", width: 720, height: 1280, seed: -1 },
    { kind: "image", prompt: "a red fox", width: 720, height: 1280, seed: 42 },
    { kind: "image", prompt: "a red fox", width: 720, height: 1280, seed: null },
  ]);
  await page.unroute("**/api/jobs");

  // The real one: the stand-in model paints for a few seconds.
  await page.locator("#makeseed").fill("");
  await page.locator("#makesize").selectOption("1280x720");
  await page.locator("#makego").click();
  await page.locator("#makego").filter({ hasText: /^Painting… \d+%$/ }).waitFor({ timeout: 60000 });
  assert.equal(await page.locator("#makego").isDisabled(), true);
  const picture = page.locator("#imggrid .card img");
  await picture.waitFor({ timeout: 60000 });
  await page.locator("#makego").getByText("Make picture", { exact: true }).waitFor();
  assert.match(await page.locator("#imggrid .card .info").textContent(), /^Picture 1280×720 · a red fox$/);
  assert.ok(await picture.evaluate((img) => img.decode().then(() => img.naturalWidth === 1280)), "the picture loads from api/files/");
  assert.match(await picture.getAttribute("src"), new RegExp(`^/api/files/\\d{4}-\\d\\d-\\d\\d/[^/?]+\\.png\\?t=${server.filesToken}$`));
  await screenshot(page, "image-design");

  // "Make a movie" opens it in Movie Design without a new upload.
  const uploads = () => requests.filter((r) => r.url.endsWith("/api/upload")).length;
  await page.locator("#imggrid .card").getByRole("button", { name: "Make a movie" }).click();
  await page.locator("#stage canvas#cover").waitFor();
  assert.equal(await page.locator("#tabs > button.on").textContent(), "Movie Design");
  assert.equal(uploads(), 0);
  await closePage(opened);
});

test("My Content: being made with progress and cancel, failed rows, the grid", async () => {
  const opened = await openOwnerPage(browser, server, { pollMs: QUICK_POLL_MS });
  const { page, requests } = opened;
  await page.getByRole("button", { name: /^My Content/ }).click();
  const rows = page.locator("#jobsbox .job");
  await rows.first().waitFor();
  // Only the recent failure, without Cancel.
  assert.deepEqual(await rows.allTextContents(), ["Movie failed · the video model ran out of memory"]);
  assert.equal(await rows.locator("button").count(), 0);

  // A long picture job: its row shows progress, and Cancel ends it.
  const job = await page.evaluate(() => bc.post("api/jobs", { kind: "image", prompt: "a slow owl", width: 512, height: 512, steps: 80 }));
  const row = page.locator(`#jobsbox .job[data-job="${job.id}"]`);
  await row.locator(".bar .i").waitFor({ timeout: 60000 });
  await page.waitForFunction((id) => {
    const bar = document.querySelector(`#jobsbox .job[data-job="${id}"] .bar .i`);
    return bar && parseFloat(bar.style.width) > 0;
  }, job.id, { timeout: 30000 });
  assert.match(await row.textContent(), /^Picture running · painting: step \d+ of 80Cancel$/);
  // Progress moves on in the same row (a click on Cancel is not lost to a redraw).
  const rowEl = await row.elementHandle();
  const before = await row.locator(".bar .i").evaluate((el) => el.style.width);
  await page.waitForFunction(([id, w]) => document.querySelector(`#jobsbox .job[data-job="${id}"] .bar .i`)?.style.width !== w, [job.id, before], { timeout: 30000 });
  assert.ok(await rowEl.evaluate((el) => el.isConnected));
  assert.equal(await rows.first().getAttribute("data-job"), job.id, "newest first");
  await page.getByRole("button", { name: "My Content (1)" }).waitFor();
  await screenshot(page, "my-content-being-made");
  await row.getByRole("button", { name: "Cancel" }).click();
  await row.waitFor({ state: "detached", timeout: 30000 });
  assert.ok(requests.some((r) => r.method === "POST" && r.url.endsWith(`/api/jobs/${job.id}/cancel`)));
  assert.equal(await rows.count(), 1);

  // The grid: the picture of the first test, with Download under its own name.
  const cardEl = page.locator("#libgrid .card");
  await cardEl.first().waitFor();
  assert.equal(await cardEl.count(), 1);
  const download = cardEl.getByRole("link", { name: "Download" });
  const href = await download.getAttribute("href");
  assert.equal(await download.getAttribute("download"), href.split("?")[0].split("/").pop());
  // A refresh keeps the cards as they are.
  const kept = await cardEl.first().elementHandle();
  await nextPolls(page);
  assert.ok(await kept.evaluate((el) => el.isConnected));

  // Addresses: each segment encoded, the "/" kept, the access in the query.
  assert.equal(await page.evaluate(() => bc.fileUrl("2026-01-02/a b#c.png")), `/api/files/2026-01-02/a%20b%23c.png?t=${server.filesToken}`);
  // Addresses a person may copy carry the files token when the state gives one, never the owner's token.
  const addressed = await page.evaluate(() => {
    const { S } = bc;
    const kept = S.st;
    const seen = [undefined, "", "ft+/=1"].map((filesToken) => {
      S.st = Object.assign({}, kept, { filesToken });
      return bc.fileUrl("2026-01-02/a.mp4");
    });
    S.st = kept;
    return seen;
  });
  assert.deepEqual(addressed, [
    `/api/files/2026-01-02/a.mp4?t=${server.token}`,
    `/api/files/2026-01-02/a.mp4?t=${server.token}`,
    "/api/files/2026-01-02/a.mp4?t=ft%2B%2F%3D1",
  ]);
  await closePage(opened);
});
