// The manga catalogue over Python's sqlite3: table objects share one
// connection per database path text (the class map `DB.conn`), each with a
// cursor of its own. Names taken from sites or callers go into statement text
// only after the plain-identifier check; values are always bound.
#pragma once

#include "qtbind/kit.hpp"

#include <string>
#include <string_view>

namespace catalog {

namespace nb = nanobind;

// Process-lifetime handles set at module load.
struct Handles {
    nb::handle module;   // catalog_store
    nb::handle sqlite3;  // the sqlite3 module
    nb::handle db;       // class DB (holds the connection map `conn`)
    nb::handle gdb;      // class GDB
    nb::handle mdb;      // class MDB
};
extern Handles g;

// `fmt` with its first "%s" replaced by `value`.
std::string fill(std::string_view fmt, std::string_view value);

// The text of `value` (str() of it) when it holds only letters, digits and
// underscores; ValueError naming `what` otherwise.
std::string plain_name(nb::handle value, const char *what);
// The object's table name, checked as above.
std::string table_of(nb::handle self);

// Base operations, run natively by the table classes.
nb::object get_conn(nb::handle self);
void open(nb::handle self, nb::handle db_name, nb::handle table_name, nb::handle site_name);
void execute(nb::handle self, const std::string &sql, nb::tuple values = nb::tuple());
void query(nb::handle self, const std::string &sql, nb::tuple values = nb::tuple());
void commit(nb::handle self);
nb::object fetch_one(nb::handle self);
nb::object fetch_one_col(nb::handle self);
bool table_exist(nb::handle self, nb::handle name);
nb::object last_id(nb::handle self);

// "_TST" for a true test flag, else the empty text.
const char *test_suffix(nb::handle test);

// Class builders, in the module's order.
nb::object add_db(nb::module_ &m);
void add_manga_db2dic(nb::module_ &m);
void add_tables(nb::module_ &m, nb::handle base);
void add_global_ids(nb::module_ &m, nb::handle base);
void add_walks(nb::module_ &m);
void add_gdb_entry_step(nb::module_ &m);

}  // namespace catalog
