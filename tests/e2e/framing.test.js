// Another site may not show the page inside a frame of its own, where it
// could lure the owner's clicks onto Stop server or Make a key.

import assert from "node:assert/strict";
import http from "node:http";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, openPage, Server } from "./support/harness.js";

let server;
let browser;
let site;

// A page on another origin (another port of this computer) that frames `address`.
function framingSite() {
  let framed = "";
  const s = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(`<!doctype html><iframe id="f" src="${framed}" width="800" height="600"></iframe>`);
  });
  return new Promise((resolve) =>
    s.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${s.address().port}/`,
        frame(address) {
          framed = address;
        },
        close: () => new Promise((r) => s.close(r)),
      }),
    ),
  );
}

before(async () => {
  server = await Server.start();
  site = await framingSite();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await site?.close();
});

// Opens the framing site around `address`; gives the framed document's address once it settled.
async function framedAddress(address) {
  site.frame(address);
  const opened = await openPage(browser, null);
  const answered = opened.page.waitForResponse((r) => r.url() === address);
  await opened.page.goto(site.url);
  await answered;
  await opened.page.waitForLoadState("load");
  const child = opened.page.frames().find((f) => f !== opened.page.mainFrame());
  return { opened, child };
}

test("a frame of the page on another origin is refused, a frame of a picture is not", async () => {
  for (const host of ["127.0.0.1", "localhost"]) {
    const page = `http://${host}:${server.port}/`;
    const { opened, child } = await framedAddress(page);
    assert.notEqual(child.url(), page, `${page} was shown in the frame`);
    const ran = opened.requests.filter((r) => r.url.startsWith(page) && r.url !== page);
    assert.deepEqual(ran, [], "the framed page's script ran");
    await closePage(opened);
  }

  // The check itself sees a frame that loads: the icon may be framed.
  const icon = `http://127.0.0.1:${server.port}/icon.svg`;
  const { opened, child } = await framedAddress(icon);
  assert.equal(child.url(), icon);
  await closePage(opened);
});
