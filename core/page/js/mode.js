// The Local/API switch in the header (owner): the models on this computer,
// or on a GPU server reached by its address and key.

import { errorText, h, post, shownToast, toast } from "./core.js";
import { S, refresh, render } from "./shell.js";
import { startOver } from "./movie-panel.js";

export function modeSwitch() {
  const api = S.st && S.st.mode === "api";
  return h("span", { id: "modeswitch", class: "switch", title: "Local: the models on this computer. API: the models on the GPU server (RunPod)." },
    h("button", { id: "modelocal", class: api ? null : "on", onclick: () => api && setMode("local") }, "Local"),
    h("button", { id: "modeapi", class: api ? "on" : null, onclick: () => api || setMode("api") }, "API"));
}

export async function setMode(mode, address, key) {
  const body = address !== undefined ? { mode, url: address, key } : { mode };
  let answer;
  try {
    answer = await post("api/mode", body);
  } catch (e) {
    if (mode === "api" && address === undefined) {
      let el = null;
      const byHand = h("button", { class: "btn small", onclick: () => { el.remove(); askApi(); } }, "Enter an address by hand…");
      el = toast([errorText(e), " ", byHand], "err", 0);
    } else {
      toast("Switching failed: " + errorText(e), "err", 0);
    }
    return;
  }
  const build = answer && answer.server && answer.server.build !== undefined ? answer.server.build : "";
  toast(mode === "api" ? "API mode: the models run on the GPU server (build " + build + ")." : "Local mode: the models run on this computer.", "ok");
  // Pictures live on the server that has them: the open one is let go and
  // Movie Design is built anew (its movie settings stay).
  startOver();
  await refresh();
  render();
}

export function askApi() {
  let el = null;
  const present = S.st && S.st.api && S.st.api.url ? String(S.st.api.url) : "";
  const url = h("input", { id: "apiurl", class: "field", value: present, placeholder: "https://example-words.trycloudflare.com", autocomplete: "off" });
  const key = h("input", { id: "apikey", class: "field", placeholder: "access key bc-…", autocomplete: "off" });
  const go = () => {
    const address = url.value.trim();
    const typed = key.value.trim();
    el.remove();
    setMode("api", address, typed);
  };
  el = shownToast(h("div", { class: "apiask" },
    h("b", null, "Use the GPU server (API)"),
    h("div", { class: "small" }, "The address and access key of the brindlecast server with the models (on the GPU server: brindlecast link on)."),
    url,
    key,
    h("div", { class: "row", style: "margin-top:6px" },
      h("button", { id: "apigo", class: "btn primary small", onclick: go }, "Connect"),
      h("button", { class: "btn small", onclick: () => el.remove() }, "Cancel"))));
  url.focus();
}
