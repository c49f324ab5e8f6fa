// Update log (UDB), popularity (PDB), entries (MDB) and chapters (CDB).
#include "store.hpp"

#include <ctime>

namespace catalog {

namespace {

// Defines the Python classes for the update log, popularity counts, entries and chapters, all
// derived from the base class passed to add_tables. Each constructor opens its database and
// creates its table when missing. Methods put the checked table name into the statement, bind the
// values, run it through execute or query, and read results back with a fetch. Query and fetch
// share state on the object, so a result has to be read before the same object runs its next
// query.
auto arg(const char *name) { return nb::arg(name).none(); }

// Does nothing when the table exists, so constructors and CreateTable can both call it; an
// existing table keeps its columns even if the text here changes. The UPDT and POP texts name
// their table outright, while the entry and chapter texts take the object's table name at %s.
void create_table(nb::handle self, const char *create) {
    if (!table_exist(self, self.attr("table_name")))
        execute(self, fill(create, table_of(self)));
}

// Binds one value and returns the first column of the first row. The statement need not count:
// PDB's GetCount reads a stored number through it.
nb::object count_of(nb::handle self, const char *sql, nb::handle value) {
    query(self, fill(sql, table_of(self)), nb::make_tuple(value));
    return fetch_one_col(self);
}

// Compares with Python equality, so 0.0 and False pass as zero, while None does not.
bool is_zero(nb::handle value) { return value.equal(nb::int_(0)); }

// --- update log ----------------------------------------------------------

const char *kUpdtCreate =
    "CREATE TABLE [UPDT] (\t\t\t\"GID\" INTEGER NOT NULL ,\t\t\t\"site\" TEXT NOT NULL ,\t\t\t"
    "\"MID\" INTEGER NOT NULL ,\t\t\t\"CID\" INTEGER NOT NULL ,\t\t\t\"dt\" DATETIME NOT NULL\t\t\t)";

// One UPDT table logs the updates of all sites; the site is a column filled from the object's
// site_name, not part of the table name.
void add_udb(nb::module_ &m, nb::handle base) {
    qt::kit::ClassDef(m, "UDB", nb::make_tuple(base))
        .def("__init__",
             [](nb::handle self, nb::handle site_name, nb::handle test) {
                 // A false test flag gives ../Update.db, a true one ../Update_TST.db.
                 open(self, nb::str(fill("../Update%s.db", test_suffix(test)).c_str()), nb::str("UPDT"),
                      site_name);
                 create_table(self, kUpdtCreate);
             },
             arg("site_name"), arg("test") = false)
        .def("CreateTable", [](nb::handle self) { create_table(self, kUpdtCreate); })
        .def("AddUpdate",
             [](nb::handle self, nb::handle gid, nb::handle mid, nb::handle cid) {
                 // Whole seconds since the epoch, stored as an integer although the column is
                 // declared DATETIME; GetLastUpdate sorts on this number.
                 long long date = static_cast<long long>(std::time(nullptr));
                 execute(self, "INSERT INTO [UPDT] (\"GID\",\"site\",\"MID\",\"CID\",\"dt\") VALUES (?,?,?,?,?)",
                         nb::make_tuple(gid, self.attr("site_name"), mid, cid, date));
             },
             arg("GID"), arg("mid"), arg("cid"), "Appends one update of a book, stamped with the current second.")
        .def("GetLastUpdate",
             [](nb::handle self, nb::handle gid) {
                 // Looks across all sites, whichever site the object was opened for. The table has
                 // no key, so a book may have many rows; of two stamped in the same second, either
                 // may be returned.
                 query(self, "SELECT [site], [CID], [dt] FROM UPDT WHERE GID = ? ORDER BY [dt] DESC LIMIT 1",
                       nb::make_tuple(gid));
                 return fetch_one(self);
             },
             arg("GID"), "The newest update of a book (site, CID, dt), or None.")
        .finish();
}

// --- popularity ------------------------------------------------------------

const char *kPopCreate = "CREATE TABLE [POP] (\t\t\t\"GID\" INTEGER PRIMARY KEY NOT NULL UNIQUE,\t\t\t"
                         "\"cnt\" INTEGER NOT NULL \t\t\t)";

// COUNT yields a row even when nothing matches, so the result is a number and never None. A None
// gid equals no row in SQL and is reported as absent.
bool not_have_gid(nb::handle self, nb::handle gid) {
    return is_zero(count_of(self, "SELECT COUNT(0) FROM [%s] WHERE [GID] == ?", gid));
}

// AddCount relies on GID being the primary key: the insert fails over to the update only on that
// conflict, where `excluded` is the row that could not go in. A stored 5 with cnt 3 becomes 8, and
// a new gid starts at 3.
void add_pdb(nb::module_ &m, nb::handle base) {
    qt::kit::ClassDef(m, "PDB", nb::make_tuple(base))
        .def("__init__",
             [](nb::handle self) {
                 // There is no test variant here: the path is fixed and the site name stays empty.
                 open(self, nb::str("../Pop.db"), nb::str("POP"), nb::str(""));
                 create_table(self, kPopCreate);
             })
        .def("CreateTable", [](nb::handle self) { create_table(self, kPopCreate); })
        .def("NotHaveGID", &not_have_gid, arg("gid"))
        .def("AddCount",
             [](nb::handle self, nb::handle gid, nb::handle cnt) {
                 // one statement: two writers never both insert, nor lose an addition
                 execute(self,
                         "INSERT INTO POP (\"GID\",\"cnt\") VALUES (?, ?) "
                         "ON CONFLICT (\"GID\") DO UPDATE SET \"cnt\" = \"cnt\" + excluded.\"cnt\"",
                         nb::make_tuple(gid, cnt));
             },
             arg("gid"), arg("cnt") = 1, "Starts a book's count at cnt, or adds cnt to it.")
        .def("GetCount",
             [](nb::handle self, nb::handle gid) -> nb::object {
                 // Without this check an unknown book would give None from the fetch instead of 0.
                 if (not_have_gid(self, gid))
                     return nb::int_(0);
                 return count_of(self, "SELECT cnt FROM [%s] WHERE [GID] == ?", gid);
             },
             arg("gid"))
        .def("Erase",
             [](nb::handle self, nb::handle gid) {
                 // An unknown gid is left alone without running a write statement.
                 if (!not_have_gid(self, gid))
                     execute(self, "delete from POP where GID == ?", nb::make_tuple(gid));
             },
             arg("gid"))
        .finish();
}

// --- entries ---------------------------------------------------------------

const char *kEntrCreate =
    "CREATE TABLE [%s] (\"ID\" INTEGER PRIMARY KEY NOT NULL UNIQUE, \t\t\"name\" TEXT, \"info_url\" TEXT, "
    "\"author\" TEXT, \"type\" TEXT, \"genre\" TEXT \t\t, \"detail\" TEXT, \"status\" TEXT)";

// Keys of an entry mapping and the row positions they come from.
constexpr std::pair<const char *, int> kEntryKeys[] = {{"ID", 0},    {"name", 1},  {"info_url", 2},
                                                       {"author", 3}, {"type", 4},  {"genre", 5},
                                                       {"status", 7}, {"detail", 6}};

// Reads by position, so it depends on the column order in kEntrCreate: detail is column 6 and
// status column 7, though the mapping lists status first. Reordering or inserting columns there
// needs the same change in kEntryKeys. A shorter row raises IndexError.
nb::dict manga_db2dic(nb::handle row) {
    nb::dict out;
    for (const auto &[key, pos] : kEntryKeys)
        out[key] = row[pos];
    return out;
}

// Plain dicts are settled without an import; other types are tested against the abstract Mapping
// class. The instance check can itself fail, shown by a negative result, and that Python error is
// passed on.
bool is_mapping(nb::handle value) {
    if (PyDict_Check(value.ptr()))
        return true;
    nb::object mapping = qt::kit::import("collections.abc").attr("Mapping");
    int r = PyObject_IsInstance(value.ptr(), mapping.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// Returns the site's own entry ID, not a global id, despite the name. Titles are not unique in the
// table definition, so with duplicates one of them is returned. A None title matches nothing,
// since SQL equality with NULL is never true, and gives 0.
nb::object entry_gid(nb::handle self, nb::handle name) {
    nb::object title = nb::borrow(name);
    if (is_mapping(name))
        title = name["name"];
    query(self, fill("SELECT [ID] FROM [%s] where [name] == ?", table_of(self)), nb::make_tuple(title));
    nb::object id = fetch_one_col(self);
    return id.is_none() ? nb::int_(0) : id;
}

// Runs one query and builds a new dict from the row; an unknown ID returns None.
nb::object entry_get(nb::handle self, nb::handle mid) {
    query(self, fill("SELECT * FROM [%s] WHERE ID == ?", table_of(self)), nb::make_tuple(mid));
    nb::object row = fetch_one(self);
    if (row.is_none())
        return row;
    nb::dict entry = manga_db2dic(row);
    // Keeps the caller's own value: SQLite matches the text "42" against the integer ID 42, and
    // the entry then carries "42".
    entry["ID"] = mid;
    // The site is not a column of the table; it is known only from the object.
    entry["site"] = self.attr("site_name");
    return entry;
}

// Binds value first and id second, so each statement passed in must have its placeholders in that
// order. An ID that does not exist changes no row and raises nothing.
void update_field(nb::handle self, const char *sql, nb::handle value, nb::handle id) {
    execute(self, fill(sql, table_of(self)), nb::make_tuple(value, id));
}

// All sites share one database file, with a table for each. Finishing the class also stores it in
// g.mdb, which the lookup by global id and module start-up call to construct objects.
void add_mdb(nb::module_ &m, nb::handle base) {
    nb::object cls =
        qt::kit::ClassDef(m, "MDB", nb::make_tuple(base))
            .def("__init__",
                 [](nb::handle self, nb::handle site_name, nb::handle test) {
                     // Checked before use because the site becomes part of the table name: BG
                     // gives ENTR_BG.
                     std::string site = plain_name(site_name, "site name");
                     open(self, nb::str(fill("../VelmoInfo%s.db", test_suffix(test)).c_str()),
                          nb::str(("ENTR_" + site).c_str()), site_name);
                     create_table(self, kEntrCreate);
                 },
                 arg("site_name"), arg("test") = false)
            .def("CreateTable", [](nb::handle self) { create_table(self, kEntrCreate); })
            .def("GetGID", &entry_gid, arg("name"), "The ID of the entry with this title (or an entry's name), or 0.")
            .def("Save",
                 [](nb::handle self, nb::handle entry) -> nb::object {
                     nb::object name = entry["name"];
                     // Existence is judged by title alone, so a second book with the same title is
                     // not saved, even if its author or info_url differs.
                     if (!is_zero(entry_gid(self, name)))
                         return nb::none();
                     // The order must match the column list of the insert below. All keys are read
                     // before the statement runs, so a missing one raises without writing
                     // anything.
                     nb::tuple values = nb::make_tuple(name, entry["info_url"], entry["author"], entry["type"],
                                                       entry["genre"], entry["detail"], entry["status"]);
                     execute(self,
                             fill("INSERT INTO [%s]([name],[info_url],[author],[type],[genre],[detail],[status]) "
                                  "\t\t\tVALUES (?, ?, ?, ?, ?, ?, ?)",
                                  table_of(self)),
                             values);
                     // The insert leaves out ID, so SQLite assigns it; it has to be read back
                     // before anything else is inserted.
                     return last_id(self);
                 },
                 arg("m"), "Inserts an entry of a new title; its ID, or None when the title exists.")
            .def("UpdateStatus",
                 [](nb::handle self, nb::handle mid, nb::handle st) {
                     // Python callers pass the ID first, while the statement takes the status
                     // first, hence the swap.
                     update_field(self, "UPDATE [%s] SET [status] = ? WHERE [ID] = ?", st, mid);
                 },
                 arg("mid"), arg("st"))
            .def("Get", &entry_get, arg("mid"), "The entry mapping of an ID (with `site`), or None.")
            .def("Seal",
                 [](nb::handle self, nb::handle id) {
                     // Overwrites the same column that UpdateStatus sets, so the earlier status is
                     // lost.
                     execute(self, fill("UPDATE [%s] SET [status] = 'X' WHERE [ID] = ?", table_of(self)),
                             nb::make_tuple(id));
                 },
                 arg("ID"))
            .def("UpdateDesc",
                 [](nb::handle self, nb::handle id, nb::handle desc) {
                     update_field(self, "UPDATE [%s] SET [detail] = ? WHERE [ID] = ?", desc, id);
                 },
                 arg("ID"), arg("desc"))
            .def("Count",
                 [](nb::handle self) {
                     query(self, fill("SELECT COUNT(0) FROM [%s]", table_of(self)));
                     // Indexed without a None check because COUNT returns one row even for an
                     // empty table.
                     return nb::object(fetch_one(self)[0]);
                 })
            .finish();
    // Ownership moves to the handle, so the class outlives this function.
    g.mdb = cls.release();
}

// --- chapters --------------------------------------------------------------

const char *kChptCreate =
    "CREATE TABLE [%s] (\"ID\" INTEGER PRIMARY KEY NOT NULL UNIQUE, \t\t\t\"name\" TEXT, \"url\" TEXT, "
    "\"fetched\" INTEGER DEFAULT (0), \t\t\t\"tstamp\" INTEGER DEFAULT (0))";

// ID is the primary key, so the count is 0 or 1.
bool chapter_has(nb::handle self, nb::handle cid) {
    return count_of(self, "SELECT COUNT(0) FROM [%s] WHERE [ID] == ?", cid) >= nb::int_(1);
}

// Unlike the entries, chapters live in a database per book, found from the gid, with one table per
// site inside it.
void add_cdb(nb::module_ &m, nb::handle base) {
    qt::kit::ClassDef(m, "CDB", nb::make_tuple(base))
        .def("__init__",
             [](nb::handle self, nb::handle gid, nb::handle site_name, nb::handle test) {
                 std::string site = plain_name(site_name, "site name");
                 // path_tools is looked up on the module at each construction, so start-up must
                 // have set it. The file name is m.db, or m_TST.db for a test object.
                 nb::object path = g.module.attr("path_tools")
                                       .attr("get_book_dir")(gid, nb::arg("file") = fill("m%s.db", test_suffix(test)));
                 open(self, path, nb::str(("CHPT_" + site).c_str()), site_name);
                 create_table(self, kChptCreate);
             },
             arg("gid"), arg("site_name"), arg("test") = false)
        .def("CreateTable", [](nb::handle self) { create_table(self, kChptCreate); })
        .def("Has", &chapter_has, arg("cid"))
        .def("Save",
             [](nb::handle self, nb::handle cid, nb::handle cname, nb::handle curl, nb::handle ctime) {
                 // A chapter already stored keeps its name, url and tstamp; the new values are
                 // dropped silently.
                 if (chapter_has(self, cid))
                     return;
                 // `fetched` is left out and takes its default of 0, which keeps a new chapter out
                 // of GetAllChpatersFetched.
                 execute(self, fill("INSERT INTO [%s]([ID], [name], [url], [tstamp]) VALUES (?, ?, ?, ?)", table_of(self)),
                         nb::make_tuple(cid, cname, curl, ctime));
             },
             arg("cid"), arg("cname"), arg("curl"), arg("ctime"), "Inserts a chapter unless its ID is present.")
        .def("Get",
             [](nb::handle self, nb::handle cid) -> nb::object {
                 if (!chapter_has(self, cid))
                     return nb::none();
                 // Four columns without `fetched`, so positions differ from the five-column rows
                 // of GetAllChpatersFetched: tstamp is at 3 here and at 4 there.
                 query(self, fill("SELECT [ID],[name],[url],[tstamp] FROM [%s] WHERE [ID] = ?", table_of(self)),
                       nb::make_tuple(cid));
                 return fetch_one(self);
             },
             arg("cid"))
        .def("GetChaptersCount",
             [](nb::handle self) {
                 query(self, fill("SELECT COUNT(0) FROM [%s]", table_of(self)));
                 return fetch_one_col(self);
             })
        .def("UpdateChapterFetched",
             [](nb::handle self, nb::handle cid, nb::handle num) {
                 // Clears the url in the same statement, so a later Get shows None there. A num of
                 // 0 still clears it, but the chapter then does not count as fetched.
                 execute(self, fill("UPDATE [%s] SET [fetched] = ?, [url]= NULL WHERE ID = ?", table_of(self)),
                         nb::make_tuple(num, cid));
             },
             arg("cid"), arg("num"))
        .def("GetAllChpatersFetched",
             [](nb::handle self) {
                 query(self, fill("SELECT [ID], [name], [url], [fetched], [tstamp]  FROM [%s] WHERE [fetched] > 0",
                                  table_of(self)));
                 // Takes every remaining row of the query just run, so it must follow that query
                 // directly; no match gives an empty list.
                 return nb::list(self.attr("db").attr("fetchall")());
             })
        .finish();
}

}  // namespace

// Kept apart from add_tables because start-up registers this function before it builds the DB
// class.
void add_manga_db2dic(nb::module_ &m) {
    m.def("manga_db2dic", &manga_db2dic, arg("manga_db"), "An entry row (SELECT *) as an entry mapping.");
}

// No table is opened here; that happens when a class is constructed. g.mdb is usable once this
// returns.
void add_tables(nb::module_ &m, nb::handle base) {
    add_udb(m, base);
    add_pdb(m, base);
    add_cdb(m, base);
    add_mdb(m, base);
}

}  // namespace catalog
