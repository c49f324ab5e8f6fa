// Members of the index "sh000300" on a date, replayed from its change records.
#include "vault.hpp"

namespace market_vault {

namespace {

// Answers which codes belong to the index on a date by applying dated add and remove lists in date
// order, starting from an empty list. A Replay pairs a member list with the half-open span of
// dates, start up to but not including end, for which it holds. get_hs300 keeps one such state on
// the Python object: a date inside the span is answered from it, a later date moves it forward
// through replay_to, and an earlier one is replayed from nothing.
struct Replay {
    nb::object start, end;
    nb::list members;
};

// Applies the changes from the state's span up to `day`; prints one line per
// change applied.
void replay_to(nb::handle self, Replay &state, nb::handle day) {
    nb::object changes = queries("get_stock_index_data")(self.attr("database"))["sh000300"];
    nb::list dates = nb::borrow<nb::list>(checked(PySequence_List(changes.ptr())));
    if (PyList_Sort(dates.ptr()) < 0)
        throw nb::python_error();
    for (nb::handle d : dates) {
        // Sorted dates let the walk stop at the first change after `day`, which becomes the open
        // end of the span.
        if (day < d) {
            state.end = nb::borrow(d);
            return;
        }
        // `end` is the first change not yet applied, so with an end of 20200601 a request for
        // 20200701 skips 20200101 but applies 20200601.
        if (d < day && d < state.end)
            continue;
        nb::object change = changes[d];
        state.start = nb::borrow(d);
        // Works on a copy, so the list held by the cache is not altered midway.
        nb::list joined = nb::borrow<nb::list>(checked(PySequence_List(state.members.ptr())));
        for (nb::handle code : nb::object(change["add"]))
            joined.append(code);
        nb::object removed = checked(PySet_New(nb::object(change["remove"]).ptr()));
        nb::object seen = checked(PySet_New(nullptr));
        nb::list kept;
        for (nb::handle code : joined) {
            // A code both added and removed by one change ends up out; a repeated code keeps its
            // first place.
            if (qt::kit::contains(removed, code) || qt::kit::contains(seen, code))
                continue;
            if (PySet_Add(seen.ptr(), code.ptr()) < 0)
                throw nb::python_error();
            kept.append(code);
        }
        state.members = kept;
        qt::kit::print(nb::make_tuple(d, kept.size(), kept));
    }
    state.end = nb::int_(20990101);
}

nb::list get_hs300(nb::handle self, nb::handle datetime) {
    const char *names[] = {"hs300_start_datetime", "hs300_end_datetime", "hs300_cur_data"};
    // Start and end of 0 make an empty span, so the first request goes on to the replay.
    for (int i = 0; i < 3; ++i)
        if (!nb::hasattr(self, names[i]))
            nb::setattr(self, names[i], i < 2 ? nb::object(nb::int_(0)) : nb::object(nb::list()));
    Replay state{self.attr("hs300_start_datetime"), self.attr("hs300_end_datetime"),
                 nb::borrow<nb::list>(self.attr("hs300_cur_data"))};
    if (state.start <= datetime && datetime < state.end)
        return nb::borrow<nb::list>(checked(PySequence_List(state.members.ptr())));
    if (datetime < state.start) {
        // an earlier date: replayed afresh, the cached state left alone
        Replay fresh{nb::int_(0), nb::int_(0), nb::list()};
        replay_to(self, fresh, datetime);
        return fresh.members;
    }
    replay_to(self, state, datetime);
    // Written back only once the replay has returned, so an error in it leaves the cached state as
    // it was.
    self.attr("hs300_start_datetime") = state.start;
    self.attr("hs300_end_datetime") = state.end;
    self.attr("hs300_cur_data") = state.members;
    return nb::borrow<nb::list>(checked(PySequence_List(state.members.ptr())));
}

}  // namespace

void add_index_members(qt::kit::ClassDef &cls) {
    cls.def("get_hs300", &get_hs300, arg("datetime"),
            "Members of the index sh000300 on the date (a copy of the cached list).");
}

}  // namespace market_vault
