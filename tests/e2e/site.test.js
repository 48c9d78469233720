// The site account in My Content and publishing, against a stand-in site.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, nextPolls, openOwnerPage, openPage, QUICK_POLL_MS, Server, startPrefixProxy } from "./support/harness.js";
import { startSite } from "./support/standins.js";

const PUBLISHED = "https://brindlecast.app/c/quiet-cat";
const FILE = "2026-12-13/a-cat-j0123456789ab.png";

let server;
let browser;
let site;

before(async () => {
  site = await startSite((r) => {
    if (r.path === "/api/auth/send-code") return { status: 200, body: { ok: true } };
    if (r.path === "/api/auth/verify-code")
      return r.body.code === "123456" ? { status: 200, body: { token: "site-token", email: r.body.email } } : { status: 400, body: { error: "that code is not right" } };
    if (r.path === "/api/content" && r.method === "PUT") return { status: 200, body: { url: PUBLISHED } };
    return { status: 404, body: { error: "not here" } };
  });
  server = await Server.start({ env: { BRINDLECAST_SITE: site.url } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await site?.close();
});

// My Content, where the site box is at the top.
async function openContent(opened) {
  const { page } = opened;
  await page.getByRole("button", { name: "My Content" }).click();
  await page.locator("#content #sitebox").waitFor({ state: "attached" });
}

function editSettings(change) {
  const file = path.join(server.home, "settings.json");
  const settings = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
  change(settings);
  fs.writeFileSync(file, JSON.stringify(settings), { mode: 0o600 });
}

test("signing in with a code, publishing and signing out", async () => {
  const opened = await openOwnerPage(browser, server, { pollMs: QUICK_POLL_MS });
  const { page } = opened;
  const outputs = await page.evaluate(() => bc.S.st.outputs);
  assert.equal(outputs, path.join(server.home, "outputs"), "results stay in the test's home");
  fs.mkdirSync(path.join(outputs, path.dirname(FILE)), { recursive: true });
  fs.writeFileSync(path.join(outputs, FILE), Buffer.from("89504e470d0a1a0a", "hex"));
  await openContent(opened);
  const box = page.locator("#sitebox");
  await box.getByText("Sign in to publish your pictures and movies on brindlecast.app").waitFor();
  assert.equal(await page.locator("#sitecode").isVisible(), false);

  // Publishing before signing in says where to sign in.
  await page.evaluate((file) => document.getElementById("content").append(bc.h("div", { id: "pub" }, bc.publishButton({ file, prompt: "a cat" }))), FILE);
  await page.locator("#pub").getByRole("button", { name: "Publish to brindlecast.app" }).click();
  await page.locator(".toast.err").getByText("Sign in to brindlecast.app first (top of My Content).").waitFor();

  // The address being typed survives the redraws of the refresh.
  await page.locator("#siteemail").fill("me@example.com");
  await nextPolls(page, 4);
  assert.equal(await page.locator("#siteemail").inputValue(), "me@example.com");
  await page.getByRole("button", { name: "Email me a code" }).click();
  await page.locator(".toast.ok").getByText("Code sent: check your email.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "sitecode");
  await page.locator("#sitecode").fill("123456");
  await page.locator("#sitego").click();
  await page.locator(".toast.ok").getByText("Signed in to brindlecast.app.").waitFor();
  await box.getByText("me@example.com").waitFor();
  assert.equal(await box.textContent(), "Signed in to brindlecast.app as me@example.com · sign out");
  const verify = site.seen.find((r) => r.path === "/api/auth/verify-code");
  assert.deepEqual([verify.body.email, verify.body.code], ["me@example.com", "123456"]);

  // Publish: the link in a toast, then the card's link to it.
  await page.locator("#pub").getByRole("button", { name: "Publish to brindlecast.app" }).click();
  const done = page.locator(".toast.ok", { hasText: "Published: " });
  await done.waitFor();
  assert.equal(await done.locator("a").getAttribute("href"), PUBLISHED);
  assert.equal(await done.locator("a").getAttribute("rel"), "noopener noreferrer");
  const put = site.seen.find((r) => r.method === "PUT");
  assert.equal(put.query.get("title"), "a cat");
  const link = page.locator("#pub a", { hasText: "On brindlecast.app ↗" });
  assert.equal(await link.getAttribute("href"), PUBLISHED);
  assert.equal(await link.getAttribute("target"), "_blank");

  await box.getByText("sign out").click();
  await page.waitForFunction(() => !bc.S.st.site || !bc.S.st.site.email);
  await page.locator("#siteemail").waitFor();
  await closePage(opened);
});

test("a published address that is not a web address is never a live link", async () => {
  editSettings((s) => {
    s.site = { email: "me@example.com", token: "site-token", published: { "x/evil.png": "javascript:alert(1)", "x/ok.png": "https://brindlecast.app/c/ok" } };
  });
  const opened = await openOwnerPage(browser, server);
  const { page } = opened;
  await page.waitForFunction(() => bc.S.st && bc.S.st.site && bc.S.st.site.email);
  const shown = await page.evaluate(() =>
    ["x/evil.png", "x/ok.png"].map((file) => {
      const el = bc.publishButton({ file });
      return [el.tagName, el.getAttribute("href"), el.textContent];
    }));
  assert.deepEqual(shown, [
    ["SPAN", null, "On brindlecast.app ↗"],
    ["A", "https://brindlecast.app/c/ok", "On brindlecast.app ↗"],
  ]);
  await closePage(opened);
  editSettings((s) => delete s.site);
});

test("a key holder sees no site box and no publish button", async () => {
  const key = await server.newKey("phone");
  const proxy = await startPrefixProxy(server, "/localhost/abc/");
  const opened = await openPage(browser, proxy.url + "#k=" + key);
  const { page } = opened;
  await page.locator("#srv").getByText("shared with you").waitFor();
  await openContent(opened);
  assert.equal(await page.locator("#sitebox").textContent(), "");
  assert.equal(await page.evaluate(() => bc.publishButton({ file: "x/a.png" })), null);
  await closePage(opened);
  await proxy.close();
});
