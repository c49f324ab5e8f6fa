# The trading service's message and stub modules (package `api`), generated
# from src/api/tradeApi.proto with grpcio-tools into the runtime base
# directory (app/api/, ignored by git).
set(QT_TRADE_API_PROTO "${CMAKE_SOURCE_DIR}/src/api/tradeApi.proto")
set(QT_TRADE_API_DIR "${QT_APP_DIR}/api")
set(QT_TRADE_API_OUTPUTS
  "${QT_TRADE_API_DIR}/__init__.py"
  "${QT_TRADE_API_DIR}/tradeApi_pb2.py"
  "${QT_TRADE_API_DIR}/tradeApi_pb2_grpc.py")
add_custom_command(
  OUTPUT ${QT_TRADE_API_OUTPUTS}
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${QT_TRADE_API_DIR}"
  COMMAND "${Python_EXECUTABLE}" -m grpc_tools.protoc
          "-I${CMAKE_SOURCE_DIR}/src" "--python_out=${QT_APP_DIR}"
          "--grpc_python_out=${QT_APP_DIR}" "${QT_TRADE_API_PROTO}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${QT_TRADE_API_DIR}/__init__.py"
  DEPENDS "${QT_TRADE_API_PROTO}"
  COMMENT "Generating the trading service modules (api)"
  VERBATIM)
add_custom_target(trade_api ALL DEPENDS ${QT_TRADE_API_OUTPUTS})
