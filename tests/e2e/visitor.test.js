// Visitors from another device: the page under the internet link's path
// prefix, reached through a stand-in proxy that forwards as the link does,
// so the server never takes the request for this computer's.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  apiRequests,
  closePage,
  launchBrowser,
  nextPolls,
  openPage,
  pageModules,
  QUICK_POLL_MS,
  screenshot,
  Server,
  startPrefixProxy,
} from "./support/harness.js";

let server;
let proxy;
let browser;
let key;

before(async () => {
  server = await Server.start();
  key = await server.newKey("phone");
  proxy = await startPrefixProxy(server, "/localhost/a1b2c3/");
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await proxy?.close();
  await server?.close();
});

test("a link with #k= stores the key, drops the fragment and sends x-bc-key under the prefix", async () => {
  const opened = await openPage(browser, proxy.url + "#k=" + key);
  const { page, requests } = opened;
  await page.locator("#srv").getByText("shared with you").waitFor();

  assert.equal(page.url(), proxy.url, "the key leaves the address");
  assert.equal(await page.evaluate(() => localStorage.getItem("bc-key")), key);
  assert.equal(await page.evaluate(() => typeof window.BC_TOKEN), "undefined");
  assert.equal(await page.getByTitle("Settings").count(), 0, "no owner menu");
  assert.deepEqual(await page.locator("#tabs > button").allTextContents(), ["Image Design", "Movie Design", "My Content"]);

  const calls = apiRequests(requests);
  assert.ok(calls.length > 0);
  for (const call of calls) {
    assert.ok(call.url.startsWith(proxy.url + "api/"), call.url);
    assert.equal(call.headers["x-bc-key"], key);
    assert.equal(call.headers["x-bc-token"], undefined);
  }
  // The page's own files come from under the prefix too, every module beside app.js.
  for (const file of ["app.js", "app.css", "icon.svg", ...pageModules.map((name) => "js/" + name)]) {
    assert.ok(requests.some((r) => r.url === proxy.url + file), file);
  }
  await screenshot(page, "visitor-light");

  // A later visit without the fragment uses the stored key.
  await page.goto(proxy.url);
  await page.locator("#srv").getByText("shared with you").waitFor();
  assert.equal(apiRequests(requests).at(-1).headers["x-bc-key"], key);
  await closePage(opened);
});

test("a visitor without a key sees only the key form and asks the server nothing", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const opened = await openPage(browser, proxy.url, { colorScheme, pollMs: QUICK_POLL_MS });
    const { page, requests } = opened;
    await page.locator("#keyform").waitFor();
    // Long enough for a few of the quick polls, had they started.
    await page.waitForTimeout(4 * QUICK_POLL_MS);
    assert.deepEqual(apiRequests(requests), []);
    assert.equal(await page.locator("#keyform h2").textContent(), "Access key");
    assert.equal(await page.locator("#keyin").getAttribute("placeholder"), "access key (bc-…)");
    assert.equal(await page.locator("#tabs").textContent(), "");
    assert.equal(await page.locator("#srv").textContent(), "");
    assert.equal(await page.locator("#keyrefused").count(), 0, "no key was given, none refused");
    await screenshot(page, `keyform-${colorScheme}`);
    await closePage(opened);
  }
});

test("a wrong key leads back to the key form, and the right one opens the page", async () => {
  const opened = await openPage(browser, proxy.url + "#k=bc-0000wrong", { pollMs: QUICK_POLL_MS });
  const { page, requests } = opened;
  await page.locator("#keyform").waitFor();
  assert.equal(await page.locator("#tabs").textContent(), "");
  assert.equal(await page.locator("#keyrefused").textContent(), "That access key was not accepted: check it, or ask for a new one.");
  await screenshot(page, "key-refused");
  // The poll goes on quietly: no toast, still the form.
  await nextPolls(page, 3);
  assert.equal(await page.locator("#keyform").count(), 1);
  assert.equal(await page.locator(".toast").count(), 0);

  await page.locator("#keyin").fill("  " + key + " ");
  await page.getByRole("button", { name: "Open" }).click();
  await page.locator("#srv").getByText("shared with you").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("bc-key")), key);
  assert.equal(apiRequests(requests).at(-1).headers["x-bc-key"], key);
  await closePage(opened);
});

test("the visitor's banner asks for the owner when the server stops", async () => {
  const opened = await openPage(browser, proxy.url + "#k=" + key);
  const { page } = opened;
  await page.locator("#srv").getByText("shared with you").waitFor();
  await server.stop();
  await page.locator("#banner").getByText("Ask its owner to start it.").waitFor({ timeout: 3500 });
  await server.start();
  await page.locator("#banner").waitFor({ state: "hidden", timeout: 3500 });
  await closePage(opened);
});

test("from another device a lost connection is told apart from a stopped server", async () => {
  // The page as a phone opens it: by a name that is not this computer's.
  const phone = await launchBrowser({ hosts: ["phone.test"] });
  try {
    const opened = await openPage(phone, `http://phone.test:${server.port}/#k=${key}`, { pollMs: QUICK_POLL_MS });
    const { page, context } = opened;
    await page.locator("#srv").getByText("shared with you").waitFor();
    const banner = page.locator("#banner");

    // The device goes offline.
    await context.setOffline(true);
    await banner.getByText("Lost the connection to the brindlecast server.").waitFor({ timeout: 5000 });
    assert.equal(await banner.textContent(), "Lost the connection to the brindlecast server. " +
      "This device is offline; the page reconnects by itself when the network is back.");
    assert.equal(await page.locator("#srv .state").textContent(), "no connection");
    // An action fails in a sentence, not in the browser's words.
    const failure = await page.evaluate(() => bc.post("api/jobs", {}).then(() => "", (e) => e.message));
    assert.equal(failure, "this device is offline; try again when its network is back");
    await screenshot(page, "connection-lost-offline");
    await context.setOffline(false);
    await banner.waitFor({ state: "hidden", timeout: 5000 });
    await page.locator("#srv").getByText("shared with you").waitFor();

    // The server goes away without a word, as over a cut network.
    server.child.kill("SIGKILL");
    await server.exited;
    await banner.getByText("Lost the connection to the brindlecast server.").waitFor({ timeout: 5000 });
    assert.equal(await banner.textContent(), "Lost the connection to the brindlecast server. " +
      "Check this device's network; the page reconnects by itself. If the network is fine, the server may have " +
      "stopped: ask its owner to start it.");
    const upload = await page.evaluate(() => bc.post("api/upload", { data: "" }).then(() => "", (e) => e.message));
    assert.equal(upload, "the connection to the brindlecast server was lost; check the network and try again");
    await screenshot(page, "connection-lost");
    await server.start();
    await banner.waitFor({ state: "hidden", timeout: 5000 });
    await closePage(opened);
  } finally {
    await phone.close();
  }
});
