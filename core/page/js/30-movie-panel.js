// Movie Design: the screen and its side panel, and the movie order.

let movieScreen = null;

// The screen's element, built once and kept.
function createView() {
  if (!movieScreen) movieScreen = h("div", { id: "movie", class: "panel" }, h("h2", null, "Movie Design"));
  return movieScreen;
}
