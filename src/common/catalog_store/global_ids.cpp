// GDB: the global id table ID_MATCH, one column per site; GDB_T: a snapshot
// copy of it for walks.
#include "store.hpp"

namespace catalog {

namespace {

auto arg(const char *name) { return nb::arg(name).none(); }

// An INTEGER PRIMARY KEY is SQLite's row id, so an insert without a GID is given one, and the
// cursor's lastrowid is that GID.
const char *kIdCreate = "CREATE TABLE [ID_MATCH] (\"GID\" INTEGER PRIMARY KEY NOT NULL UNIQUE)";

// None and "" both mean that no site is chosen; GDB_T opens its tables that way.
bool has_site(nb::handle self) { return qt::kit::truthy(self.attr("site_name")); }

// The site's column name, checked each time a statement is built from it.
std::string column(nb::handle self) { return "ID_" + plain_name(self.attr("site_name"), "site name"); }

// Without the table the query has no row, the value is None and the answer is false. The brackets
// in the search keep site "A" from matching a column [ID_AB].
bool has_column(nb::handle self) {
    std::string col = column(self);
    query(self, "select [sql] from sqlite_master where [name] = 'ID_MATCH'");
    nb::object sql = fetch_one_col(self);
    if (!PyUnicode_Check(sql.ptr()))
        return false;
    // An added column stands in the stored text as "[ID_<site>] INTEGER".
    return qt::kit::contains(sql, nb::str(("[" + col + "] INTEGER").c_str()));
}

// Row 0 must already exist, since the UPDATE writes the site's name into it and would otherwise
// change nothing. The column is declared INTEGER, but SQLite stores text that is not a number
// unchanged.
void crate_column(nb::handle self) {
    if (!has_site(self))
        return;
    if (!has_column(self))
        execute(self, "ALTER TABLE [ID_MATCH] ADD COLUMN [" + column(self) + "] INTEGER");
    execute(self, "UPDATE [ID_MATCH] SET [" + column(self) + "]= ? WHERE GID == 0",
            nb::make_tuple(self.attr("site_name")));
}

// Runs on every open, so each step tolerates work already done. The order counts: the table, then
// the reserved row 0, then the column whose name goes into that row.
void create_table_if_not(nb::handle self) {
    if (!table_exist(self, nb::str("ID_MATCH")))
        execute(self, kIdCreate);
    execute(self, "INSERT OR IGNORE INTO [ID_MATCH]([GID]) VALUES(0)");
    crate_column(self);
}

void gdb_init(nb::handle self, nb::handle site_name, nb::handle test) {
    open(self, nb::str(fill("../GlobalID%s.db", test_suffix(test)).c_str()), nb::str("ID_MATCH"), site_name);
    create_table_if_not(self);
}

// None means no site is set, 0 that the entry is unknown. The count makes the query return one row
// even without a match, so row[0] can be read without a None test.
nb::object get_gid(nb::handle self, nb::handle mid) {
    if (!has_site(self))
        return nb::none();
    query(self, "SELECT count(0), [GID] FROM [ID_MATCH] WHERE [" + column(self) + "] == ?", nb::make_tuple(mid));
    nb::object row = fetch_one(self);
    if (nb::object(row[0]).equal(nb::int_(0)))
        return nb::int_(0);
    return row[1];
}

nb::object add_to_new(nb::handle self, nb::handle mid, nb::handle base_arg) {
    if (!has_site(self))
        return nb::none();
    // Refuses a base that is not an integer, such as 1.5 or "7", before anything is written.
    nb::object base = nb::steal(PyNumber_Index(base_arg.ptr()));
    if (!base.is_valid())
        throw nb::python_error();
    nb::object gid = get_gid(self, mid);
    if (gid > nb::int_(0))
        return gid;
    execute(self, "INSERT INTO [ID_MATCH]([" + column(self) + "]) VALUES(?)", nb::make_tuple(mid));
    // execute noted the id of the row just inserted, so this is the GID SQLite assigned.
    gid = last_id(self);
    // With base 1000 and a new id of 57, the row moves to 1057. SQLite's next id is the highest
    // plus one, so 1058 follows and is not lifted again. The target is free, because the new row
    // already had the highest id.
    if (!base.equal(nb::int_(0)) && gid < base) {
        nb::object new_gid = gid + base;
        execute(self, "UPDATE [ID_MATCH] SET GID = ? WHERE GID == ?", nb::make_tuple(new_gid, gid));
        return new_gid;
    }
    return gid;
}

// Row 0 is refused because writing there would overwrite the site's name. A gid without a row
// changes nothing and raises no error.
void add_to(nb::handle self, nb::handle mid, nb::handle gid) {
    if (gid.equal(nb::int_(0)))
        throw nb::value_error("the global id 0 is reserved for the site names");
    if (!has_site(self))
        return;
    execute(self, "UPDATE [ID_MATCH] SET [" + column(self) + "]= ? WHERE GID == ?", nb::make_tuple(mid, gid));
}

// 0 means there is no such row; None means the row exists but this site has no entry in it.
nb::object get_mid(nb::handle self, nb::handle gid) {
    query(self, "SELECT count(0), [" + column(self) + "] FROM [ID_MATCH] WHERE [GID] == ?", nb::make_tuple(gid));
    nb::object row = fetch_one(self);
    if (nb::object(row[0]).equal(nb::int_(0)))
        return nb::int_(0);
    return row[1];
}

// SELECT * returns columns in the order they were added, so position i in this list matches
// position i in any other row read that way.
nb::object site_names_list(nb::handle self) {
    query(self, "SELECT * FROM [ID_MATCH] WHERE [GID] == 0");
    nb::object row = fetch_one(self);
    if (row.is_none())
        return row;
    return nb::list(row);
}

}  // namespace

void add_global_ids(nb::module_ &m, nb::handle base) {
    nb::object gdb =
        qt::kit::ClassDef(m, "GDB", nb::make_tuple(base))
            .def("__init__", &gdb_init, arg("site_name"), arg("test") = false)
            .def("_CreateTableIfNot", &create_table_if_not)
            .def("_HasColumn", &has_column)
            .def("CrateColumn", &crate_column)
            .def("AddToNewGlobalID", &add_to_new, arg("mid"), arg("base") = 0,
                 "The entry's global id, a new one when it has none (lifted by base when below it).")
            .def("AddToGlobalID", &add_to, arg("mid"), arg("GID"), "Attaches the entry to an existing global id.")
            .def("GetGID", &get_gid, arg("mid"), "The global id of the site's entry, 0 when none.")
            .def("GetMID", &get_mid, arg("GID"), "The site's entry id in a global id's row.")
            .def("site_names_list", &site_names_list, "The reserved row: 0, then each site's name.")
            .finish();
    // The released reference keeps the class alive for good; GDB_T takes it as its base.
    g.gdb = gdb.release();

    // The empty site name makes gdb_init create the table if needed without adding a column.
    qt::kit::ClassDef(m, "GDB_T", nb::make_tuple(g.gdb))
        .def("__init__",
             [](nb::handle self, nb::handle test) {
                 gdb_init(self, nb::str(""), test);
                 // Must be taken before the second open, which changes db_name and with it the
                 // connection that get_conn finds. The backup then replaces whatever an earlier
                 // run left in the temporary file, and later reads on this object go to the copy.
                 nb::object live = get_conn(self);
                 open(self, nb::str("../GlobalID_TMP.db"), nb::str("ID_MATCH"), nb::str(""));
                 // The backup API copies a consistent image of the live
                 // database, also with its connection in use.
                 live.attr("backup")(get_conn(self));
             },
             arg("test") = false)
        .finish();
}

}  // namespace catalog
