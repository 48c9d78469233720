// What a link may point at, and how a failed request reads: pure rules with
// no page, so that node tests them directly.

// An address a link may carry: http(s), or relative to the page (`base`).
// The browser's own parser decides, since it drops tabs and line feeds and
// leading control characters ("java\tscript:" is "javascript:" to it), and
// "//host/x" is another site.
export function safeHref(value, base) {
  const text = String(value);
  let url;
  try {
    url = new URL(text, base);
  } catch (e) {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (/^[a-z][a-z0-9+.-]*:/i.test(text.replace(/[\u0000-\u0020]/g, ""))) return text.trim();
  // Relative: it must stay on the page's own server.
  return url.origin === new URL(base).origin ? text.trim() : null;
}

// A page served by this very computer: its server is on loopback, which no
// lost network cuts off.
export function isLoopbackHost(hostname) {
  const host = String(hostname).replace(/^\[|\]$/g, "").toLowerCase();
  return host === "localhost" || host === "::1" || /^127(\.\d{1,3}){3}$/.test(host);
}

// Why a request got no answer at all: "stopped" (the server is on this
// computer, where only its stop explains it, network or not), "offline" (the
// browser knows it has no network) or "lost" (the server is elsewhere, so
// the road to it may be cut as well as the server stopped).
export function unreachable(online, hostname) {
  if (isLoopbackHost(hostname)) return "stopped";
  return online === false ? "offline" : "lost";
}

const UNREACHABLE_TEXT = {
  offline: "this device is offline; try again when its network is back",
  lost: "the connection to the brindlecast server was lost; check the network and try again",
  stopped: "the brindlecast server is not running",
};

// The sentence for a request that failed before any answer came: the
// browser's own words ("Failed to fetch", "NetworkError when attempting to
// fetch resource.", "Load failed") say nothing to a person.
export function requestFailureText(error, online, hostname) {
  if (error && error.name === "AbortError") return "the server did not answer";
  return UNREACHABLE_TEXT[unreachable(online, hostname)];
}
