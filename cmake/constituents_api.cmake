# The index-constituents service, src/common/constituents.proto:
# - its serialized file descriptor, embedded in the message module
#   `common.constituents_pb2` (built from src/common/constituents_pb2.cpp);
# - the gRPC stub module `common.constituents_pb2_grpc`, generated with
#   grpcio-tools into app/common/ (ignored by git). It imports the messages as
#   `from common import constituents_pb2`, the one import path they have.
set(QT_CONSTITUENTS_PROTO "${CMAKE_SOURCE_DIR}/src/common/constituents.proto")
set(QT_CONSTITUENTS_GEN "${CMAKE_BINARY_DIR}/generated/constituents")
set(QT_CONSTITUENTS_SET "${QT_CONSTITUENTS_GEN}/constituents.desc")
set(QT_CONSTITUENTS_INC "${QT_CONSTITUENTS_GEN}/constituents_descriptor.inc")
set(QT_CONSTITUENTS_STUB "${QT_APP_DIR}/common/constituents_pb2_grpc.py")

add_custom_command(
  OUTPUT "${QT_CONSTITUENTS_INC}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${QT_CONSTITUENTS_GEN}"
  COMMAND "${Python_EXECUTABLE}" -m grpc_tools.protoc
          "-I${CMAKE_SOURCE_DIR}/src/common" "--descriptor_set_out=${QT_CONSTITUENTS_SET}"
          "${QT_CONSTITUENTS_PROTO}"
  COMMAND "${CMAKE_COMMAND}" "-DINPUT=${QT_CONSTITUENTS_SET}" "-DOUTPUT=${QT_CONSTITUENTS_INC}"
          -DNAME=kDescriptorSet -P "${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake"
  DEPENDS "${QT_CONSTITUENTS_PROTO}" "${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake"
  COMMENT "Embedding the index-constituents descriptor"
  VERBATIM)
target_sources(constituents_pb2 PRIVATE "${QT_CONSTITUENTS_INC}")
target_include_directories(constituents_pb2 PRIVATE "${QT_CONSTITUENTS_GEN}")

add_custom_command(
  OUTPUT "${QT_CONSTITUENTS_STUB}"
  COMMAND "${Python_EXECUTABLE}" -m grpc_tools.protoc
          "-I${CMAKE_SOURCE_DIR}/src" "--grpc_python_out=${QT_APP_DIR}" "${QT_CONSTITUENTS_PROTO}"
  DEPENDS "${QT_CONSTITUENTS_PROTO}"
  COMMENT "Generating the index-constituents stub (common.constituents_pb2_grpc)"
  VERBATIM)
add_custom_target(constituents_stub ALL DEPENDS "${QT_CONSTITUENTS_STUB}")
