// The owner's page on this computer: the shell, the first run, the
// server-down banner and the restart follow-up, against the real server.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, openOwnerPage, openPage, pastFirstRun, QUICK_POLL_MS, screenshot, Server } from "./support/harness.js";

let server;
let browser;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test("the owner sees the tabs, the settings menu and this computer", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  assert.deepEqual(await page.locator("#tabs > button").allTextContents(), ["Image Design", "Movie Design", "My Content"]);
  assert.equal(await page.locator("#tabs > button.on").textContent(), "Movie Design");
  assert.equal(await page.locator("#srv .dot.on").count(), 1);
  assert.equal(await page.locator("#view #stage").count(), 1, "Movie Design is shown");

  // The state poll sends the token and runs again within its two seconds.
  const polls = () => requests.filter((r) => r.url === server.url + "api/state");
  await page.waitForRequest((r) => r.url() === server.url + "api/state", { timeout: 3000 });
  assert.ok(polls().length > 1, "the state is asked again");
  assert.equal(polls()[0].headers["x-bc-token"], server.token);

  await screenshot(page, "owner-light");

  // Tabs keep their screens; the gear opens the owner's menu.
  await page.getByRole("button", { name: "My Content" }).click();
  assert.equal(await page.locator("#view #libgrid").count(), 1, "My Content is shown");
  const content = await page.locator("#view > *").elementHandle();
  await page.getByRole("button", { name: "Image Design" }).click();
  await page.getByRole("button", { name: "My Content" }).click();
  assert.ok(await content.evaluate((el) => el.isConnected), "My Content is shown again, not rebuilt");

  await page.getByTitle("Settings").click();
  assert.deepEqual(await page.locator(".drop-menu button").allTextContents(), ["Models", "Server"]);
  await screenshot(page, "owner-menu-light");
  await page.locator(".drop-menu").getByText("Server").click();
  assert.equal(await page.locator(".drop-menu").count(), 0, "choosing closes the menu");
  assert.match(await page.getByTitle("Settings").getAttribute("class"), /\bon\b/);
  assert.equal(await page.locator("#view h2").first().textContent(), "Server");
  await closePage(opened);
});

test("the page looks the same in the dark colour scheme", async () => {
  const opened = await openOwnerPage(browser, server, { colorScheme: "dark" });
  const { page } = opened;
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, "rgb(20, 21, 24)");
  await screenshot(page, "owner-dark");
  await page.evaluate(() => {
    bc.toast("The server is back.", "ok");
    bc.toast("the picture is not base64", "err");
    bc.confirmThen("Remove this model?", () => bc.toast("removed", "ok"));
  });
  await screenshot(page, "toasts-dark");
  await closePage(opened);
});

test("toasts, confirmations and the helpers of the shell", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;

  // Text from elsewhere stays text; only http(s) addresses become links.
  const made = await page.evaluate(() => {
    const el = bc.h("div", { class: "x", hidden: false, title: null, "data-a": true, href: "javascript:alert(1)" },
      ["<b>prompt</b>", null], false, 3);
    const link = bc.linkOrText("https://example.test/a", "site");
    return { html: el.outerHTML, link: link.outerHTML, plain: bc.linkOrText("javascript:alert(1)") };
  });
  assert.equal(made.html, '<div class="x" data-a="">&lt;b&gt;prompt&lt;/b&gt;3</div>');
  assert.equal(made.link, '<a href="https://example.test/a" target="_blank" rel="noopener noreferrer">site</a>');
  assert.equal(made.plain, "javascript:alert(1)");

  const sizes = await page.evaluate(() => [999999, 1e9, 0, 1.5e6, 2345].map(bc.human));
  assert.deepEqual(sizes, ["1000 kB", "1.0 GB", "0 kB", "2 MB", "2 kB"]);

  // The My Content tab counts jobs waiting or running.
  const labels = await page.evaluate(() => {
    const label = () => document.querySelector('#tabs [data-tab="content"]').textContent;
    const seen = [];
    const { S } = bc;
    S.st = Object.assign({}, S.st, { jobs: [{ status: "queued" }, { status: "running" }, { status: "done" }] });
    bc.renderTabs();
    seen.push(label());
    S.st = Object.assign({}, S.st, { jobs: [{ status: "failed" }] });
    bc.renderTabs();
    seen.push(label());
    return seen;
  });
  assert.deepEqual(labels, ["My Content (2)", "My Content"]);

  // In API mode the status area tells whether the GPU server answers.
  const gpu = await page.evaluate(() => {
    const seen = [];
    const { S } = bc;
    for (const apiOk of [true, false]) {
      S.st = Object.assign({}, S.st, { mode: "api", apiOk, apiError: "no answer", api: { url: "https://gpu.example.test" } });
      bc.renderTabs();
      const text = document.querySelector("#srv .state > span");
      seen.push([text.textContent, text.className, text.title, !!document.querySelector("#srv .dot.on")]);
    }
    return seen;
  });
  assert.deepEqual(gpu, [
    ["GPU server", "", "https://gpu.example.test", true],
    ["GPU server not answering", "bad", "no answer", false],
  ]);

  // A confirmation runs its action on "Yes" only.
  await page.evaluate(() => {
    window.ran = 0;
    bc.confirmThen("Remove it?", () => window.ran++);
  });
  await page.locator(".toast").getByRole("button", { name: "No" }).click();
  assert.equal(await page.locator(".toast").count(), 0);
  await page.evaluate(() => bc.confirmThen("Remove it?", () => window.ran++));
  await page.locator(".toast").getByRole("button", { name: "Yes" }).click();
  assert.equal(await page.evaluate(() => window.ran), 1);

  // Only a toast that stays gets a close button: a passing one goes by
  // itself, a confirmation has its Yes and No.
  const closers = await page.evaluate(() => {
    const made = [bc.toast("passing"), bc.toast("staying", "err", 0), bc.confirmThen("Sure?", () => {})];
    const seen = made.map((el) => el.querySelectorAll("button.close").length);
    made.forEach((el) => el.remove());
    return seen;
  });
  assert.deepEqual(closers, [0, 1, 0]);

  // A failed call carries the server's error text.
  const failure = await page.evaluate(() => bc.post("api/jobs", { kind: "image" }).then(() => "", (e) => e.message));
  assert.equal(failure, "making pictures needs a picture model: Models → Z-Image-Turbo");
  await closePage(opened);
});

test("the first run on a new home asks where the models go", async () => {
  const opened = await openPage(browser, server.url);
  const { page } = opened;
  await page.locator(".toast.ok").getByText(/^Welcome! First choose where the models go \(about .+\)\.$/).waitFor();
  assert.match(await page.getByTitle("Settings").getAttribute("class"), /\bon\b/);
  assert.equal(await page.locator("#view h2").first().textContent(), "Where should the models be installed?");
  assert.ok(await page.evaluate(() => localStorage.getItem("bc-first-run")));
  await screenshot(page, "first-run-light");

  // Once stored it never runs again in this browser.
  await page.reload();
  await page.locator("#srv").getByText("this computer").waitFor();
  await page.waitForTimeout(600);
  assert.equal(await page.locator("#view #stage").count(), 1, "Movie Design is shown");
  assert.equal(await page.locator(".toast").count(), 0);
  await closePage(opened);
});

test("the poll skips its tick while a state request is still out", async () => {
  const opened = await openPage(browser, null, { storage: pastFirstRun, pollMs: QUICK_POLL_MS });
  const { page, requests } = opened;
  // A slow server cannot be made on purpose: the state's answers are held back here until the end.
  let release;
  const held = new Promise((done) => (release = done));
  await page.route("**/api/state", async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelector("#srv .state")?.textContent === "…");
  // Four ticks of the quick poll go by while the first poll is out.
  await page.waitForTimeout(4 * QUICK_POLL_MS);
  assert.equal(requests.filter((r) => r.url === server.url + "api/state").length, 1);
  assert.equal(await page.locator("#srv .state").textContent(), "…");
  release();
  await page.unrouteAll({ behavior: "ignoreErrors" });
  await closePage(opened);
});

test("inside the app window the banner starts the server through the window's bridge", async () => {
  const opened = await openPage(browser, null, { storage: pastFirstRun });
  const { page } = opened;
  let starts = 0;
  // The window shell's bridge, standing in for the desktop app: the first
  // start fails, the second starts the server again.
  await page.exposeFunction("startServerForTest", async () => {
    starts++;
    if (starts === 1) throw new Error("the server did not start");
    await server.start();
    return server.url;
  });
  await page.addInitScript(() => {
    window.brindlecastApp = {
      invoke: (name) => (name === "server_start" ? window.startServerForTest() : Promise.reject(new Error(name))),
    };
  });
  await page.goto(server.url);
  await page.locator("#srv").getByText("this computer").waitFor();
  await server.stop();
  const start = page.locator("#banner").getByRole("button", { name: "Start it" });
  await start.click({ timeout: 3500 });
  await page.locator(".toast.err").getByText("the server did not start").waitFor();
  await Promise.all([page.waitForEvent("load"), start.click()]);
  await page.locator("#srv").getByText("this computer").waitFor();
  assert.equal(await page.locator("#banner").isHidden(), true);
  assert.equal(starts, 2);
  await closePage(opened);
});

test("a stopped server shows the banner; a restart brings the page back", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  assert.equal(await page.locator("#banner").isHidden(), true);

  await server.stop();
  const stopped = Date.now();
  await page.locator("#banner").getByText("The brindlecast server is not running.").waitFor({ timeout: 3500 });
  assert.ok(Date.now() - stopped < 3500);
  assert.equal(await page.locator("#banner").textContent(),
    "The brindlecast server is not running. Start it from brindlecastApp, or run: brindlecast serve");
  await page.locator("#srv").getByText("server stopped").waitFor();
  assert.equal(await page.locator("#srv .dot.on").count(), 0);
  await screenshot(page, "server-stopped-light");

  // Started again, the next poll hides the banner.
  await server.start();
  await page.locator("#banner").waitFor({ state: "hidden", timeout: 3500 });
  await page.locator("#srv").getByText("this computer").waitFor();

  // The restart follow-up: this server runs without its supervisor, so the
  // test starts it again once it has stopped for the restart.
  await page.evaluate(() => {
    bc.restart();
  });
  assert.equal(await server.exited, 75);
  await page.locator(".toast").getByText("Restarting…").waitFor();
  await server.start();
  await page.locator(".toast.ok").getByText("The server is back.").waitFor({ timeout: 5000 });
  await page.locator("#srv").getByText("this computer").waitFor();
  assert.equal(await page.locator("#banner").isHidden(), true);
  await closePage(opened);
});

test("without the selection model the stage says so up front and points to Models", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  const need = page.locator("#selectneed");
  await need.waitFor();
  assert.equal(await need.textContent(), "Selecting objects needs the selection model, which is not installed. Models…");
  await screenshot(page, "selection-needs-model");

  // A picture opens, and nothing is asked that would fail: no finding, no selection at a click.
  const png = await page.evaluate(() => {
    const cv = document.createElement("canvas");
    cv.width = 320;
    cv.height = 200;
    const ctx = cv.getContext("2d");
    ctx.fillStyle = "rgb(40, 60, 210)";
    ctx.fillRect(0, 0, 320, 200);
    return cv.toDataURL("image/png").split(",")[1];
  });
  await page.locator("#picfile").setInputFiles({ name: "blue.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
  await page.waitForFunction(() => bc.C.imgId !== null);
  const box = await page.locator("#cover").boundingBox();
  await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForTimeout(300);
  const asked = requests.filter((r) => /\/api\/(analyze|segment)$/.test(new URL(r.url).pathname));
  assert.deepEqual(asked, []);
  assert.equal(await page.locator(".toast.err").count(), 0, "no failure to show");
  assert.equal(await page.locator("#objinfo").textContent(), "");
  assert.equal(await need.isVisible(), true);

  await need.getByRole("button", { name: "Models…" }).click();
  await page.locator("#models [data-role=select]").waitFor();
  await closePage(opened);
});

test("a file that is not a picture is named as such, with the kinds that open", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  for (const file of [
    { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a picture") },
    { name: "broken.png", mimeType: "image/png", buffer: Buffer.from("not a picture either") },
  ]) {
    await page.locator("#picfile").setInputFiles(file);
    const said = page.locator(".toast.err", { hasText: "That file is not a picture that opens here: choose a PNG, JPEG or WebP picture." });
    await said.waitFor();
    await said.evaluate((el) => el.remove());
  }
  assert.equal(requests.filter((r) => r.url.endsWith("/api/upload")).length, 0);
  assert.equal(await page.evaluate(() => bc.C.img), null);
  await closePage(opened);
});
