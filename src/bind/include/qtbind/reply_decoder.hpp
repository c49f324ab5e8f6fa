// Common ground of the decoders of the trading service's protobuf replies
// (`BlotterDecoder`, `FillDecoder`): usability, error type and the lazy walk
// of a repeated item field as tuples of item fields.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace qt::bind {

namespace nb = nanobind;

// False for no reply, a reply type without `rspHeader.ret_type`, or an error
// type equal to `ignore` (the keep-alive value); true otherwise.
bool reply_is_ok(nb::handle res, nb::handle ignore);

// `res.rspHeader.ret_type`, unchanged.
nb::object reply_error_type(nb::handle res);

// Adds `OrdersParserProto`-style members to `cls`: a constructor keeping `res`,
// IsOk, GetErrorType, and WalkWithRes yielding for each element of the
// repeated field `items` the tuple of its `fields`, in that order. `module`
// holds RET_TYPE, read per call.
void def_proto_decoder(nb::handle module, const char *cls_name, const char *items,
                       std::initializer_list<const char *> fields, const char *doc);

}  // namespace qt::bind
