// Shared by every screen: element helpers, who is using the page and the key
// form, the API call, toasts and confirmations.

import { requestFailureText, safeHref, unreachable } from "./addresses.js";

export const $ = (id) => document.getElementById(id);

function appendChildren(parent, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// h("button", {class: "btn", onclick: go}, "Open"): text children stay text, never HTML.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith("on")) el.addEventListener(name.slice(2), value);
    else if (name === "class") el.className = value;
    else if (value === true) el.setAttribute(name, "");
    else if (name === "href") {
      const href = safeHref(value, document.baseURI);
      if (href !== null) el.setAttribute(name, href);
    } else el.setAttribute(name, String(value));
  }
  appendChildren(el, children);
  return el;
}

export function put(el, ...children) {
  el.replaceChildren();
  appendChildren(el, children);
  return el;
}

// Text that came from elsewhere: a link only when it is an http(s) address.
export function linkOrText(address, text) {
  const label = text === undefined ? address : text;
  if (!/^https?:\/\//i.test(String(address))) return String(label);
  return h("a", { href: address, target: "_blank", rel: "noopener noreferrer" }, label);
}

export function human(bytes) {
  if (bytes >= 1e9) return (bytes / 1e9).toFixed(1) + " GB";
  if (bytes >= 1e6) return Math.round(bytes / 1e6) + " MB";
  return Math.round(bytes / 1e3) + " kB";
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export function errorText(error) {
  return error && error.message !== undefined ? String(error.message) : String(error);
}

// ---- Who is using the page, fixed at load --------------------------------

// The key from "#k=..." is kept in storage and taken out of the address, so
// that it does not stay visible; without storage it lives in the address.
function readKey() {
  const found = /k=([A-Za-z0-9_-]+)/.exec(location.hash);
  if (found) {
    try {
      localStorage.setItem("bc-key", found[1]);
      history.replaceState(history.state, "", location.pathname + location.search);
    } catch (e) {
      // the key stays in the address
    }
    return found[1];
  }
  try {
    return localStorage.getItem("bc-key") || "";
  } catch (e) {
    return "";
  }
}

const TOKEN = typeof window.BC_TOKEN === "string" ? window.BC_TOKEN : "";
export const KEY = readKey();
export const BASE = location.pathname.replace(/[^/]*$/, "");
export const OWNER = TOKEN !== "";
// The desktop window's command bridge; absent in a browser.
export const APP = window.brindlecastApp && typeof window.brindlecastApp.invoke === "function" ? window.brindlecastApp : undefined;

function auth() {
  return OWNER ? { "x-bc-token": TOKEN } : { "x-bc-key": KEY };
}

export function authQuery() {
  return OWNER ? "t=" + encodeURIComponent(TOKEN) : "k=" + encodeURIComponent(KEY);
}

// The query of a result's address, which a person may copy and share: the
// owner's gives the files token (it opens result files and nothing else)
// when the server has given one; a key holder's is its own key.
export function filesQuery(filesToken) {
  if (OWNER && typeof filesToken === "string" && filesToken !== "") return "t=" + encodeURIComponent(filesToken);
  return authQuery();
}

// The only screen of a visitor without a key, and of one whose key was refused.
export function askKey() {
  if ($("keyform")) return;
  put($("tabs"));
  put($("srv"));
  const input = h("input", { id: "keyin", class: "field grow", placeholder: "access key (bc-…)", autocomplete: "off" });
  const open = (event) => {
    event.preventDefault();
    const key = input.value.trim();
    if (!key) return input.focus();
    try {
      localStorage.setItem("bc-key", key);
    } catch (e) {
      // the reload then finds no key and asks again
    }
    location.reload();
  };
  put(
    $("view"),
    h(
      "div",
      { id: "keyform", class: "panel" },
      h("h2", null, "Access key"),
      h("p", { class: "mut" }, "This brindlecast belongs to someone else. Ask them for an access key (they make one under Server → Access keys)."),
      // A key that was there and still ended here was refused.
      KEY ? h("p", { class: "bad", id: "keyrefused" }, "That access key was not accepted: check it, or ask for a new one.") : null,
      h("form", { class: "row", onsubmit: open }, input, h("button", { class: "btn primary", type: "submit" }, "Open")),
    ),
  );
  input.focus();
}

// ---- The API --------------------------------------------------------------

// A request that got no answer, in words: the browser's own text stays in its console.
function requestFailed(error) {
  return requestFailureText(error, navigator.onLine, location.hostname);
}

// Resolves with the parsed reply; rejects with the server's error text.
// `limit` (ms) aborts a request that gets no answer.
export async function api(method, path, body, limit) {
  const options = { method, headers: Object.assign({ "content-type": "application/json" }, auth()) };
  if (body !== undefined) options.body = JSON.stringify(body);
  let timer;
  if (limit) {
    const abort = new AbortController();
    options.signal = abort.signal;
    timer = setTimeout(() => abort.abort(), limit);
  }
  let res, text;
  try {
    res = await fetch(BASE + String(path).replace(/^\//, ""), options);
    text = await res.text();
  } catch (e) {
    const failure = new Error(requestFailed(e));
    // No answer came: the shell tells a stopped server from a lost connection.
    failure.unanswered = unreachable(navigator.onLine, location.hostname);
    throw failure;
  } finally {
    clearTimeout(timer);
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch (e) {
    data = {};
  }
  if (res.status === 401 && !OWNER) {
    askKey();
    throw new Error("an access key is needed");
  }
  const error = data !== null && typeof data === "object" && !Array.isArray(data) ? data.error : undefined;
  if (res.status < 200 || res.status > 299 || error !== undefined) {
    throw new Error(error !== undefined && error !== null ? String(error) : res.statusText || String(res.status));
  }
  return data;
}

export const get = (path) => api("GET", path);
export const post = (path, body) => api("POST", path, body === undefined ? {} : body);

// ---- Messages --------------------------------------------------------------

// kind: "ok", "err" or none; ms: 4000 when not given, 0 to stay, and a
// toast that stays gets its own close button.
export function toast(message, kind, ms) {
  const time = ms === undefined || ms === null ? 4000 : ms;
  const el = time > 0 ? shownToast(message, kind) : stayingToast(message, kind);
  if (time > 0) setTimeout(() => el.remove(), time);
  return el;
}

// A toast with no time of its own: it stays until the buttons it carries
// (or its caller) remove it.
export function shownToast(content, kind) {
  const el = h("div", { class: kind ? "toast " + kind : "toast" }, content);
  $("toasts").append(el);
  return el;
}

function stayingToast(message, kind) {
  let el = null;
  const close = h("button", { class: "close", title: "Close", "aria-label": "Close", onclick: () => el.remove() }, "×");
  el = shownToast([h("div", { class: "grow" }, message), close], kind);
  el.classList.add("stays");
  return el;
}

// A failed call, as screens show it unless they say otherwise.
export function showError(error, prefix) {
  return toast((prefix || "") + errorText(error), "err");
}

// Every question is asked here, never in a browser dialog.
export function confirmThen(message, action) {
  let el = null;
  const yes = h("button", {
    class: "btn small danger",
    onclick: () => {
      el.remove();
      Promise.resolve()
        .then(action)
        .catch((e) => showError(e));
    },
  }, "Yes");
  const no = h("button", { class: "btn small", onclick: () => el.remove() }, "No");
  // Yes and No are its own buttons.
  el = shownToast([message, " ", yes, " ", no], null);
  return el;
}
