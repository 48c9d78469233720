// The site account in My Content (owner only): the sign-in box and, on each
// result card, publishing. My Content keeps a place for the box and calls
// drawSiteBox(box) at each refresh, and publishButton(entry) for a card.

import { OWNER, errorText, h, linkOrText, post, put, showError, toast } from "./core.js";
import { S, refresh, render } from "./shell.js";

const SITE = "brindlecast.app";

function siteAccount() {
  return S.st && S.st.site && typeof S.st.site === "object" ? S.st.site : {};
}

// Draws into the box; a form being filled in is left alone.
export function drawSiteBox(box) {
  if (!OWNER) {
    put(box);
    return;
  }
  const email = siteAccount().email;
  if (email) {
    const signOut = async (event) => {
      event.preventDefault();
      try {
        await post("api/site/sign-out");
      } catch (e) {
        showError(e);
      }
      refresh();
    };
    const key = "in:" + String(email);
    if (box.dataset.drawn === key) return;
    box.dataset.drawn = key;
    put(box, h("div", { class: "mut small" }, "Signed in to " + SITE + " as ", h("b", null, String(email)), " · ",
      h("a", { href: "#", id: "siteout", onclick: signOut }, "sign out")));
    return;
  }
  if (box.querySelector("#siteemail")) return;
  box.dataset.drawn = "form";
  const field = h("input", { id: "siteemail", class: "field grow", type: "email", placeholder: "you@example.com", autocomplete: "email" });
  const code = h("input", { id: "sitecode", class: "field", inputmode: "numeric", maxlength: "6", placeholder: "123456", style: "width:8em", hidden: true });
  const send = async () => {
    try {
      await post("api/site/send-code", { email: field.value.trim() });
      code.hidden = false;
      go.hidden = false;
      code.focus();
      toast("Code sent: check your email.", "ok");
    } catch (e) {
      showError(e);
    }
  };
  const signIn = async () => {
    try {
      await post("api/site/verify-code", { email: field.value.trim(), code: code.value.trim() });
      put(box);
      box.dataset.drawn = "";
      await refresh();
      drawSiteBox(box);
      toast("Signed in to " + SITE + ".", "ok");
    } catch (e) {
      showError(e);
    }
  };
  const go = h("button", { id: "sitego", class: "btn primary", hidden: true, onclick: signIn }, "Sign in");
  put(box, h("div", { class: "panel" },
    h("h2", null, SITE),
    h("p", { class: "mut small" }, "Sign in to publish your pictures and movies on " + SITE + " and to share this computer at a " + SITE + " address. No password: we email you a code."),
    h("div", { class: "row" }, field, h("button", { class: "btn", onclick: send }, "Email me a code"), code, go)));
}

// The owner's action on a result card, after "Download"; null for a key holder.
export function publishButton(entry) {
  if (!OWNER) return null;
  const published = siteAccount().published;
  const address = published && typeof published === "object" ? published[entry.file] : undefined;
  if (address) {
    const url = String(address);
    const label = "On " + SITE + " ↗";
    // Only a web address becomes a link; anything else stays text.
    if (!/^https?:\/\//i.test(url)) return h("span", { class: "mut small" }, label);
    return h("a", { class: "btn small", href: url, target: "_blank", rel: "noopener noreferrer" }, label);
  }
  const button = h("button", { class: "btn small", onclick: () => publish(entry, button) }, "Publish to " + SITE);
  return button;
}

async function publish(entry, button) {
  if (!siteAccount().email) {
    toast("Sign in to " + SITE + " first (top of My Content).", "err");
    return;
  }
  button.disabled = true;
  button.textContent = "Publishing…";
  try {
    const answer = await post("api/site/publish", { file: entry.file, title: entry.prompt || "" });
    toast(["Published: ", linkOrText(answer.url)], "ok", 10000);
    await refresh();
    // The card shows its link now, even where the grid keeps its cards.
    const shown = publishButton(entry);
    if (button.isConnected && shown) button.replaceWith(shown);
    if (S.tab === "content") render();
  } catch (e) {
    toast("Publishing failed: " + errorText(e), "err");
    button.disabled = false;
    button.textContent = "Publish to " + SITE;
  }
}
