// Queries over the stock database and small helper classes.
#include "share_queries.hpp"

#include "qtbind/module.hpp"

// Registers each query group on the one module object at import, after storing that object in
// `self`, so the registrations can already reach the module through it.
QT_MODULE(share_queries, m) {
    m.doc() = "Queries over the stock database, time windows and stock positions.";
    share_queries::self = m;
    share_queries::add_settings(m);
    share_queries::add_calendar(m);
    share_queries::add_index_data(m);
    share_queries::add_dividends(m);
    share_queries::add_factors(m);
    share_queries::add_time_ranges(m);
    share_queries::add_listings(m);
    share_queries::add_maintenance(m);
}
