// Applies the colour theme before the first paint. Runs as a plain script (no inline script
// may run under the page policy). A dark theme needs no class.
(function () {
  var pref = null;
  try {
    pref = window.localStorage.getItem("tolk-theme");
  } catch (e) {
    pref = null;
  }
  if (pref !== "light" && pref !== "dark") pref = "system";
  var light = pref === "light";
  if (pref === "system") {
    try {
      light = window.matchMedia("(prefers-color-scheme: light)").matches;
    } catch (e) {
      light = false;
    }
  }
  if (light) document.documentElement.classList.add("light");
})();
