// Image Design: pictures from words.

let imageScreen = null;

// The screen's element, built once and shown again; each call redraws its live parts.
function imageView(force) {
  if (!imageScreen) imageScreen = h("div", { id: "image", class: "panel" }, h("h2", null, "Image Design"));
  return imageScreen;
}
