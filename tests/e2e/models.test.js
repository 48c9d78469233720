// The Models screen against the real server: installed models, an install
// task followed to its failure, models of one's own, cleaning and moving the
// models folder. Downloads go through a proxy that lets nothing out.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { closePage, launchBrowser, nextPolls, openOwnerPage, QUICK_POLL_MS, screenshot, Server } from "./support/harness.js";
import { fakeInstall, startRefusingProxy } from "./support/standins.js";

let server;
let browser;
let proxy;

before(async () => {
  proxy = await startRefusingProxy();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-home-"));
  fakeInstall(path.join(home, "models"), "big-lama", "fashn-ai/LaMa", { "big-lama.pt": 2_000_000 });
  server = await Server.start({ home, env: proxy.env });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await proxy?.close();
});

async function openModels(options) {
  const opened = await openOwnerPage(browser, server, options);
  await opened.page.getByTitle("Settings").click();
  await opened.page.locator(".drop-menu").getByText("Models").click();
  await opened.page.locator("#models [data-role=fill]").waitFor();
  return opened;
}

test("the models screen shows what is installed and follows an install to its failure", async () => {
  const opened = await openModels();
  const { page } = opened;
  const lama = page.locator("[data-model=big-lama]");
  assert.match(await lama.getAttribute("class"), /\bactive\b/);
  assert.equal(await lama.locator(".tag").textContent(), "in use");
  assert.match(await lama.textContent(), /fashn-ai\/LaMa · Apache-2\.0 \(LaMa\) · 2 MB · version 01234567/);
  assert.deepEqual(await lama.locator("button").allTextContents(), ["Repair", "Remove"]);
  assert.deepEqual(await page.locator("#models .panel > h2").allTextContents(), [
    "Where the models are", "Get everything ready", "Video", "Pictures", "Understanding", "Selection", "Fill",
    "Add your own model", "Python runtime", "Space",
  ]);
  assert.match(await page.locator("#readybox").textContent(), /One click: the Python runtime and 4 models/);
  await page.locator("#spacebox").getByText("Models not in use").waitFor();
  await screenshot(page, "models");

  // Install asks the server; its task is followed until the failure shows: the
  // proxy that refuses the way out, not the mirror, is named.
  const sam = page.locator("[data-model='sam2.1-small']");
  assert.equal(await sam.locator(".tag").textContent(), "recommended");
  await sam.getByRole("button", { name: "Install" }).click();
  await sam.locator(".bad").getByText(/cannot reach files\.brindlecast\.app: the proxy refused the connection or could not be reached; check https_proxy/).waitFor({ timeout: 30000 });
  assert.equal(await sam.getByRole("button", { name: "Install" }).isEnabled(), true);
  assert.ok(proxy.asked.some((h) => h.startsWith("files.brindlecast.app:")), `asked: ${proxy.asked}`);
  await closePage(opened);
});

test("a model of one's own: the typing survives the refreshes and Add shows it", async () => {
  const opened = await openModels({ pollMs: QUICK_POLL_MS });
  const { page } = opened;
  await page.locator("#addrole").selectOption("image");
  await page.locator("#addrepo").fill("someone/tiny");
  await page.locator("#addrepo").type("-pics");
  await nextPolls(page, 4);
  assert.equal(await page.locator("#addrepo").inputValue(), "someone/tiny-pics");
  assert.equal(await page.locator("#addrole").inputValue(), "image");
  assert.equal(await page.evaluate(() => document.activeElement.id), "addrepo");
  await page.keyboard.type("2");
  assert.equal(await page.locator("#addrepo").inputValue(), "someone/tiny-pics2", "the caret stayed at the end");

  await page.locator("#addbox").getByRole("button", { name: "Add" }).click();
  await page.locator(".toast.ok").getByText(/^Added .*tiny-pics2.*\. Install it below\.$/).waitFor();
  const row = page.locator("[data-role=image] .item", { hasText: "someone/tiny-pics2" });
  await row.waitFor();
  assert.deepEqual(await row.locator("button").allTextContents(), ["Install", "Forget"]);
  assert.match(await row.textContent(), /size known after download/);

  await row.getByRole("button", { name: "Forget" }).click();
  await row.waitFor({ state: "detached" });
  await closePage(opened);
});

test("a Clear row frees its space after the confirmation", async () => {
  const partial = path.join(server.home, "models", ".sam2.1-large.download");
  fs.mkdirSync(partial, { recursive: true });
  fs.writeFileSync(path.join(partial, "part.bin"), Buffer.alloc(5_000_000));
  const opened = await openModels();
  const { page } = opened;
  const row = page.locator("[data-clean=partial]");
  await row.getByText("5 MB").waitFor();
  assert.equal(await page.locator("[data-clean=unused] button").isDisabled(), true, "every installed model is in use");
  await row.getByRole("button", { name: "Clear" }).click();
  const ask = page.locator(".toast", { hasText: "Clear unfinished downloads (5 MB)?" });
  await ask.getByRole("button", { name: "Yes" }).click();
  await page.locator(".toast.ok").getByText("Freed 5 MB").waitFor();
  await row.getByText("0 kB").waitFor();
  assert.equal(fs.existsSync(partial), false);
  await closePage(opened);
});

test("the chooser moves the models folder and follows the move to its end", async () => {
  const target = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-move-")), "models here");
  const opened = await openModels();
  const { page } = opened;
  await page.locator("#locbox").getByRole("button", { name: "Change…" }).click();
  await page.locator("#locbox h2").getByText("Move the models").waitFor();
  await page.locator("#locpath").waitFor();
  assert.equal(await page.locator("#locpath").inputValue(), path.join(server.home, "models"));
  await page.locator("#locpath").fill("");
  await page.locator("#locpath").type(target);
  assert.equal(await page.locator("#locpath").inputValue(), target, "typing survives the redraws");
  await page.getByRole("button", { name: "Move the models here" }).click();
  await page.locator(".toast.ok").getByText(`Models: ${target} (moving what is installed)`).waitFor();
  await page.locator("#locbox b").getByText(target, { exact: true }).waitFor({ timeout: 30000 });
  await page.getByRole("button", { name: "Change…" }).waitFor();
  assert.ok(fs.existsSync(path.join(target, "big-lama", "model.json")));
  assert.equal(await page.locator("[data-model=big-lama] .tag").textContent(), "in use");
  fs.rmSync(path.dirname(target), { recursive: true, force: true });
  await closePage(opened);
});

test("what runs here follows the GPU, and a failed set-up says so with its summary first", async () => {
  const cases = [
    { name: "gpu", nvidiaSmi: "#!/bin/sh\necho 'GPU 0: NVIDIA Stand-in'\n", says: "Everything runs on this computer." },
    {
      name: "no-gpu",
      nvidiaSmi: "#!/bin/sh\nexit 9\n",
      says: "Previews run on this computer; final movies need an NVIDIA GPU, or the API mode (the models on a GPU server).",
    },
  ];
  for (const { name, nvidiaSmi, says } of cases) {
    // Only this folder on the path: the stand-in nvidia-smi, and no Python for the set-up to find.
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), "bc-e2e-bin-"));
    fs.writeFileSync(path.join(bin, "nvidia-smi"), nvidiaSmi, { mode: 0o755 });
    const own = await Server.start({ env: { ...proxy.env, PATH: bin } });
    try {
      const opened = await openOwnerPage(browser, own);
      const { page } = opened;
      await page.getByTitle("Settings").click();
      await page.locator(".drop-menu").getByText("Models").click();
      await page.locator("#readybox .mut").getByText(says, { exact: false }).waitFor();
      assert.equal((await page.locator("#readybox").textContent()).includes(cases.find((c) => c.says !== says).says), false);
      await screenshot(page, `models-${name}`);

      const runtime = page.locator("#runtimebox");
      await runtime.getByRole("button", { name: "Set up" }).click();
      await runtime.getByText("Set-up failed", { exact: true }).waitFor({ timeout: 30000 });
      assert.match(await runtime.locator("#setupfailure").textContent(), /needs Python 3\.10 or newer/);
      assert.equal(await runtime.getByText("Not set up").count(), 0);
      await runtime.scrollIntoViewIfNeeded();
      await screenshot(page, `setup-failed-${name}`);
      await closePage(opened);
    } finally {
      await own.close();
      fs.rmSync(bin, { recursive: true, force: true });
    }
  }
});
