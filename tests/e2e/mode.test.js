// The Local/API switch in the header against two real servers on loopback:
// the one the page belongs to and a GPU server reached by its key.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, openOwnerPage, Server } from "./support/harness.js";
import { startSite } from "./support/standins.js";

let server;
let gpu;
let browser;
let site;

before(async () => {
  site = await startSite(() => ({ status: 200, body: {} }));
  [server, gpu] = await Promise.all([Server.start({ env: { BRINDLECAST_SITE: site.url } }), Server.start()]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await gpu?.close();
  await site?.close();
});

test("switching to API by hand and back to local", async () => {
  const key = await gpu.newKey("desk");
  const opened = await openOwnerPage(browser, server);
  const { page, requests } = opened;
  assert.match(await page.locator("#modelocal").getAttribute("class"), /\bon\b/);

  // No site account: the server's reason and the way to type an address.
  // The page's clock is the test's from here: a passing toast goes, the question stays.
  await page.clock.install();
  await page.locator("#modeapi").click();
  const refused = page.locator(".toast.err", { hasText: "Enter an address by hand…" });
  await refused.waitFor();
  await page.evaluate(() => bc.toast("passing"));
  await page.clock.runFor(4500);
  assert.equal(await page.locator(".toast", { hasText: "passing" }).count(), 0);
  assert.equal(await refused.isVisible(), true, "the question stays");
  await refused.getByRole("button", { name: "Enter an address by hand…" }).click();
  assert.equal(await refused.count(), 0);

  await page.locator("#apiurl").fill(`  ${gpu.url}  `);
  await page.locator("#apikey").fill(` ${key} `);
  // A picture of this server is open in Movie Design (as far as the editor knows).
  await page.evaluate(() => {
    const { C } = bc;
    C.img = new Image();
    C.imgId = "up-1";
    C.items = [{}];
    C.scene.prompt = "a slow turn";
  });
  await page.locator("#apigo").click();
  await page.locator(".toast.ok").getByText("API mode: the models run on the GPU server (build 10).").waitFor({ timeout: 15000 });
  const sent = requests.filter((r) => r.url.endsWith("/api/mode") && r.method === "POST");
  assert.equal(sent.length, 2);
  await page.locator("#srv").getByText("GPU server", { exact: true }).waitFor();
  assert.equal(await page.locator("#srv .state span").getAttribute("title"), gpu.url.replace(/\/$/, ""));
  assert.match(await page.locator("#modeapi").getAttribute("class"), /\bon\b/);
  assert.deepEqual(await page.evaluate(() => [bc.C.img, bc.C.imgId, bc.C.items.length, bc.C.scene.prompt]), [null, null, 0, "a slow turn"]);
  await page.getByRole("button", { name: "Movie Design" }).click();
  await page.locator("#movie #drop").waitFor();

  await page.locator("#modelocal").click();
  await page.locator(".toast.ok").getByText("Local mode: the models run on this computer.").waitFor();
  await page.locator("#srv").getByText("this computer").waitFor();
  await closePage(opened);
});

test("a wrong key is refused with the server's reason", async () => {
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  await page.evaluate((url) => bc.setMode("api", url, "bc-not-a-key"), gpu.url);
  const failed = page.locator(".toast.err", { hasText: "Switching failed: that access key is not one of the GPU server's keys" });
  await failed.waitFor({ timeout: 15000 });
  await failed.getByRole("button", { name: "Close" }).click();
  assert.equal(await failed.count(), 0, "its own button closes it");
  assert.equal(await page.locator("#srv").getByText("this computer").count(), 1);
  await closePage(opened);
});
