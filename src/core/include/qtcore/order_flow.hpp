// Which order update may replace which: the one rule of the live order book.
#pragma once

namespace qt::orderflow {

// The order states by the values the trading service speaks.
enum class Status : int {
    pending = 0,
    traded_part = 1,
    traded = 2,
    cancel_req = 3,
    canceled = 4,
    failure = 5,
    rejected = 6,
};

bool known(int value);
bool is_open(Status s);   // PENDING, TRADED_PART
bool is_final(Status s);  // TRADED, CANCELED, FAILURE, REJECTED

// Where a change comes from.
enum class Source {
    // A whole order from the service: a stream update, a query answer, a send
    // reply, a line of the book's own file. Stream and query are alike: neither
    // says when it was true, so an update that would move the order back is old.
    service,
    // A bare status without a traded number: the status the order had before a
    // cancel that was refused or never reached the service, or a verdict of our
    // own (a final state).
    status,
    // This process sends a cancel request for the order.
    cancel,
};

// An order as the book holds it. `cancel_out`: a cancel request of this process
// is in flight or was accepted by the service (not refused, not from a file).
struct State {
    Status status = Status::pending;
    long long traded = 0;
    bool cancel_out = false;
};

struct Step {
    bool take = false;  // false: the book keeps what it holds
    State next;
};

// The state after the change, `stored` being null when the book holds no such
// order. `traded` is the update's traded number (ignored for Source::status and
// Source::cancel).
//  - FAILURE and REJECTED from the service never enter the book.
//  - A final state is the end: only the same final state with at least as many
//    traded replaces it; a service's final state is taken over any other state,
//    whatever traded number it carries, and the traded number never falls.
//  - Open states move forward only (PENDING, then TRADED_PART), fewer traded is old.
//  - CANCEL_REQ outlives later open states while its cancel is out; otherwise
//    (refused, never sent, read from a file) the service's next state wins.
//  - A withdrawn cancel gives back the status it had, TRADED_PART once traded.
Step step(const State *stored, Source source, Status status, long long traded);

}  // namespace qt::orderflow
