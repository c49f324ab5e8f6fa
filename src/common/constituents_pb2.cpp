// Message module of the index-constituents service (constituents.proto): the
// file descriptor is added to the protocol-buffer runtime's default pool from
// its embedded serialized form, and the enumeration, message classes and
// descriptors are built from it, as generated message modules do.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include "constituents_descriptor.inc"

#include <cstddef>
#include <stdexcept>

namespace nb = nanobind;

namespace {

// The build embeds a FileDescriptorSet holding this one file: field 1
// (tag 0x0a), a varint length, then the FileDescriptorProto.
nb::bytes file_descriptor() {
    const std::size_t size = sizeof(kDescriptorSet);
    std::size_t pos = 1, length = 0;
    unsigned shift = 0;
    if (size < 2 || kDescriptorSet[0] != 0x0a)
        throw std::runtime_error("constituents_pb2: malformed embedded descriptor");
    while (pos < size && shift < 35) {
        unsigned char b = kDescriptorSet[pos++];
        length |= static_cast<std::size_t>(b & 0x7f) << shift;
        shift += 7;
        if (!(b & 0x80))
            break;
    }
    if (pos + length != size)
        throw std::runtime_error("constituents_pb2: malformed embedded descriptor");
    return nb::bytes(reinterpret_cast<const char *>(kDescriptorSet) + pos, length);
}

}  // namespace

QT_MODULE(constituents_pb2, m) {
    using qt::kit::import;
    m.doc() = "Generated protocol buffer code.";
    // One name for the runtime, whichever name imported the library first.
    const char *canonical = "common.constituents_pb2";
    nb::object pool = import("google.protobuf.descriptor_pool").attr("Default")();
    nb::object builder = import("google.protobuf.internal.builder");
    nb::object descriptor = pool.attr("AddSerializedFile")(file_descriptor());
    m.attr("DESCRIPTOR") = descriptor;
    nb::dict globals = nb::borrow<nb::dict>(m.attr("__dict__"));
    builder.attr("BuildMessageAndEnumDescriptors")(descriptor, globals);
    builder.attr("BuildTopDescriptorsAndMessages")(descriptor, canonical, globals);
}
