// Models (owner): the installed models, installs, space and the models folder.

// Rebuilt whole at every poll; the shell keeps what is being typed.
function modelsView() {
  return h("div", { id: "models", class: "panel" }, h("h2", null, "Models"));
}

// The models-folder chooser; `first` is its first-time form.
function openLocation(first) {
  S.loc = { first: !!first };
}
