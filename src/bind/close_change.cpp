/*
 * Computes how far each stock's close has moved from an adjusted close about interval_day days
 * earlier, and keeps the results as one ranked group per date. Control enters at
 * ranked_change_group, which returns a stored group when there is one and otherwise calls
 * close_change_group and stores what it gives. That function reads current prices, finds an
 * earlier day for each code and fetches those days' prices in one query. While it runs, a flag on
 * the constants module is switched on; AdjustedCloses guards this shared state.
 */
#include "qtbind/close_change.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/py_ops.hpp"

namespace nb = nanobind;
using qt::py::checked;
using qt::py::is_zero;

namespace qt::bind {

namespace {

// The adjusted-close setting of the constants module, set for the life of a
// computation and cleared on every way out.
class AdjustedCloses {
public:
    explicit AdjustedCloses(nb::handle define) : define_(define) { define_.attr("USE_REFERENDUM_PRICE") = true; }
    ~AdjustedCloses() {
        if (!cleared_) {
            // Leaving with an error: keep it while the setting is restored.
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            // A destructor must not throw, so this uses the plain C call and discards a failure
            // instead of the attribute assignment used in clear().
            if (PyObject_SetAttrString(define_.ptr(), "USE_REFERENDUM_PRICE", Py_False) < 0)
                PyErr_Clear();
            PyErr_Restore(type, value, trace);
        }
    }
    // The normal way out. A failure to reset the setting raises here, and because cleared_ is
    // still false the destructor then tries once more.
    void clear() {
        define_.attr("USE_REFERENDUM_PRICE") = false;
        cleared_ = true;
    }
    AdjustedCloses(const AdjustedCloses &) = delete;
    AdjustedCloses &operator=(const AdjustedCloses &) = delete;

private:
    // A handle owns no reference, so the module must outlive this object.
    nb::handle define_;
    bool cleared_ = false;
};

}  // namespace

nb::dict close_change_group(const CloseChangeSource &src, nb::handle dt, nb::handle interval_day,
                            std::optional<nb::handle> limit_codes, const char *attr, bool absolute) {
    nb::dict objs;
    {
        AdjustedCloses adjusted(src.define);
        // Python floor division: an interval of 25 gives a window of 2, and 5 gives 0. The same
        // window is passed twice, to the price request and to the search for the nearest day.
        nb::object window = checked(PyNumber_FloorDivide(interval_day.ptr(), nb::int_(10).ptr()));
        nb::object stock_datas = limit_codes ? src.vault.attr("get_stock_datas")(dt, window, window, *limit_codes)
                                             : src.vault.attr("get_stock_datas")(dt, window, window);
        // The offset helper is given a negative count to go back in time.
        nb::object back = checked(PyNumber_Negative(interval_day.ptr()));
        nb::object offset = src.corekit.attr("get_offset_datetime");
        nb::object nearest = src.vault.attr("get_nearest_day_for_id");
        nb::list ids, dates;
        for (nb::handle pair : nb::list(stock_datas.attr("items")())) {
            nb::object code = pair[0];
            nb::object last_date = offset(pair[1]["datetime"], back);
            nb::object query_date = nearest(code, last_date, window, window);
            // A code with no usable earlier day is left out of the result. Both lists grow
            // together, so ids[i] always belongs to dates[i].
            if (qt::kit::truthy(query_date)) {
                ids.append(code);
                dates.append(query_date);
            }
        }
        nb::object earlier;
        // With no codes the query is skipped and earlier stays an invalid object, which is why
        // is_valid() is tested before is_none() below.
        if (ids.size() > 0)
            earlier = src.share_queries.attr("query_some_stock_datas")(src.database, ids, dates);
        nb::object hundred = nb::int_(100);
        nb::object make = src.league_table.attr("rank_obj");
        nb::str name(attr);
        if (earlier.is_valid() && !earlier.is_none()) {
            for (nb::handle pair : nb::list(earlier.attr("items")())) {
                nb::object code = pair[0];
                // The current close is divided by 100, while ex_close is used as it comes: a close
                // of 1100 becomes 11.0, and against an ex_close of 10 the change is 0.1.
                nb::object close =
                    checked(PyNumber_TrueDivide(stock_datas[code]["close"].ptr(), hundred.ptr()));
                for (nb::handle day : nb::list(pair[1].attr("values")())) {
                    nb::object last = day["ex_close"];
                    // The earlier price is the divisor, so a missing or zero one is skipped.
                    if (last.is_none() || is_zero(last))
                        continue;
                    nb::object diff = checked(PyNumber_Subtract(close.ptr(), last.ptr()));
                    nb::object change = checked(PyNumber_TrueDivide(diff.ptr(), last.ptr()));
                    if (absolute)
                        change = checked(PyNumber_Absolute(change.ptr()));
                    nb::object obj = make();
                    obj.attr("id") = code;
                    obj.attr("append")(name, change);
                    // Keyed by code alone, so if several days come back for a code the last usable
                    // one wins.
                    objs[code] = obj;
                }
            }
        }
        // Called explicitly so that a failed reset is reported; the destructor would swallow it.
        adjusted.clear();
    }
    return objs;
}

nb::object ranked_change_group(nb::handle self, const char *groups_attr, nb::handle module, nb::handle dt,
                               std::optional<nb::handle> limit_codes, const char *attr, nb::handle absolute) {
    if (self.attr(groups_attr).is_none())
        self.attr(groups_attr) = module.attr("league_table").attr("rank_group")();
    nb::object groups = self.attr(groups_attr);
    nb::object group = groups.attr("get_group")(dt);
    // A stored group is found by date alone, so on a hit limit_codes, attr and absolute have no
    // effect.
    if (qt::kit::truthy(group))
        return group;
    CloseChangeSource src{self.attr("marketVault"), self.attr("database"), module.attr("define"),
                          module.attr("corekit"),   module.attr("share_queries"), module.attr("league_table")};
    nb::dict objs =
        close_change_group(src, dt, self.attr("interval_day"), limit_codes, attr, qt::kit::truthy(absolute));
    groups.attr("set_rank_type")(attr, true);
    groups.attr("append")(dt, objs);
    // Reads the group back from the store, so the first call returns its result the same way as
    // later ones.
    return groups.attr("get_group")(dt);
}

}  // namespace qt::bind
