#include "qtbind/close_change.hpp"

#include "qtbind/kit.hpp"

namespace nb = nanobind;

namespace qt::bind {

namespace {

nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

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
            if (PyObject_SetAttrString(define_.ptr(), "USE_REFERENDUM_PRICE", Py_False) < 0)
                PyErr_Clear();
            PyErr_Restore(type, value, trace);
        }
    }
    void clear() {
        define_.attr("USE_REFERENDUM_PRICE") = false;
        cleared_ = true;
    }
    AdjustedCloses(const AdjustedCloses &) = delete;
    AdjustedCloses &operator=(const AdjustedCloses &) = delete;

private:
    nb::handle define_;
    bool cleared_ = false;
};

bool is_zero(nb::handle v) {
    nb::object zero = nb::int_(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

}  // namespace

nb::dict close_change_group(const CloseChangeSource &src, nb::handle dt, nb::handle interval_day,
                            std::optional<nb::handle> limit_codes, const char *attr, bool absolute) {
    nb::dict objs;
    {
        AdjustedCloses adjusted(src.define);
        nb::object window = checked(PyNumber_FloorDivide(interval_day.ptr(), nb::int_(10).ptr()));
        nb::object stock_datas = limit_codes ? src.vault.attr("get_stock_datas")(dt, window, window, *limit_codes)
                                             : src.vault.attr("get_stock_datas")(dt, window, window);
        nb::object back = checked(PyNumber_Negative(interval_day.ptr()));
        nb::object offset = src.corekit.attr("get_offset_datetime");
        nb::object nearest = src.vault.attr("get_nearest_day_for_id");
        nb::list ids, dates;
        for (nb::handle pair : nb::list(stock_datas.attr("items")())) {
            nb::object code = pair[0];
            nb::object last_date = offset(pair[1]["datetime"], back);
            nb::object query_date = nearest(code, last_date, window, window);
            if (qt::kit::truthy(query_date)) {
                ids.append(code);
                dates.append(query_date);
            }
        }
        nb::object earlier;
        if (ids.size() > 0)
            earlier = src.share_queries.attr("query_some_stock_datas")(src.database, ids, dates);
        nb::object hundred = nb::int_(100);
        nb::object make = src.league_table.attr("rank_obj");
        nb::str name(attr);
        if (earlier.is_valid() && !earlier.is_none()) {
            for (nb::handle pair : nb::list(earlier.attr("items")())) {
                nb::object code = pair[0];
                nb::object close =
                    checked(PyNumber_TrueDivide(stock_datas[code]["close"].ptr(), hundred.ptr()));
                for (nb::handle day : nb::list(pair[1].attr("values")())) {
                    nb::object last = day["ex_close"];
                    if (last.is_none() || is_zero(last))
                        continue;
                    nb::object diff = checked(PyNumber_Subtract(close.ptr(), last.ptr()));
                    nb::object change = checked(PyNumber_TrueDivide(diff.ptr(), last.ptr()));
                    if (absolute)
                        change = checked(PyNumber_Absolute(change.ptr()));
                    nb::object obj = make();
                    obj.attr("id") = code;
                    obj.attr("append")(name, change);
                    objs[code] = obj;
                }
            }
        }
        adjusted.clear();
    }
    return objs;
}

}  // namespace qt::bind
