// Shared by every screen: element helpers, who is using the page and the key
// form, the API call, toasts and confirmations.

export const $ = (id) => document.getElementById(id);

// Addresses a link may carry: http(s), or relative to the page.
function safeHref(value) {
  const text = String(value).trim();
  if (/^https?:\/\//i.test(text)) return text;
  return /^[a-z][a-z0-9+.-]*:/i.test(text) ? null : text;
}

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
      const href = safeHref(value);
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
      h("form", { class: "row", onsubmit: open }, input, h("button", { class: "btn primary", type: "submit" }, "Open")),
    ),
  );
  input.focus();
}

// ---- The API --------------------------------------------------------------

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
    throw new Error(e && e.name === "AbortError" ? "the server did not answer" : errorText(e));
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

// kind: "ok", "err" or none; ms: 4000 when not given, 0 to stay.
export function toast(message, kind, ms) {
  const el = h("div", { class: kind ? "toast " + kind : "toast" }, message);
  $("toasts").append(el);
  const time = ms === undefined || ms === null ? 4000 : ms;
  if (time > 0) setTimeout(() => el.remove(), time);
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
  el = toast([message, " ", yes, " ", no], null, 0);
  return el;
}
