// Plain value records of statement figures: public fields with defaults (0, or
// "" for text fields) and a `Set<Field>` / `Get<Field>` pair per field, in
// field order, that store and return values unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace qt::kit {

struct StatementField {
    const char *name;  // a string literal
    bool text;
};

// Builds the record class `name` in `scope` and returns it.
nanobind::object statement_record(nanobind::handle scope, const char *name,
                                  const std::vector<StatementField> &fields);

// The main program of a record module: one record is built and, for every
// field in order, an empty line and the field with its setter and getter are
// printed.
void print_statement_fields(nanobind::handle cls, const std::vector<StatementField> &fields);

}  // namespace qt::kit
