// Module start-up and the catalogue walks.
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"
#include "store.hpp"

#include <cstdint>

namespace catalog {

using qt::bind::integer_arg;

namespace {

// Walks the catalogue's tables and, at import, builds the module that holds them. iterate_db pages
// through a table and hands each row to a callback; the walk over entries and the walk over global
// ids both end there, the latter by passing the registered step function as callback and the
// caller's function as its user data. Handles in `g` and attributes of the module tie the parts
// together, so start-up has to fill them before a walk runs.
auto arg(const char *name) { return nb::arg(name).none(); }

nb::object get_mng_by_gid(nb::handle gid, nb::handle test) {
    nb::dict empty;
    nb::object gdb = g.gdb(nb::str(""), test);
    nb::object sites = gdb.attr("site_names_list")();
    if (!qt::kit::truthy(sites))
        return empty;
    Py_ssize_t n = nb::len(sites);
    // Counting starts at 1, so the first listed name is never queried, and a list of one name
    // yields {}.
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object site = sites[nb::int_(i)];
        // GetMID receives only the gid; the site to look in is set on the object beforehand, once
        // per round.
        gdb.attr("site_name") = site;
        nb::object mid = gdb.attr("GetMID")(gid);
        if (mid.is_none() || mid.equal(nb::int_(0)))
            continue;
        // Constructing the MDB also creates the site's entry table when it is missing, so this
        // lookup can write to the database.
        nb::object entry = g.mdb(site, test).attr("Get")(mid);
        if (entry.is_none())
            continue;  // the entry table lacks it: try the next site
        entry["GID"] = gid;
        return entry;
    }
    return empty;
}

void iterate_db(nb::handle call_back, nb::handle adb, nb::handle condition, nb::handle user_data,
                nb::handle rows_once_arg, nb::handle limit_arg) {
    std::int64_t rows_once = integer_arg(rows_once_arg, "rows_once");
    std::int64_t limit = integer_arg(limit_arg, "limit");
    if (rows_once < 1)
        throw nb::value_error("rows_once must be 1 or more");
    if (limit < 0)
        throw nb::value_error("limit must be 0 (no limit) or more");
    std::string table = plain_name(adb.attr("table_name"), "table name");
    // The condition is pasted into both statements, so it may hold WHERE and ORDER BY; None counts
    // as no condition.
    nb::str cond = condition.is_none() ? nb::str("") : nb::str(condition);
    nb::str count_sql = nb::str("SELECT COUNT(0) FROM [{}] {}").format(table.c_str(), cond);
    nb::str page_sql = nb::str("SELECT * FROM [{}] {} LIMIT ? OFFSET ?").format(table.c_str(), cond);

    adb.attr("Query")(count_sql);
    std::int64_t cnt = integer_arg(adb.attr("FetchOne_1_Col")(), "row count");
    // A limit turns the walk into a single page and overrides rows_once: with 10000 rows and limit
    // 2500, both cnt and rows_once become 2500.
    if (limit != 0) {
        if (limit < cnt)
            cnt = limit;
        rows_once = cnt;
    }
    // 40 rows with the default 6000 give a page of 40. With no rows both numbers are 0, and
    // range_step gets a zero step.
    if (cnt < rows_once)
        rows_once = cnt;

    bool with_data = qt::kit::truthy(user_data);
    nb::object offsets = g.module.attr("func").attr("range_step")(0, cnt, rows_once);
    for (nb::handle offset : offsets) {
        adb.attr("Query")(page_sql, rows_once, offset);
        nb::object fetch = adb.attr("FetchOne");
        for (nb::object row = fetch(); !row.is_none(); row = fetch()) {
            nb::object go_on = with_data ? call_back(row, user_data) : call_back(row);
            // A false answer, None included, ends the whole walk, not just the page, and leaves
            // before Refresh.
            if (!qt::kit::truthy(go_on))
                return;
        }
    }
    adb.attr("Refresh")();
}

// Answers true to go on with the next row; iterate_db receives that as the callback's result.
bool loop_over_each_gdb_entry(nb::handle id_row, nb::handle func) {
    nb::object mdb = g.module.attr("mdb");
    nb::object gid = id_row[0];
    std::string col = "ID_" + plain_name(mdb.attr("site_name"), "site name");
    // Fetched through the C API so that a missing column can be told from other failures:
    // sqlite3.Row raises IndexError for an unknown name, a mapping KeyError. For site BG the
    // column is ID_BG.
    PyObject *mid_ptr = PyObject_GetItem(id_row.ptr(), nb::str(col.c_str()).ptr());
    if (!mid_ptr) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError) && !PyErr_ExceptionMatches(PyExc_KeyError))
            throw nb::python_error();
        PyErr_Clear();
        return true;  // no column of the site: next book
    }
    nb::object mid = nb::steal(mid_ptr);
    if (mid.is_none())
        return true;  // no entry on the site
    nb::object entry = mdb.attr("Get")(mid);
    if (entry.is_none())
        return true;  // the entry table lacks it
    nb::object line = nb::steal(PyUnicode_Format(nb::str("get manga id %d").ptr(), nb::make_tuple(mid).ptr()));
    if (!line.is_valid())
        throw nb::python_error();
    qt::kit::print(line);
    entry["GID"] = gid;
    nb::object ret = func(entry);
    // Just the text "NEXT_GID" continues the walk; True or None from the function stops it.
    return ret.equal(nb::str("NEXT_GID"));
}

}  // namespace

void add_walks(nb::module_ &m) {
    m.def("get_mng_by_gid", &get_mng_by_gid, arg("gid"), arg("test") = false,
          "The entry of a global id from the first site that has one, with `GID`; {} when none has.");
    m.def("iterate_DB", &iterate_db, arg("call_back"), arg("adb"), arg("condition") = "",
          arg("user_data") = nb::none(), arg("rows_once") = 6000, arg("limit") = 0,
          "Hands each row of a table (after `condition`, trusted SQL) to call_back, page by page, "
          "until it answers false.");
    m.def(
        "iterate_MDB_entries",
        [](nb::handle call_back, nb::handle site, nb::handle rows) {
            iterate_db(call_back, site.attr("get_MDB")(), nb::str(""), nb::none(), rows, nb::int_(0));
        },
        arg("call_back"), arg("site"), arg("rows") = 6000, "Walks the entry table of a site object.");
    m.def(
        "iterate_Mangas",
        [](nb::handle func) {
            nb::object idb = g.module.attr("GDB_T")();
            // The step takes both a row and a function, and iterate_db passes user data only when
            // it is true, so func must not be a false value.
            iterate_db(g.module.attr("__loop_over_each_gdb_entry"), idb, nb::str("WHERE GID > 0"), func,
                       nb::int_(6000), nb::int_(0));
        },
        arg("func_each_site_mng"),
        "Hands the entry of every global id to the function while it answers \"NEXT_GID\".");
}

void add_gdb_entry_step(nb::module_ &m) {
    m.def("__loop_over_each_gdb_entry", &loop_over_each_gdb_entry, arg("id_row"), arg("func"),
          "Walk step of iterate_Mangas: one ID_MATCH row to the per-book function.");
}

}  // namespace catalog

QT_MODULE(catalog_store, m) {
    namespace nb = nanobind;
    using qt::kit::import;
    m.doc() = "SQLite catalogue of the manga tool: entries, chapters, global ids, update log, popularity.";

    // Set before the builders run, since native code reaches the module's attributes through this
    // handle.
    catalog::g.module = m;
    nb::object sqlite3 = import("sqlite3");
    // release() gives up ownership without dropping the reference, which keeps the plain handle in
    // `g` valid for the life of the process.
    catalog::g.sqlite3 = nb::object(sqlite3).release();
    m.attr("sqlite3") = sqlite3;
    m.attr("path_tools") = import("common.path_tools");
    m.attr("func") = import("common.func");
    m.attr("log") = import("common.log");
    qt::kit::star_import(m, import("common.manga"));
    m.attr("sites_mgr") = import("common.sites_mgr");

    catalog::add_manga_db2dic(m);
    // DB comes first because the table classes take it as their base.
    nb::object db = catalog::add_db(m);
    catalog::g.db = db.release();
    catalog::add_tables(m, catalog::g.db);
    catalog::add_global_ids(m, catalog::g.db);
    catalog::add_walks(m);
    // Needs g.mdb, which add_tables sets. Importing the module therefore opens ../VelmoInfo.db and
    // creates ENTR_BG if absent.
    m.attr("mdb") = catalog::g.mdb(nb::str("BG"));
    catalog::add_gdb_entry_step(m);
}
