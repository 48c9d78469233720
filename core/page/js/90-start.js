// Start: a visitor without a key sees only the key form and asks nothing.
if (!OWNER && !KEY) {
  askKey();
} else {
  render();
  refresh();
  setInterval(tick, POLL_MS);
  firstRun();
}
