// The bar queries: last bars up to the simulated now, from the stores and
// from the MySQL minute-bar tables.
#include "server.hpp"

#include "qtbind/sql_args.hpp"
#include "qtcore/futures_bars.hpp"

#include <algorithm>
#include <string>

namespace pqs {

namespace {

using qt::kit::print;

// YYMMDDHHMM of now; needs 64 bits.
long long now_minute(nb::handle self) {
    // For example 150105 and 931 give 1501050931. The time takes four digits, so stamps of one day
    // sort by minute and those of a later day come after them.
    long long day = to_ll(self.attr("now_yymmdd")), minute = to_ll(self.attr("now_hhmm"));
    long long stamp;
    // The clock can be set to any Python integer, so both steps are checked and an overflow is
    // raised, not wrapped into a wrong stamp.
    if (__builtin_mul_overflow(day, 10000LL, &stamp) || __builtin_add_overflow(stamp, minute, &stamp))
        qt::kit::raise(PyExc_OverflowError, "simulated clock out of range");
    return stamp;
}

nb::object seq_item(nb::handle seq, Py_ssize_t i) {
    return checked(PySequence_GetItem(seq.ptr(), i));
}

// The last `num` bars of `key`'s entry stamped at or before `now`, oldest first.
// The entry's last index only moves forward, to the last bar at or before now.
nb::object last_bars(nb::handle store, nb::handle key, Py_ssize_t num, long long now) {
    // An entry holds the records, their stamps and the last index at positions 0, 1 and 2. Records
    // and stamps run in parallel: the position found in the stamps is used to slice the records.
    nb::object entry = store[key];
    nb::object records = seq_item(entry, 0);
    // Gives a list or tuple whose item array can be read directly. The array belongs to this
    // object, so `times` has to stay alive while `at` is in use.
    nb::object times = checked(PySequence_Fast(seq_item(entry, 1).ptr(), "bar times must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(times.ptr());
    PyObject **items = PySequence_Fast_ITEMS(times.ptr());
    auto at = [&](Py_ssize_t i) { return to_ll(items[i]); };
    // Besides handling the empty store, this guarantees that stamp 0 is not after now. When no
    // stamp equals now, lo is therefore at least 1 below and lo - 1 is a valid index.
    if (n == 0 || at(0) > now)
        return nb::list();
    // The search needs stamps in ascending order. With 901, 903, 905 and now 904 it ends at lo =
    // 2; no stamp equals now, so end becomes 2 and the bar of 903 is the newest one returned.
    Py_ssize_t lo = 0, hi = n;  // first stamp >= now
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        if (at(mid) < now)
            lo = mid + 1;
        else
            hi = mid;
    }
    Py_ssize_t end;
    if (lo < n && at(lo) == now) {
        end = lo + 1;
    } else {
        Py_ssize_t last_at_or_before = lo - 1;
        if (last_at_or_before > to_ll(seq_item(entry, 2))) {
            nb::object value = nb::int_(last_at_or_before);
            if (PySequence_SetItem(entry.ptr(), 2, value.ptr()) != 0)
                throw nb::python_error();
        }
        end = last_at_or_before + 1;
    }
    // Tested after the index update, so a request for no bars can still move the entry's index
    // forward.
    if (num <= 0)
        return nb::list();
    // With end = 3, num = 2 gives the records 1 and 2, while num = 5 exceeds what is there and
    // gives all three.
    Py_ssize_t start = num <= end ? end - num : 0;
    nb::object slice = checked(PySequence_GetSlice(records.ptr(), start, end));
    // The caller receives a list in both cases. It is a new list, but the records in it are the
    // stored ones, not copies.
    if (PyList_CheckExact(slice.ptr()))
        return slice;
    return checked(PySequence_List(slice.ptr()));
}

bool has(nb::handle store, nb::handle key) { return qt::kit::contains(store, key); }

// Rows of `sql` on one link; a link that fails or cannot answer gives none.
nb::object link_rows(nb::handle link, const std::string &sql, nb::handle code, long long limit,
                     Py_ssize_t num) {
    try {
        link.attr("Query")(sql.c_str(), code, limit, num);
        nb::object rows = link.attr("FetchAll")();
        // An empty answer is treated like a failed one, so that min_hq goes on to ask the second
        // link.
        if (rows.is_none() || nb::len(rows) == 0)
            return nb::none();
        return rows;
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception; they pass through and
        // are not taken for a dead link.
        if (!e.matches(PyExc_Exception))
            throw;
        return nb::none();
    }
}

}  // namespace

nb::object day_hq(nb::handle self, nb::handle code, Py_ssize_t num) {
    nb::object store = self.attr("day_hqs");
    if (!has(store, code))
        return nb::list();
    // The stamp is the date alone, so a bar stamped with the current day is returned from the
    // first minute of that day.
    return last_bars(store, code, num, to_ll(self.attr("now_yymmdd")));
}

nb::object main_contract_day_hq(nb::handle self, nb::handle tp, Py_ssize_t num) {
    nb::object store = self.attr("day_main_contract_hqs");
    if (!has(store, tp))
        return nb::list();
    return last_bars(store, tp, num, to_ll(self.attr("now_yymmdd")));
}

nb::object main_contract_min_hq(nb::handle self, nb::handle tp, Py_ssize_t num) {
    // Checked before the loader gets the code, since it is used there to name a file.
    check_product(tp);
    if (!has(self.attr("min_main_contract_hqs"), tp)) {
        print(percent("begin load main contract min %s", tp));
        // Called through the Python attribute on the first request for a product, so minute bars
        // are loaded one product at a time and when needed.
        self.attr("_PreloadMainContractMinHQFromPickleFile")(
            self.attr("data_dir") + nb::str("/pickle/main_contract_mins/"), tp);
    }
    // The store is fetched again after the load. If the loader added no entry, the answer is an
    // empty list, and the next request tries the load again.
    nb::object store = self.attr("min_main_contract_hqs");
    if (!has(store, tp))
        return nb::list();
    return last_bars(store, tp, num, now_minute(self));
}

// Answers from the database, not from the stores: the product letters of the code choose the
// table, and the first link that gives rows is used. An unknown product raises KeyError; no rows
// on either link gives an empty list.
nb::object min_hq(nb::handle self, nb::handle code, Py_ssize_t num) {
    std::string letters = qt::futures::product_letters(utf8(code, "contract code"));
    nb::str product(letters.data(), letters.size());
    nb::object table_map = self.attr("custome_code_table");
    if (!has(table_map, product)) {
        PyErr_SetObject(PyExc_KeyError, product.ptr());
        throw nb::python_error();
    }
    nb::object table = table_map[product];
    long long limit = now_minute(self);
    // The column order is what the row indexes below rely on: close comes before high and low. A
    // table name cannot be a bound value, so it goes through sql_table, while code, stamp and
    // count are passed as parameters.
    std::string sql = "SELECT `Time`, `OpenPrice`, `ClosePrice`, `HighestPrice`, `LowestPrice`, "
                      "`Volume` FROM " +
                      qt::bind::sql_table(table, "table name") +
                      " WHERE `InstrumentID` = %s AND `Time` <= %s ORDER BY `Time` DESC LIMIT %s";
    // A negative count would not be valid in LIMIT, so it becomes 0.
    Py_ssize_t rows_wanted = std::max<Py_ssize_t>(num, 0);
    nb::object rows = link_rows(self.attr("db"), sql, code, limit, rows_wanted);
    if (rows.is_none())
        rows = link_rows(self.attr("db2"), sql, code, limit, rows_wanted);
    nb::list out;
    if (rows.is_none())
        return out;
    nb::object fast = checked(PySequence_List(rows.ptr()));
    const Keys &k = keys();
    // Sorting downwards lets LIMIT keep the newest rows; walking them from the back restores
    // oldest first, as the other queries return them.
    for (Py_ssize_t i = PyList_GET_SIZE(fast.ptr()) - 1; i >= 0; --i) {
        nb::handle row = PyList_GET_ITEM(fast.ptr(), i);
        nb::dict record;
        record[k.time] = row[0];
        record[k.open] = row[1];
        record[k.close] = row[2];
        record[k.high] = row[3];
        record[k.low] = row[4];
        record[k.volume] = row[5];
        out.append(record);
    }
    return out;
}

// Among the contracts of the same product in day_hqs, finds the one with the largest volume on the
// given day and returns its key, or None when no record matches.
nb::object main_contract(nb::handle self, nb::handle yymmdd, nb::handle code) {
    if (!PyUnicode_Check(code.ptr()))
        qt::kit::raise(PyExc_TypeError, "GetMainContract: code must be str");
    std::string product = qt::futures::product_letters(utf8(code, "code"));
    nb::object best_key = nb::none(), best_volume;
    nb::object store = self.attr("day_hqs");
    // A copy of the keys, so that changes to the store cannot upset the loop.
    nb::object key_list = checked(PySequence_List(store.ptr()));
    const Keys &k = keys();
    for (nb::handle key : key_list) {
        if (!PyUnicode_Check(key.ptr()) || qt::futures::product_letters(utf8(key, "code")) != product)
            continue;
        nb::object records = seq_item(store[key], 0);
        for (nb::handle record : records) {
            if (!record[k.time].equal(yymmdd))
                continue;
            nb::object volume = record[k.volume];
            // The comparison is strict, so on equal volumes the contract met first stays: with
            // 100, 250, 250 the second one wins.
            if (best_key.is_none() || volume > best_volume) {
                best_key = nb::borrow(key);
                best_volume = volume;
            }
        }
    }
    return best_key;
}

}  // namespace pqs
