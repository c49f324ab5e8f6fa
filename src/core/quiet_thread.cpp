#include "qtcore/quiet_thread.hpp"

#include <pthread.h>
#include <signal.h>

namespace qt::threads {

std::thread quiet_thread(std::function<void()> body) {
    sigset_t quiet, old;
    sigfillset(&quiet);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigdelset(&quiet, fault);
    // The new thread starts with the mask of the thread that creates it.
    pthread_sigmask(SIG_BLOCK, &quiet, &old);
    struct Restore {
        sigset_t *old;
        ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
    } restore{&old};
    return std::thread(std::move(body));
}

}  // namespace qt::threads
