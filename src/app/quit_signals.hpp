#pragma once
// SIGINT and SIGTERM end the application the ordinary way (the event loop ends, Exit runs,
// every loop stops). They are taken by one waiting thread, never by a handler that could
// interrupt arbitrary code.
#include <functional>

namespace tolk::app {

// Call first in main, before any other thread exists: blocks both signals in every thread
// and starts the thread that waits for them. Before a quit handler is set, a signal ends
// the process at once (128 + the signal's number); so does a second signal more than a
// second after the first.
void install_quit_signals();

// What a signal does once the application runs (usually: ask the event loop to end).
void set_quit_handler(std::function<void()> handler);

}  // namespace tolk::app
