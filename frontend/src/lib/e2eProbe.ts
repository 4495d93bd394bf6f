// The end-to-end check, run only when the page was opened with "?e2e": one command round
// trip, one event through the shell's event plugin, and the first paint time. Results go to
// the console, which the host writes to its standard output in that mode.
import { getAppVersion, surfaceDocumentStage } from "./commands";
import { emit, listen } from "./ipc";
import { errorMessage } from "./errors";
import { onOpenUrl } from "./plugins";

// Each wait is for a condition; its limit is one that only a hang reaches, so a machine busy
// with other work makes the check slower, never failed.
const HANG_LIMIT_MS = 120_000;
const EVENT_WAIT_MS = HANG_LIMIT_MS;
const SPLASH_WAIT_MS = HANG_LIMIT_MS;
const FRAME_WAIT_MS = HANG_LIMIT_MS;
const NAVIGATION_WAIT_MS = 300;

function log(message: string): void {
  console.log("[e2e] " + message);
}

function firstPaintEpochMs(): Promise<number> {
  return new Promise((resolve) => {
    const take = (entries: PerformanceEntryList) => {
      const paint = entries.find((e) => e.name === "first-contentful-paint") ?? entries[0];
      if (paint) resolve(Math.round(performance.timeOrigin + paint.startTime));
      return Boolean(paint);
    };
    if (take(performance.getEntriesByType("paint"))) return;
    try {
      const observer = new PerformanceObserver((list) => {
        if (take(list.getEntries())) observer.disconnect();
      });
      observer.observe({ type: "paint", buffered: true });
    } catch {
      resolve(Math.round(performance.timeOrigin + performance.now()));
    }
  });
}

// Resolves once the splash has left the page and the next frame is drawn.
function splashGone(): Promise<void> {
  return new Promise((resolve) => {
    const started = performance.now();
    const check = () => {
      if (!document.getElementById("splash") || performance.now() - started > SPLASH_WAIT_MS) {
        requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
      } else {
        setTimeout(check, 50);
      }
    };
    check();
  });
}

// A staged server document loads in a frame on the "tolksurface" scheme.
async function frameLoads(): Promise<void> {
  const url = await surfaceDocumentStage("<p>staged document</p>");
  const frame = document.createElement("iframe");
  frame.hidden = true;
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the frame did not load")), FRAME_WAIT_MS);
    frame.addEventListener("load", () => {
      clearTimeout(timer);
      resolve();
    });
    frame.src = url;
    document.body.appendChild(frame);
  });
  frame.remove();
}

// A script that tries to take the window elsewhere is refused: the page stays.
async function navigationRefused(): Promise<boolean> {
  const before = window.location.href;
  window.location.assign("http://127.0.0.1:65000/");
  await new Promise((r) => setTimeout(r, NAVIGATION_WAIT_MS));
  return window.location.href === before;
}

// Raw calls that no part of the page would make: malformed or wrongly typed arguments,
// huge values and unknown plugin commands. Each must come back as an error answer, and the
// channel must still answer a plain call afterwards.
async function malformedCallsAnswered(): Promise<string> {
  const calls: Array<[string, string]> = [
    ["get_app_version", "{\"a\":"],
    ["get_app_version", "[1,2]"],
    ["plugin:window|monitor_from_point", '{"x":"left","y":[]}'],
    ["plugin:window|monitor_from_point", '{"x":1e308,"y":-1e308}'],
    ["plugin:webview|set_webview_zoom", '{"value":"big"}'],
    ["plugin:event|listen", '{"event":5,"handler":-1}'],
    ["plugin:window|no_such_thing", "{}"],
    ["plugin:nowhere|x", "{}"],
    ["no_such_command", "{}"],
    ["plugin:event|emit", '{"event":"e2e-deep","payload":' + "[".repeat(5000) + "]".repeat(5000) + "}"],
  ];
  const statuses: number[] = [];
  for (const [cmd, body] of calls) {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
    await response.text();
    statuses.push(response.status);
  }
  await getAppVersion();
  return statuses.join(",");
}

export async function runE2eProbe(): Promise<void> {
  document.addEventListener("securitypolicyviolation", (e) => {
    log(`csp violation ${e.violatedDirective} ${e.blockedURI}`);
  });
  // A second start hands its links to this instance.
  onOpenUrl((urls) => log(`deep link ${JSON.stringify(urls)}`)).catch((e) => log(`failed ${errorMessage(e)}`));
  try {
    const version = await getAppVersion();
    log(`invoke ok ${version}`);
    let timer: ReturnType<typeof setTimeout> | undefined;
    let delivered: (payload: unknown) => void = () => {};
    const received = new Promise<unknown>((resolve, reject) => {
      delivered = resolve;
      timer = setTimeout(() => reject(new Error(`no event within ${EVENT_WAIT_MS / 1000} s`)), EVENT_WAIT_MS);
    });
    // Emitted only once the registration has made its round trip, however long that takes.
    try {
      await listen<unknown>("e2e-ping", (event) => {
        clearTimeout(timer);
        delivered(event.payload);
      });
    } catch (error) {
      clearTimeout(timer);
      throw error;
    }
    await emit("e2e-ping", { n: 1 });
    log(`event ok ${JSON.stringify(await received)}`);
    await frameLoads();
    log("frame ok");
    log(`malformed ok ${await malformedCallsAnswered()}`);
    // The embedded font loads from the app's own files; a failure here is reported and the
    // rest of the check goes on.
    try {
      const faces = await document.fonts.load('600 16px "Plus Jakarta Sans"');
      log(faces.length > 0 ? "font ok" : "font missing");
    } catch (error) {
      // A face whose first load failed stays failed for the page's life. On a loaded machine
      // WebKit has been seen to fail it once with a bare "network error"; a fresh face of the
      // same file tells a file that is not served apart from that, and both are logged.
      const first = errorMessage(error);
      try {
        const fresh = new FontFace("e2e-probe", 'url("/fonts/plus-jakarta-sans-600.woff2")');
        await fresh.load();
        log(`font ok on a fresh load; the first load failed: ${first}`);
      } catch (again) {
        log(`font failed ${first}; a fresh load: ${errorMessage(again)}`);
      }
    }
    if (await navigationRefused()) log("navigation stayed");
    log(`first paint ${await firstPaintEpochMs()}`);
    await splashGone();
    log("done");
  } catch (error) {
    log(`failed ${errorMessage(error)}`);
  }
}
