// Animates the splash dots and, right after an update, names the new version on the splash.
(function () {
  var dots = document.getElementById("splash-dots");
  if (dots) {
    var n = 0;
    var timer = setInterval(function () {
      if (!dots.isConnected) {
        clearInterval(timer);
        return;
      }
      n = (n + 1) % 4;
      dots.textContent = "...".slice(0, n);
    }, 400);
  }

  try {
    var raw = null;
    try {
      raw = window.localStorage.getItem("tolk.updated-to");
    } catch (e) {
      return;
    }
    if (!raw) return;
    var note = JSON.parse(raw);
    if (!note || typeof note.version !== "string" || typeof note.at !== "number") return;
    if (Date.now() - note.at > 600000) return;
    var meta = document.querySelector('meta[name="tolk-version"]');
    var running = meta ? meta.getAttribute("content") : null;
    if (running && running !== "__APP_VERSION__" && running !== note.version) return;
    var text = document.querySelector("#splash .splash-text");
    if (!text) return;
    for (var i = 0; i < text.childNodes.length; i++) {
      var node = text.childNodes[i];
      if (node.nodeType === 3) {
        node.nodeValue = "Updated to v" + note.version + " \u2014 getting things ready";
        return;
      }
    }
  } catch (e) {
    // The splash keeps its plain text.
  }
})();
