/*
 * Defines Python classes that wrap a protocol reply, check its header and walk its items as tuples
 * of chosen fields. def_proto_decoder builds such a class from names alone: __init__ keeps the
 * reply in self.res, and the other methods read it from there, IsOk and GetErrorType through the
 * two small functions above. WalkWithRes hands lazy_walk one callback that finds the items and one
 * that turns an item into a tuple.
 */
#include "qtbind/reply_decoder.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/walk.hpp"

namespace qt::bind {

bool reply_is_ok(nb::handle res, nb::handle ignore) {
    // None or a reply lacking either attribute gives false instead of an error, so IsOk can be
    // asked before GetErrorType, which raises in those cases.
    if (res.is_none() || !nb::hasattr(res, "rspHeader"))
        return false;
    nb::object header = res.attr("rspHeader");
    if (!nb::hasattr(header, "ret_type"))
        return false;
    return !header.attr("ret_type").equal(ignore);
}

nb::object reply_error_type(nb::handle res) { return res.attr("rspHeader").attr("ret_type"); }

void def_proto_decoder(nb::handle module, const char *cls_name, const char *items,
                       std::initializer_list<const char *> fields, const char *doc) {
    // The names are copied into Python objects because the lambdas outlive the initializer list.
    nb::list names;
    for (const char *f : fields)
        names.append(nb::str(f));
    nb::tuple field_names = nb::tuple(names);
    nb::str items_name(items);

    qt::kit::ClassDef(module, cls_name)
        .attr("__doc__", nb::str(doc))
        .def("__init__", [](nb::handle self, nb::handle res) { self.attr("res") = res; },
             qt::kit::any_arg())
        .def("IsOk",
             [module](nb::handle self) {
                 // Looked up at each call, so RET_TYPE need not exist yet when the class is
                 // defined.
                 nb::object ignore = module.attr("RET_TYPE").attr("ERR_IGNORE").attr("value");
                 return reply_is_ok(self.attr("res"), ignore);
             },
             "True when the reply is usable: it has a header error type other than the keep-alive.")
        .def("GetErrorType", [](nb::handle self) { return reply_error_type(self.attr("res")); },
             "The reply's header error type.")
        .def("WalkWithRes",
             [items_name, field_names](nb::handle self) {
                 // An owned reference, so the decoder lives as long as an unfinished walk does.
                 nb::object me = nb::borrow(self);
                 return qt::kit::lazy_walk(
                     [me, items_name] { return nb::getattr(me.attr("res"), items_name); },
                     [field_names](nb::handle item) {
                         Py_ssize_t n = PyTuple_GET_SIZE(field_names.ptr());
                         nb::object out = nb::steal(PyTuple_New(n));
                         if (!out.is_valid())
                             throw nb::python_error();
                         for (Py_ssize_t i = 0; i < n; ++i) {
                             PyObject *v = PyObject_GetAttr(item.ptr(),
                                                            PyTuple_GET_ITEM(field_names.ptr(), i));
                             if (!v)
                                 throw nb::python_error();
                             // The tuple takes over v's reference. If a later field is missing,
                             // out frees the partly filled tuple. With fields "code" and "price"
                             // an item becomes (item.code, item.price).
                             PyTuple_SET_ITEM(out.ptr(), i, v);
                         }
                         return out;
                     });
             },
             "The reply's items one by one, each as a tuple of its fields.")
        .finish();
}

}  // namespace qt::bind
