// Movie Design: the screen and its side panel, and the movie order.

let movieScreen = null;

// The screen's element, built once and kept; shown again it lays the stage out.
function createView() {
  if (!movieScreen) {
    const { input, stage, hint } = stageParts();
    movieScreen = h(
      "div",
      { id: "movie" },
      input,
      h("div", { class: "create" }, h("div", null, stage, hint), h("div", { class: "side" }, h("div", { class: "panel" }, h("h2", null, "Movie Design")))),
    );
  } else {
    requestAnimationFrame(layoutStage);
  }
  return movieScreen;
}
