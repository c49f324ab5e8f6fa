/*
 * Builds a Python record class from a list of fields: a new instance holds "" or 0 in each field,
 * and every field gets a setter and a getter. The printed listing takes its method names from the
 * same helper as the class.
 */
#include "qtbind/statement_record.hpp"

#include "qtbind/kit.hpp"

#include <string>

namespace nb = nanobind;

namespace qt::kit {

namespace {

// Only an ASCII lower-case first letter is raised: "Set" with "price" gives "SetPrice", with "_id"
// "Set_id".
std::string accessor(const char *prefix, const char *field) {
    std::string name = field;
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return prefix + name;
}

}  // namespace

nb::object statement_record(nb::handle scope, const char *name, const std::vector<StatementField> &fields) {
    ClassDef cls(scope, name);
    cls.def("__init__", [fields](nb::handle self) {
        for (const StatementField &f : fields)
            self.attr(f.name) = f.text ? nb::object(nb::str("")) : nb::object(nb::int_(0));
    });
    for (const StatementField &f : fields) {
        // The lambdas below keep this bare pointer, so the characters must outlive the class.
        const char *field = f.name;
        std::string set = accessor("Set", field), get = accessor("Get", field);
        cls.def(set.c_str(), [field](nb::handle self, nb::handle value) { self.attr(field) = value; },
                nb::arg(field).none());
        cls.def(get.c_str(), [field](nb::handle self) { return self.attr(field); });
    }
    return cls.finish();
}

void print_statement_fields(nb::handle cls, const std::vector<StatementField> &fields) {
    // A fresh instance supplies the default values shown in the listing.
    nb::object record = cls();
    for (const StatementField &f : fields) {
        print();
        std::string line = std::string(f.name) + "\t" + accessor("Set", f.name) + "(" + f.name + ")\t" +
                           accessor("Get", f.name) + "() -> " +
                           std::string(nb::repr(record.attr(f.name)).c_str());
        print(line);
    }
}

}  // namespace qt::kit
