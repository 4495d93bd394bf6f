#pragma once
// SIGINT and SIGTERM end the application the ordinary way (the event loop ends, Exit runs,
// every loop stops), on either host. They are blocked in every thread of the process and
// taken by one waiting thread, never by a handler that could interrupt arbitrary code.
//
// Blocking has to come before any thread exists, and the web-view libraries start one of
// their own while they load, before main. The executable therefore calls
// `block_quit_signals` from its pre-initialisation array (see src/app/main), which runs
// ahead of every library's initialisers; each thread made later inherits the mask.
#include <functional>

namespace tolk::app {

// Blocks SIGINT and SIGTERM in the calling thread. Async-signal-safe, needs nothing set up.
void block_quit_signals() noexcept;

// Call first in main: blocks both signals (again) and starts the thread that waits for
// them. A request that comes before a quit handler is set is kept and carried out as soon
// as one is set (the application quits once it is running). A second request more than a
// second after the first ends the process at once (128 + the signal's number); a repeat
// within that second is the same request delivered twice (to the process and its group).
void install_quit_signals();

// What a quit request does once the application runs (usually: ask the event loop to end).
// Runs it at once when a request is already waiting. An empty handler means "not running".
void set_quit_handler(std::function<void()> handler);

}  // namespace tolk::app
