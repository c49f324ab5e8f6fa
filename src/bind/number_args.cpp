#include "qtbind/number_args.hpp"

namespace qt::bind {

void raise_pricing(const qt::pricing::PricingError &e) {
    using qt::pricing::Fault;
    PyObject *type = PyExc_ValueError;
    switch (e.fault) {
    case Fault::zero_division:
        type = PyExc_ZeroDivisionError;
        break;
    case Fault::range:
    case Fault::inf_to_int:
        type = PyExc_OverflowError;
        break;
    case Fault::domain:
    case Fault::nan_to_int:
        type = PyExc_ValueError;
        break;
    }
    PyErr_SetString(type, e.what());
    throw nb::python_error();
}

}  // namespace qt::bind
