// My Content: the jobs being made and every result.

let contentScreen = null;

// The screen's element, built once and shown again; each call redraws its live parts.
function contentView(force) {
  if (!contentScreen) contentScreen = h("div", { id: "content", class: "panel" }, h("h2", null, "My Content"));
  return contentScreen;
}
