import "./styles/theme.css";
import "./styles/app.css";
import "./styles/chat.css";

// The splash paints before the application's code is read: reading and compiling that code
// holds the page for tens of milliseconds in which nothing could paint. The first paint
// entry starts it; a page that does not paint (a window not yet shown) starts after a short
// wait instead.
const root = document.getElementById("root");
const query = new URLSearchParams(window.location.search);

let observer: PerformanceObserver | undefined;
let started = false;
function start() {
  if (started) return;
  started = true;
  observer?.disconnect();
  void import("./startApp").then((m) => m.startApp(root, query));
}
try {
  observer = new PerformanceObserver(start);
  observer.observe({ type: "paint", buffered: true });
} catch {
  start();
}
setTimeout(start, 250);
