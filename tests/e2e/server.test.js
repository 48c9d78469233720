// The Server screen against the real server: access keys, logs, the
// internet link through a stand-in tunnel program, and stopping the server.

import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, openOwnerPage, screenshot, Server } from "./support/harness.js";
import { startSite, tunnelProgram } from "./support/standins.js";

const TUNNEL = "https://quiet-fox-42.trycloudflare.com";

let server;
let browser;
let site;
let bin;

before(async () => {
  site = await startSite((r) => (r.path === "/api/links" ? { status: 404, body: {} } : { status: 200, body: {} }));
  bin = tunnelProgram(["INF Requesting new quick Tunnel", `INF |  ${TUNNEL}  |`]);
  server = await Server.start({ env: { BRINDLECAST_SITE: site.url, PATH: `${bin}:/usr/bin:/bin` } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await site?.close();
  fs.rmSync(bin, { recursive: true, force: true });
});

async function openServer() {
  const opened = await openOwnerPage(browser, server);
  await opened.page.getByTitle("Settings").click();
  await opened.page.locator(".drop-menu").getByText("Server").click();
  await opened.page.locator("#serverbox h2").waitFor();
  return opened;
}

test("the server panel, a key made once and removed, the logs and the link", async () => {
  const opened = await openServer();
  const { page } = opened;
  const about = await page.locator("#serverbox").textContent();
  assert.match(about, new RegExp(`brindlecast \\S+ \\(build 10\\) · up \\d+ min · http://127\\.0\\.0\\.1:${server.port}`));
  assert.ok(about.includes(`Home: ${server.home}`));
  await page.locator("#keylist").getByText("No keys.").waitFor();
  // This page's own address only works here: the keys panel says what another device opens instead.
  assert.equal(await page.locator("#keyswhere").textContent(),
    `For other devices: they open this computer's address on your network, port ${server.port} (for that the server ` +
    "listens beyond this computer: brindlecast serve --host 0.0.0.0), or the internet link's address. There they type " +
    "the key where the page asks for an access key. A key can make videos and see its own, nothing else.");

  // The key shows once, in a toast that stays while time runs on (the page's
  // clock is the test's from here); the list shows its name only.
  await page.clock.install();
  await page.locator("#keyname").fill("  phone ");
  await page.getByRole("button", { name: "Make a key" }).click();
  const made = page.locator(".toast.ok", { hasText: "Key for phone: " });
  await made.waitFor();
  const key = await made.locator("b").textContent();
  assert.match(key, /^bc-/);
  await page.locator("#keylist [data-key=phone]").waitFor();
  await page.evaluate(() => bc.toast("passing"));
  await page.clock.runFor(4500);
  assert.equal(await page.locator(".toast", { hasText: "passing" }).count(), 0);
  assert.equal(await made.isVisible(), true, "the key's toast stays");
  await screenshot(page, "key-toast");
  await made.getByRole("button", { name: "Close" }).click();
  assert.equal(await made.count(), 0, "its own button closes it");
  assert.equal((await page.locator("body").textContent()).includes(key), false, "the key is not in the page afterwards");

  // Logs: the server's own lines.
  await page.getByRole("button", { name: "Logs" }).click();
  await page.locator("#serverlog").getByText(/server: brindlecast .* on http/).waitFor();
  assert.equal(await page.locator("#workerlog").textContent(), "(empty)");

  // The link: the tunnel's own address with the key in it; Stop ends it.
  await page.getByRole("button", { name: "Start internet link" }).click();
  const share = page.locator("#linkshare");
  await share.waitFor({ timeout: 30000 });
  assert.ok((await share.textContent()).startsWith(TUNNEL), await share.textContent());
  // With the link on, other devices open the link's address.
  const linkUrl = (await share.textContent()).split("#")[0];
  await page.locator("#keyswhere b").getByText(linkUrl, { exact: true }).waitFor();
  await screenshot(page, "server");

  await page.locator("#keylist [data-key=phone]").getByRole("button", { name: "Remove" }).click();
  await page.locator("#keylist [data-key=phone]").waitFor({ state: "detached" });

  await page.locator("#linkbox").getByRole("button", { name: "Stop" }).click();
  await page.getByRole("button", { name: "Start internet link" }).waitFor();
  await closePage(opened);
});

test("a link that cannot start shows why", async () => {
  fs.writeFileSync(`${bin}/cloudflared`, "#!/bin/sh\necho 'ERR failed to reach the edge' >&2\nexit 3\n", { mode: 0o755 });
  const opened = await openServer();
  const { page } = opened;
  await page.getByRole("button", { name: "Start internet link" }).click();
  await page.locator(".toast.err").getByText(/cloudflared/).waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Start internet link" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Start internet link" }).isEnabled(), true);
  await closePage(opened);
});

test("Stop server stops it and the page shows the banner", async () => {
  const opened = await openServer();
  const { page } = opened;
  await page.getByRole("button", { name: "Stop server" }).click();
  await page.locator("#banner").getByText("The brindlecast server is not running.").waitFor({ timeout: 10000 });
  assert.equal(await server.exited, 0);
  assert.equal(await page.locator("#srv").textContent(), "server stopped");
  await closePage(opened);
});
