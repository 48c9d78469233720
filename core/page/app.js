// The page's entry: the screens in the order of their tabs, then the start.
// A visitor without a key sees only the key form and asks nothing.

import { KEY, OWNER, askKey } from "./js/core.js";
import { addScreen, setHeaderControl, startShell } from "./js/shell.js";
import { imageScreen } from "./js/image-design.js";
import { movieScreen } from "./js/movie-panel.js";
import { contentScreen } from "./js/my-content.js";
import { firstRun, modelsScreen } from "./js/models.js";
import { serverScreen } from "./js/server-screen.js";
import { modeSwitch } from "./js/mode.js";

addScreen("image", imageScreen);
addScreen("movie", movieScreen);
addScreen("content", contentScreen);
addScreen("models", modelsScreen);
addScreen("server", serverScreen);
setHeaderControl(modeSwitch);

if (!OWNER && !KEY) {
  askKey();
} else {
  startShell();
  firstRun();
}
