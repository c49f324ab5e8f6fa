// Market-data vocabulary: column types of every field, the ordered field list
// of each data kind, and conversion of values to a column type.
#include "qtbind/field_types.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <initializer_list>
#include <memory>
#include <utility>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Fills the module, while it is imported, with a dictionary of numpy dtypes by field name, ordered
// lists of field names and a map from DATA_TYPE members to those lists. The typed copies are taken
// from the dictionary, so it has to be filled before them. map_keys and reset_fieldlayouts fetch
// their table from the module's attributes on each call, so a replaced attribute counts from the
// next call on. convert_type uses none of these tables and works from the dtype it is handed.
nb::list field_list(std::initializer_list<const char *> names) {
    nb::list out;
    for (const char *n : names)
        out.append(nb::str(n));
    return out;
}

// Tells values that do not fit a column type from other failures: reset_fieldlayouts swallows the
// first and passes on the rest. OverflowError has to be named because it derives from
// ArithmeticError, not from ValueError. Subclasses match too.
bool is_conversion_error(const nb::python_error &e) {
    return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
           e.matches(PyExc_OverflowError);
}

}  // namespace

QT_MODULE(FieldLayouts, m) {
    m.doc() = "Field names, column types and field lists of market-data records.";
    nb::object np_dtype = import("numpy").attr("dtype");
    nb::object deepcopy = import("copy").attr("deepcopy");
    nb::object DATA_TYPE = import("common.define").attr("DATA_TYPE");
    auto T = [&](const char *name) { return np_dtype(name); };

    nb::dict dtype;
    // reset_fieldlayouts touches only fields that have an entry here. Some names in the lists
    // below have none, such as buy_price03, contract_unit and dividend, and columns of those names
    // stay as they are.
    const std::pair<const char *, const char *> fields[] = {
        {"code", "U9"},
        {"QXlocaltime", "uint32"},
        {"local_time", "uint32"},
        {"time", "uint32"},
        {"date", "uint32"},
        {"close", "float32"},
        {"open", "float32"},
        {"high", "float32"},
        {"low", "float32"},
        {"volume", "uint64"},
        {"mk", "uint32"},
        {"type", "uint32"},
        {"pre_close_price", "float32"},
        {"buy_price01", "float32"},
        {"buy_price02", "float32"},
        {"buy_volume01", "uint32"},
        {"buy_volume02", "uint32"},
        {"sell_price01", "float32"},
        {"sell_price02", "float32"},
        {"sell_volume01", "uint32"},
        {"sell_volume02", "uint32"},
        {"up_limit", "float32"},
        {"down_limit", "float32"},
        {"total_amount", "float64"},
        {"withdraw_buy_amount", "float32"},
        {"withdraw_sell_amount", "float32"},
        {"flag", "object"},
        {"status", "object"},
        {"set_id", "uint32"},
        {"rec_id", "uint32"},
        {"order_time", "uint64"},
        {"order_price", "float32"},
        {"order_volume", "uint32"},
        {"order_code", "uint8"},
        {"reverse1", "uint8"},
        {"order_type", "uint8"},
        {"reverse2", "uint8"},
        {"trade_channel", "uint32"},
        {"buy_order_id", "uint32"},
        {"sel_order_id", "uint32"},
        {"trade_time", "uint64"},
        {"trade_price", "float32"},
        {"trade_volume", "float64"},
        {"trade_type", "uint32"},
        {"buysell_flag", "uint8"},
        {"res", "object"},
        {"order_book", "float64"},
        {"withdraw_volume", "float64"},
        {"name", "U32"},
        {"call_or_put", "U4"},
        {"expire_date", "uint32"},
        {"listed_date", "uint32"},
        {"exercise_price", "float32"},
        {"underlying", "U9"},
        {"trade_code", "U32"},
        {"reg_date", "uint32"},
        {"period", "U4"},
    };
    for (const auto &[field, type] : fields)
        dtype[field] = T(type);
    m.attr("dtype") = dtype;

    m.attr("keys_stock_hq") = field_list(
        {"code", "QXlocaltime", "local_time", "time", "date", "close", "open", "high", "low",
         "volume", "pre_close_price", "buy_price01", "buy_price02", "buy_price03", "buy_price04",
         "buy_price05", "buy_volume01", "buy_volume02", "buy_volume03", "buy_volume04",
         "buy_volume05", "sell_price01", "sell_price02", "sell_price03", "sell_price04",
         "sell_price05", "sell_volume01", "sell_volume02", "sell_volume03", "sell_volume04",
         "sell_volume05", "up_limit", "down_limit", "total_amount", "withdraw_buy_amount",
         "withdraw_sell_amount", "flag", "status", "mk", "type"});
    m.attr("keys_stock_hhq") = field_list(
        {"code", "date", "time", "trade_price", "trade_volume", "order_book", "withdraw_volume"});
    m.attr("keys_stock_order") =
        field_list({"code", "set_id", "rec_id", "date", "time", "order_price", "order_volume",
                    "order_code", "reverse1", "order_type", "reverse2"});
    m.attr("keys_stock_tran") =
        field_list({"code", "trade_channel", "set_id", "rec_id", "buy_order_id", "sel_order_id",
                    "date", "time", "trade_price", "trade_volume", "trade_type", "buysell_flag",
                    "res"});
    m.attr("keys_index") =
        field_list({"code", "QXlocaltime", "local_time", "time", "close", "open", "high", "low",
                    "pre_close_price", "trade_volume"});
    m.attr("keys_stock_info") = field_list({"code", "name"});
    m.attr("keys_option_hq") =
        field_list({"code", "time", "date", "close", "open", "high", "low", "volume"});

    // Typed copies: independent of dtype, only `code` differs.
    auto typed_copy = [&](const char *code_type) {
        // Must be a copy, because the next line writes to it: through a second reference the new
        // code type would land in the module's `dtype` as well.
        nb::object copy = deepcopy(dtype);
        copy["code"] = T(code_type);
        return copy;
    };
    // Codes get 11 characters here instead of 9, while `underlying` keeps its U9 from the copied
    // table.
    m.attr("Option_hq_types") = typed_copy("U11");
    m.attr("keys_option_info") =
        field_list({"code", "name", "call_or_put", "contract_unit", "expire_date", "listed_date",
                    "exercise_price", "underlying"});
    m.attr("Option_info_types") = typed_copy("U11");
    m.attr("keys_K1") =
        field_list({"code", "date", "open", "high", "low", "close", "volume", "type"});
    m.attr("keys_K") = field_list({"code", "time", "date", "close", "open", "high", "low",
                                   "volume", "period", "mk", "type"});
    m.attr("keys_rehb") = field_list({"code", "date", "close"});
    m.attr("keys_div") =
        field_list({"code", "date", "dividend", "price", "transfer", "qty", "reg_date"});

    nb::dict map_keys;
    const std::pair<const char *, const char *> kinds[] = {
        {"hq", "keys_stock_hq"}, {"hhq", "keys_stock_hhq"}, {"order", "keys_stock_order"},
        {"tran", "keys_stock_tran"}, {"index", "keys_index"}, {"info", "keys_stock_info"},
        {"div", "keys_div"}, {"k_min", "keys_K1"}, {"k_day", "keys_K1"}, {"rehb", "keys_rehb"},
    };
    // The key is the DATA_TYPE member itself, not its name: "hq" becomes DATA_TYPE.hq and leads to
    // keys_stock_hq. k_min and k_day share the one keys_K1 list, so an in-place change to it shows
    // under both. A member absent from DATA_TYPE makes the import fail here.
    for (const auto &[member, list] : kinds)
        map_keys[DATA_TYPE.attr(member)] = m.attr(list);
    m.attr("__map_keys") = map_keys;

    // Borrowed on purpose of lifetime: the module holds the functions, so a counted reference in
    // their captures would close a cycle.
    nb::handle mod = m;
    m.def(
        "map_keys", [mod](nb::handle name) { return mod.attr("__map_keys")[name]; },
        qt::kit::any_arg(), "The field list of a DATA_TYPE member (the shared list).");

    m.attr("Future_hq_types") = typed_copy("U8");

    m.def(
        "reset_fieldlayouts",
        [mod](nb::handle df) {
            // Imported inside the call, so loading this module does not itself import pandas.
            nb::object is_string_dtype = import("pandas.api.types").attr("is_string_dtype");
            nb::object types = mod.attr("dtype");
            for (auto [field, type] : nb::cast<nb::dict>(types)) {
                // For a DataFrame this asks whether a column of that name exists. The result is 1,
                // 0 or -1 for an error, and -1 has to be handled before the plain test below,
                // which would take it for "present".
                int has = PySequence_Contains(df.ptr(), field.ptr());
                if (has < 0)
                    throw nb::python_error();
                if (!has)
                    continue;
                nb::object column = df[field];
                // A text column takes the 0 only as a column of objects.
                if (nb::cast<bool>(is_string_dtype(column)))
                    column = column.attr("astype")(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
                // Has to come before the conversion, since a missing value cannot be cast to an
                // integer type: a date column of 20240102.0 and NaN becomes 20240102.0 and 0, and
                // then converts to uint32.
                column = column.attr("fillna")(0);
                try {
                    column = column.attr("astype")(type);
                } catch (nb::python_error &e) {
                    // When the conversion fails, `column` still holds the filled values, and these
                    // are what gets stored below. A `time` column with the text "09:30:00" thus
                    // stays a column of objects, with 0 in its gaps.
                    if (!is_conversion_error(e))
                        throw;
                }
                // Writes into the caller's frame, column by column. If a later column raises
                // another kind of error, the columns before it are already changed.
                df[field] = column;
            }
            // The very frame that was passed in, with a new reference, not a copy.
            return nb::borrow(df);
        },
        qt::kit::any_arg(),
        "Fills missing values of every typed column with 0 and converts it to its type.");

    // One FieldTypes serves all calls of convert_type; the lambda's copy of the pointer keeps it
    // alive after this initializer returns.
    auto types = std::make_shared<qt::bind::FieldTypes>();
    m.def(
        "convert_type",
        [types](nb::handle nptype, nb::handle value) {
            return qt::bind::convert_field(types->kind(nptype), value);
        },
        nb::arg("nptype").none(), nb::arg("value").none(),
        "A value converted for a column of the given type.");
}
