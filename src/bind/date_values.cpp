/*
 * Splits dates held as yyyymmdd numbers, so that 20240131 gives 2024, 1 and 31, and turns them
 * into a Python datetime or an ordinal day number.
 */
#include "qtbind/date_values.hpp"

#include "qtbind/kit.hpp"
#include "qtcore/dates.hpp"

namespace qt::bind {

nb::object date_of(nb::handle value) {
    nb::object year = value.floor_div(nb::int_(10000));
    nb::object month = value.floor_div(nb::int_(100)) % nb::int_(100);
    nb::object day = value % nb::int_(100);
    return qt::kit::import("datetime").attr("datetime")(year, month, day);
}

int64_t day_number(nb::handle value) {
    // If either step yields nothing, the Python route below decides, and datetime raises its own
    // error for an impossible date.
    if (auto v = exact_int(value))
        if (auto n = qt::dates::date_ordinal(*v))
            return *n;
    return nb::cast<int64_t>(date_of(value).attr("toordinal")());
}

}  // namespace qt::bind
