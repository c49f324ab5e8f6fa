// Worker threads that leave asynchronous signals to the threads handling them.
#pragma once

#include <functional>
#include <thread>

namespace qt::threads {

// Starts `body` on a new thread that blocks every asynchronous signal (SIGINT,
// SIGTERM, ...), so that they reach a thread that handles them (Python runs its
// handlers on the main thread only, and a blocking call of the worker is not cut
// short). Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) stay deliverable.
// Throws std::system_error when no thread can be started.
std::thread quiet_thread(std::function<void()> body);

}  // namespace qt::threads
