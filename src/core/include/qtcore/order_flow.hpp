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
bool is_refusal(Status s);  // FAILURE, REJECTED

// Where a change comes from.
enum class Source {
    // A whole order from the service: a stream update or a send reply. Neither
    // says when it was true, so an update that would move the order back is old.
    service,
    // An order of the service's answer to an order query: as `service`, and it
    // overturns a refusal (the service lists the order as it holds it now).
    answer,
    // A line of the book's own file: as `service`, and a refused order with its
    // record (refused after it was placed) enters the book again.
    file,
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
//  - FAILURE and REJECTED (refusals) from the service never enter the book as
//    new orders (from the file they do); they end an order the book holds open.
//    A refusal row never lowers the traded number and raises it when it says
//    more (a final state keeps its status then).
//  - A refusal is not the end: a later update with more traded, or any other
//    state in a query answer (traded not below the stored), replaces it.
//  - A final state is the end: only the same final state with at least as many
//    traded replaces it; a service's final state is taken over any other state,
//    whatever traded number it carries, and the traded number never falls.
//  - Open states move forward only (PENDING, then TRADED_PART), fewer traded is old.
//  - CANCEL_REQ outlives later open states while its cancel is out; otherwise
//    (refused, never sent, read from a file) the service's next state wins.
//  - A withdrawn cancel gives back the status it had, TRADED_PART once traded.
Step step(const State *stored, Source source, Status status, long long traded);

}  // namespace qt::orderflow
