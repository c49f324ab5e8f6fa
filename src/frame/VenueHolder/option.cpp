// OptionContainer: option contracts of the contract table and of today.
#include "venue.hpp"

#include "qtcore/local_today.hpp"

namespace venue {

namespace {


const char *const kUnderlying = "SH.510050";

// The two unnamed arguments are the begin and end time of the binding. They are ignored, so the
// whole table is loaded whatever range is asked for.
void load_info(nb::handle self, nb::handle, nb::handle) {
    nb::list rows = query_rows(
        "SELECT code, sec_name, call_or_put, contract_unit, expire_date, listed_date, "
        "exercise_price, trade_code FROM stock_option",
        nb::tuple());
    nb::object prefix = helpers().attr("code_add_prefix");
    nb::object append = self.attr("info").attr("append");
    nb::object add_trade_code = module.attr("TapeLoader").attr("AddTradeCode");
    for (nb::handle row : rows) {
        nb::dict rec;
        // The row indexes below follow the column order of the SELECT, so a column added or moved
        // there shifts them too.
        rec["code"] = nb::str(prefix(row[0]));
        rec["name"] = row[1];
        rec["call_or_put"] = row[2];
        rec["contract_unit"] = row[3];
        rec["expire_date"] = row[4];
        rec["listed_date"] = row[5];
        rec["exercise_price"] = row[6];
        rec["trade_code"] = row[7];
        rec["underlying"] = kUnderlying;
        append(rec);
        // Passes the prefixed code stored in the record, not the bare one of the table.
        add_trade_code(rec["trade_code"], rec["code"]);
    }
    print_loaded(nb::str("marketvault load {} options infos").format(rows.size()));
    // Called through the Python object, so an override in a subclass is the one that runs. Its
    // records go to the same `info` set, after the table's.
    self.attr("_fetch_today_option_infos")();
}

void fetch_today_option_infos(nb::handle self) {
    // One value serves as the day asked for and as `listed_date` of each record, so the two agree
    // even if midnight passes during the loop.
    nb::int_ today(qt::local_today());
    nb::object infos = module.attr("OptionTickPump").attr("get_today_opt_infos")(today);
    nb::object prefix = helpers().attr("code_add_prefix");
    nb::object append = self.attr("info").attr("append");
    for (nb::handle c : infos) {
        nb::dict rec;
        rec["code"] = nb::str(prefix(c.attr("code")));
        // The name and the trade code offer `decode` as bytes do, and are turned into text to
        // match the other strings of the record.
        rec["name"] = c.attr("nick_name").attr("decode")("utf-8");
        // Only 0 gives "call"; any other value gives "put".
        rec["call_or_put"] = c.attr("cop").equal(nb::int_(0)) ? "call" : "put";
        rec["contract_unit"] = c.attr("contract_unit");
        rec["expire_date"] = c.attr("exercise_date");
        rec["listed_date"] = today;
        rec["exercise_price"] = c.attr("exercise_price");
        rec["trade_code"] = c.attr("trade_code").attr("decode")("utf-8");
        rec["underlying"] = kUnderlying;
        append(rec);
    }
    print_loaded(nb::str("marketvault load {} today options infos").format(nb::len(infos)));
}

}  // namespace

void add_option(nb::module_ &m, nb::handle base) {
    nb::dict table;
    // The last argument is the cache limit: 100 for the quotes, while -1 marks the info entry as
    // having none.
    table[data_type("hq")] = conf_entry("keys_option_hq", "DictArrayRing", "Option_hq_types", 100);
    table[data_type("info")] = conf_entry("keys_option_info", "DataArray", "Option_info_types", -1);
    nb::dict market;
    market["market"] = module.attr("MARKET").attr("option");

    qt::kit::ClassDef(m, "OptionContainer", nb::make_tuple(base))
        .attr("__doc__", nb::str("期权市场容器"))
        .attr("_conf", market)
        .attr("_container_conf", table)
        .def("_load_info", &load_info, nb::arg("begin_time").none(), nb::arg("end_time").none(),
             "Loads every contract of the contract table, then today's contracts.")
        .def("_fetch_today_option_infos", &fetch_today_option_infos,
             "Loads today's contracts of the quote client.")
        .finish();
}

}  // namespace venue
