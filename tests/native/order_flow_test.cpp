// The order book's transition table, case by case.
#include "qtcore/order_flow.hpp"

#include <cstdio>

using namespace qt::orderflow;

namespace {

// One-letter and two-letter names for the Status values keep each row of the table on a single
// line; the class checks at the end of main use them too.
constexpr Status P = Status::pending, TP = Status::traded_part, T = Status::traded, CR = Status::cancel_req,
                 C = Status::canceled, F = Status::failure, R = Status::rejected;

// One row feeds a single report to step and states the verdict expected. For "partial fill" the
// book holds {P, 0, false}, the service reports TP with 50 traded, and the report must be taken
// with {TP, 50, false} as the result.
struct Case {
    const char *name;
    bool stored;  // false: the book holds no such order
    // Read only when stored is true; otherwise main hands step a null pointer and the row leaves
    // this as {}.
    State held;
    // The same report can be decided differently by where it comes from: P with 0 traded over a
    // held {R, 0, false} is dropped from service or status, but taken from answer.
    Source source;
    Status status;
    // A running total, not an increment: 80 reported over 50 held gives 80, not 130. The cancel
    // and status rows pass 0, and the held number carries over.
    long long traded;
    // False means the report is dropped; next is then left as {} and not compared.
    bool take;
    State next;  // when taken
};

// Rows are independent, each starting from its own held state, so a new one can go anywhere. In
// every taken row on a stored order, the traded number in next is the larger of the held and the
// reported one: C reporting 0 over {TP, 50, false} gives {C, 50, false}. The last value of a
// state, cancel_out, separates two kinds of CR. With true, an open report leaves the cancel
// standing, so TP 30 over {CR, 0, true} gives {CR, 30, true}; with false the report replaces it,
// so TP 40 over {CR, 20, false} gives {TP, 40, false}.
const Case cases[] = {
    {"new order", false, {}, Source::service, P, 0, true, {P, 0, false}},
    {"new order from a file, cancel asked", false, {}, Source::service, CR, 20, true, {CR, 20, false}},
    {"failure never stored", false, {}, Source::service, F, 0, false, {}},
    {"rejected ends an open order", true, {P, 0, false}, Source::service, R, 0, true, {R, 0, false}},
    {"failure ends a partly traded order", true, {TP, 30, false}, Source::service, F, 0, true, {F, 30, false}},
    {"rejected ends a cancel in flight", true, {CR, 30, true}, Source::service, R, 0, true, {R, 30, false}},
    {"rejected never replaces a final state", true, {T, 100, false}, Source::service, R, 0, false, {}},
    // a refusal: a refused cancel reported as a REJECTED update leaves the order open at the service
    {"refused order read back from the file", false, {}, Source::file, R, 300, true, {R, 300, false}},
    {"failure read back from the file", false, {}, Source::file, F, 0, true, {F, 0, false}},
    {"refusal never stored from a query answer", false, {}, Source::answer, R, 0, false, {}},
    // a refusal row carries the service's traded number: the larger one wins
    {"failure with more traded over a refusal", true, {R, 0, false}, Source::service, F, 300, true, {F, 300, false}},
    {"an answer's refusal with more traded", true, {R, 0, false}, Source::answer, R, 300, true, {R, 300, false}},
    {"a refusal with fewer traded keeps the refusal", true, {F, 300, false}, Source::service, R, 100, false, {}},
    {"a refusal with more traded ends an open order", true, {TP, 100, false}, Source::service, R, 300, true, {R, 300, false}},
    {"a refusal with fewer traded ends an open order", true, {TP, 300, false}, Source::answer, F, 100, true, {F, 300, false}},
    {"a refusal with more traded raises a canceled order", true, {C, 100, false}, Source::service, R, 300, true, {C, 300, false}},
    {"a refusal with the same traded keeps a canceled order", true, {C, 300, false}, Source::service, R, 300, false, {}},
    {"more traded overturns a refusal", true, {R, 0, false}, Source::service, TP, 300, true, {TP, 300, false}},
    {"traded overturns a refusal after fills", true, {F, 300, false}, Source::service, T, 600, true, {T, 600, false}},
    {"pending keeps a refusal", true, {R, 0, false}, Source::service, P, 0, false, {}},
    {"canceled with the same traded keeps a refusal", true, {R, 300, false}, Source::service, C, 300, false, {}},
    {"a query answer's open state overturns a refusal", true, {R, 0, false}, Source::answer, P, 0, true, {P, 0, false}},
    {"a query answer's partial overturns a refusal", true, {R, 300, false}, Source::answer, TP, 300, true, {TP, 300, false}},
    {"a query answer's traded overturns a refusal", true, {R, 0, false}, Source::answer, T, 600, true, {T, 600, false}},
    {"a query answer's canceled overturns a refusal", true, {R, 300, false}, Source::answer, C, 300, true, {C, 300, false}},
    {"a query answer with fewer traded keeps a refusal", true, {R, 300, false}, Source::answer, P, 0, false, {}},
    {"a refusal again keeps the refusal", true, {R, 300, false}, Source::answer, R, 300, false, {}},
    {"a query answer is no older than a stream update", true, {TP, 50, false}, Source::answer, P, 0, false, {}},
    {"a line of the file after a newer update", true, {T, 100, false}, Source::file, P, 0, false, {}},
    {"a cancel refused keeps a refusal", true, {R, 0, false}, Source::status, P, 0, false, {}},
    {"partial fill", true, {P, 0, false}, Source::service, TP, 50, true, {TP, 50, false}},
    {"more traded", true, {TP, 50, false}, Source::service, TP, 80, true, {TP, 80, false}},
    {"stale pending", true, {TP, 50, false}, Source::service, P, 0, false, {}},
    {"stale partial", true, {TP, 80, false}, Source::service, TP, 50, false, {}},
    {"pending after partial, same traded", true, {TP, 50, false}, Source::service, P, 50, false, {}},
    {"late query after traded", true, {T, 100, false}, Source::service, TP, 50, false, {}},
    {"late pending after canceled", true, {C, 50, false}, Source::service, P, 0, false, {}},
    {"canceled reporting 0 after partial", true, {TP, 50, false}, Source::service, C, 0, true, {C, 50, false}},
    {"canceled after cancel request", true, {CR, 50, true}, Source::service, C, 0, true, {C, 50, false}},
    {"traded after cancel request", true, {CR, 0, true}, Source::service, T, 100, true, {T, 100, false}},
    {"canceled then traded", true, {C, 50, false}, Source::service, T, 100, false, {}},
    {"canceled again with more traded", true, {C, 0, false}, Source::service, C, 50, true, {C, 50, false}},
    {"canceled again with fewer traded", true, {C, 50, false}, Source::service, C, 0, false, {}},
    {"open under a cancel in flight", true, {CR, 0, true}, Source::service, TP, 30, true, {CR, 30, true}},
    {"pending under a cancel in flight", true, {CR, 0, true}, Source::service, P, 0, true, {CR, 0, true}},
    {"pending over a cancel from the file", true, {CR, 0, false}, Source::service, P, 0, true, {P, 0, false}},
    {"partial over a cancel from the file", true, {CR, 20, false}, Source::service, TP, 40, true, {TP, 40, false}},
    {"stale over a cancel from the file", true, {CR, 20, false}, Source::service, P, 0, false, {}},
    {"cancel request line over open", true, {TP, 20, false}, Source::service, CR, 20, true, {CR, 20, false}},
    {"cancel sent", true, {TP, 20, false}, Source::cancel, CR, 0, true, {CR, 20, true}},
    {"cancel of a final order", true, {T, 100, false}, Source::cancel, CR, 0, false, {}},
    {"cancel of an unknown order", false, {}, Source::cancel, CR, 0, false, {}},
    {"cancel refused", true, {CR, 0, true}, Source::status, P, 0, true, {P, 0, false}},
    {"cancel refused after a fill", true, {CR, 30, true}, Source::status, P, 0, true, {TP, 30, false}},
    {"cancel refused, was partial", true, {CR, 30, true}, Source::status, TP, 0, true, {TP, 30, false}},
    {"cancel refused after the order filled", true, {T, 100, false}, Source::status, P, 0, false, {}},
    {"cancel refused after the service's partial", true, {TP, 30, false}, Source::status, P, 0, false, {}},
    {"verdict over traded", true, {T, 100, false}, Source::status, R, 0, true, {R, 100, false}},
    {"verdict canceled", true, {P, 0, false}, Source::status, C, 0, true, {C, 0, false}},
    {"status of an unknown order", false, {}, Source::status, C, 0, false, {}},
};

// cancel_out has to be compared as well: two CR states with equal traded numbers but different
// flags react differently to the next open report.
bool same(const State &a, const State &b) {
    return a.status == b.status && a.traded == b.traded && a.cancel_out == b.cancel_out;
}

}  // namespace

// Runs the table first, then the status classes, and goes on after a mismatch so that one run
// lists every row that broke.
int main() {
    int failures = 0;
    for (const Case &c : cases) {
        // The null pointer is how step learns that the book holds no such order; an empty State
        // would instead pass for a stored one.
        Step s = step(c.stored ? &c.held : nullptr, c.source, c.status, c.traded);
        // The verdict is compared in every row, the resulting state only where the row expects the
        // report to be taken.
        if (s.take != c.take || (c.take && !same(s.next, c.next))) {
            ++failures;
            // Prints what step returned, not what the row wanted; the name leads back to the row.
            std::printf("FAIL %s: take %d status %d traded %lld cancel_out %d\n", c.name, s.take,
                        static_cast<int>(s.next.status), s.next.traded, s.next.cancel_out);
        }
    }
    // CR is neither open nor final, since a cancel under way can still end in a fill or be
    // refused. C is final without being a refusal. All these checks count as one failure together.
    if (!is_open(P) || !is_open(TP) || is_open(CR) || is_final(CR) || !is_final(R) || !is_refusal(F) || is_refusal(C) || known(7) || !known(0)) {
        ++failures;
        std::printf("FAIL state classes\n");
    }
    if (failures)
        std::printf("%d failure(s)\n", failures);
    // The count itself is not returned, because POSIX keeps only the low eight bits of an exit
    // status and 256 failures would read as success.
    return failures ? 1 : 0;
}
