// Table maintenance and the module's imports and settings.
#include "share_queries.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/sql_args.hpp"

#include <nanobind/stl/string.h>

namespace share_queries {

namespace {

void insert_data(nb::handle database, nb::handle table_name, nb::handle datas, nb::handle step_value) {
    qt::bind::check_bound(datas, "datas");  // every batch, before the first is sent
    // The first row sets the number of markers for all batches. The INSERT names no columns, so
    // each row needs a value for every column, in table order.
    size_t values = nb::len(item(datas, 0));
    // The loop below moves on by `step` and would not end with a step of 0.
    int64_t step = count_as_int64(step_value, "step", 1);
    std::string sql = "INSERT INTO " + quoted_table(table_name) + " VALUES (" + markers(values) + ")";
    nb::str statement(sql.data(), sql.size());
    nb::object executemany = database.attr("Executemany");
    int64_t total = (int64_t) nb::len(datas);
    // 2500 rows with a step of 1000 go out as 0 to 1000, 1000 to 2000 and 2000 to 2500. An error
    // in one batch ends the loop after the earlier batches were already sent.
    for (int64_t begin = 0; begin < total; begin += step) {
        int64_t end = std::min(begin + step, total);
        nb::object batch =
            checked(PySequence_GetSlice(datas.ptr(), (Py_ssize_t) begin, (Py_ssize_t) end));
        executemany(statement, batch);
    }
}

// In MySQL TRUNCATE commits implicitly, so the rows cannot be brought back by a rollback.
void clear_table(nb::handle database, nb::handle table_name) {
    run(database, "TRUNCATE TABLE " + quoted_table(table_name));
}

// The self-test: the members of block 300013, then its name row.
void main_block() {
    // Looks its helpers up on the module at call time, so corekit from add_settings and both block
    // queries must be registered before this runs.
    nb::object database = self.attr("corekit").attr("create_database")();
    nb::object members = self.attr("get_block_stk")(database);
    nb::object names = self.attr("get_block_msg")(database);
    nb::object block = nb::int_(300013);
    // Comparing a pandas column gives one boolean per row, and indexing the frame with that mask
    // keeps the matching rows.
    nb::object in_block = members[members["block_id"].attr("__eq__")(block)];
    qt::kit::print(qt::kit::import("builtins").attr("list")(in_block["stock_id"]));
    qt::kit::print(names[names["block_id"].attr("__eq__")(block)]);
}

}  // namespace

// Some of these attributes are read back through `self`: `pd` by get_listing_codes_by_id, `dt` by
// days_before and `corekit` by main_block. Renaming one breaks its reader only when that function
// is called.
void add_settings(nb::module_ &m) {
    m.attr("define") = qt::kit::import("common.define");
    m.attr("log") = qt::kit::import("common.log");
    m.attr("corekit") = qt::kit::import("common.corekit");
    m.attr("datetime") = qt::kit::import("datetime");
    m.attr("pd") = qt::kit::import("pandas");
    m.attr("dt") = qt::kit::import("datetime");
    m.attr("Decimal") = qt::kit::import("decimal").attr("Decimal");

    // The upper bound is left out, so the list runs from 2000 to 2013.
    nb::list years;
    for (int y = 2000; y < 2014; ++y)
        years.append(y);
    m.attr("g_years") = years;
    nb::list quarter;
    for (int q : {0, 831, 0, 431})
        quarter.append(q);
    m.attr("g_quarter") = quarter;
    m.attr("g_fee") = 0.0002;
    m.attr("g_fee_std") = 0.0;
    m.attr("g_stock_index_deposit_rate") = 0.11;
    nb::list banks;
    for (const char *code :
         {"sh600000", "sh600015", "sh600016", "sh600036", "sh600908", "sh600919", "sh600926",
          "sh601009", "sh601128", "sh601166", "sh601169", "sh601229", "sh601288", "sh601328",
          "sh601398", "sh601818", "sh601939", "sh601988", "sh601997", "sh601998", "sh603323",
          "sz000001", "sz002142", "sz002807"})
        banks.append(code);
    m.attr("g_bank_codes") = banks;
    nb::list exclude;
    exclude.append("000892");
    m.attr("g_exclude_codes") = exclude;
}

void add_maintenance(nb::module_ &m) {
    m.def("insert_data", &insert_data, arg("database"), arg("table_name"),
          arg("datas"), arg("step") = 1000,
          "Inserts the rows of `datas` into the table, `step` rows per batch.");
    m.def("clear_table", &clear_table, arg("database"), arg("table_name"),
          "Empties the table.");
    m.def("main", &main_block,
          "The self-test: opens the stock database and prints the stock ids of block 300013, "
          "then that block's name row.");
}

}  // namespace share_queries
