// Which addresses a link may carry, and how a request that got no answer
// reads, under node: the module has no page.

import assert from "node:assert/strict";
import { test } from "node:test";

import { isLoopbackHost, requestFailureText, safeHref, unreachable } from "../js/addresses.js";

const PAGE = "http://127.0.0.1:8321/";
const LINKED = "https://site.example/localhost/abc/";

test("safeHref keeps http(s) and the page's own addresses, and nothing a browser would run or send elsewhere", () => {
  const cases = [
    // [href, page, kept as]
    ["https://example.test/a", PAGE, "https://example.test/a"],
    ["HTTP://example.test/", PAGE, "HTTP://example.test/"],
    ["  https://example.test/a ", PAGE, "https://example.test/a"],
    ["api/files/2026-12-14/a.mp4?t=x", PAGE, "api/files/2026-12-14/a.mp4?t=x"],
    ["api/files/a.png", LINKED, "api/files/a.png"],
    ["#", PAGE, "#"],
    ["/api/state", PAGE, "/api/state"],
    ["javascript:alert(1)", PAGE, null],
    ["JavaScript:alert(1)", PAGE, null],
    ["java\tscript:alert(1)", PAGE, null],
    ["java\nscript:alert(1)", PAGE, null],
    ["java\rscript:alert(1)", PAGE, null],
    ["\x01javascript:alert(1)", PAGE, null],
    [" \x00javascript:alert(1)", PAGE, null],
    ["data:text/html,<b>x</b>", PAGE, null],
    ["vbscript:msgbox(1)", PAGE, null],
    ["mailto:a@example.test", PAGE, null],
    ["//evil.example/x", PAGE, null],
    ["//evil.example/x", LINKED, null],
    ["/\\evil.example/x", PAGE, null],
    ["\\\\evil.example/x", PAGE, null],
    ["http://[bad", PAGE, null],
  ];
  for (const [href, page, kept] of cases) assert.equal(safeHref(href, page), kept, JSON.stringify([href, page]));
});

test("a request with no answer: a stopped server on this computer, else the connection", () => {
  const cases = [
    // [navigator.onLine, the page's host name, reason]
    [true, "127.0.0.1", "stopped"],
    [true, "localhost", "stopped"],
    [true, "[::1]", "stopped"],
    [true, "127.0.0.2", "stopped"],
    // Loopback needs no network: only the server's stop cuts it.
    [false, "localhost", "stopped"],
    [true, "192.168.1.20", "lost"],
    [true, "site.example", "lost"],
    [true, "127.0.0.1.example", "lost"],
    [false, "192.168.1.20", "offline"],
    [undefined, "site.example", "lost"],
  ];
  for (const [online, host, reason] of cases) assert.equal(unreachable(online, host), reason, JSON.stringify([online, host]));
  assert.equal(isLoopbackHost("LOCALHOST"), true);
  assert.equal(isLoopbackHost("localhost.example"), false);
});

test("the browser's own words for a failed request become a sentence", () => {
  const browserErrors = [
    new TypeError("Failed to fetch"),
    new TypeError("NetworkError when attempting to fetch resource."),
    new TypeError("Load failed"),
  ];
  for (const error of browserErrors) {
    assert.equal(requestFailureText(error, true, "127.0.0.1"), "the brindlecast server is not running");
    assert.equal(requestFailureText(error, true, "site.example"),
      "the connection to the brindlecast server was lost; check the network and try again");
    assert.equal(requestFailureText(error, false, "site.example"), "this device is offline; try again when its network is back");
  }
  const aborted = Object.assign(new Error("The user aborted a request."), { name: "AbortError" });
  assert.equal(requestFailureText(aborted, true, "site.example"), "the server did not answer");
});
