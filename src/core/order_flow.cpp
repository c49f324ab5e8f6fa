/*
 * Decides how one report about an order changes its stored state, without changing anything
 * itself. step() picks the rules by the source of the report and returns either `keep` or a new
 * status, traded number and cancel flag. A stored traded number never goes down. Final states are
 * hard to leave, so late or repeated reports do little harm to the order of events.
 */
#include "qtcore/order_flow.hpp"

#include <algorithm>

namespace qt::orderflow {

bool known(int value) { return value >= 0 && value <= 6; }

bool is_open(Status s) { return s == Status::pending || s == Status::traded_part; }

// Any status besides the two open ones and cancel_req counts as final, including one added to the
// enum later.
bool is_final(Status s) { return s != Status::cancel_req && !is_open(s); }

bool is_refusal(Status s) { return s == Status::failure || s == Status::rejected; }

namespace {

// Orders the open states, so that a late pending cannot replace traded_part.
int rank(Status s) { return s == Status::traded_part ? 1 : 0; }

Step take(Status status, long long traded, bool cancel_out) { return {true, {status, traded, cancel_out}}; }

const Step keep{};

Step from_service(const State &held, Status status, long long traded) {
    if (is_final(held.status)) {
        if (status == held.status && traded >= held.traded)
            return take(status, traded, false);
        return keep;
    }
    if (is_final(status))
        return take(status, std::max(traded, held.traded), false);
    // Fewer trades than already stored marks the report as outdated.
    if (traded < held.traded)
        return keep;
    if (status == Status::cancel_req)
        return take(status, traded, held.cancel_out);
    // While a cancel sent from here is out, an open report updates only the traded number. A
    // cancel_req that came from the service gives way to the open status.
    if (held.status == Status::cancel_req)
        return held.cancel_out ? take(Status::cancel_req, traded, true) : take(status, traded, false);
    if (rank(status) < rank(held.status))
        return keep;
    return take(status, traded, false);
}

Step from_status(const State &held, Status status) {
    if (is_final(status))
        return take(status, held.traded, false);
    if (status == Status::cancel_req)
        return is_open(held.status) ? take(status, held.traded, true) : keep;
    if (held.status == Status::cancel_req) {
        // With 3 already traded, a pending report after cancel_req leads back to traded_part; with
        // 0 it leads to pending.
        Status back = held.traded > 0 ? Status::traded_part : status;
        return take(rank(status) > rank(back) ? status : back, held.traded, false);
    }
    if (is_open(held.status) && rank(status) >= rank(held.status))
        return take(status, held.traded, false);
    return keep;
}

}  // namespace

Step step(const State *stored, Source source, Status status, long long traded) {
    switch (source) {
    case Source::service:
    case Source::answer:
    case Source::file:
        if (is_refusal(status)) {  // ends an order still open; the larger traded number wins
            // Without a stored order, only a file may introduce a refused one.
            if (!stored)
                return source == Source::file ? take(status, traded, false) : keep;
            if (!is_final(stored->status))
                return take(status, std::max(traded, stored->traded), false);
            if (traded > stored->traded)  // a final state keeps its status, a refusal takes the new one
                return take(is_refusal(stored->status) ? status : stored->status, traded, false);
            return keep;
        }
        if (stored && is_refusal(stored->status)) {  // the service holds the order after all
            // An answer may revive a refused order with an equal traded number; the other sources
            // need a larger one.
            if (traded > stored->traded || (source == Source::answer && traded >= stored->traded))
                return take(status, traded, false);
            return keep;
        }
        return stored ? from_service(*stored, status, traded) : take(status, traded, false);
    case Source::status:
        return stored ? from_status(*stored, status) : keep;
    case Source::cancel:
        if (stored && is_open(stored->status))
            return take(Status::cancel_req, stored->traded, true);
        return keep;
    }
    return keep;
}

}  // namespace qt::orderflow
