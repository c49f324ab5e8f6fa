# One extension module per source file `src/<package>/<Module>.cpp`, or per folder
# `src/<package>/<Module>/` holding several sources. The built library lands in
# the package folder of the runtime base directory.
set(QT_PACKAGE_DIRS common frame frame/RedUD frame/RspTickDecoder research support)

function(qt_add_module name package)
  nanobind_add_module(${name} NB_STATIC NOMINSIZE ${ARGN})
  target_link_libraries(${name} PRIVATE qtbind)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${QT_APP_DIR}/${package}"
    LIBRARY_OUTPUT_DIRECTORY_RELEASE "${QT_APP_DIR}/${package}"
    LIBRARY_OUTPUT_DIRECTORY_DEBUG "${QT_APP_DIR}/${package}"
    LIBRARY_OUTPUT_DIRECTORY_RELWITHDEBINFO "${QT_APP_DIR}/${package}")
  # Only PyInit_<name> leaves the library.
  target_link_options(${name} PRIVATE
    "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/module.map")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/module.map")
endfunction()

function(qt_add_package_modules srcdir package)
  set(base "${CMAKE_CURRENT_SOURCE_DIR}/src/${srcdir}")
  file(GLOB single CONFIGURE_DEPENDS "${base}/*.cpp")
  foreach(src IN LISTS single)
    get_filename_component(name "${src}" NAME_WE)
    qt_add_module(${name} ${package} "${src}")
  endforeach()
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${base}/*")
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY "${child}")
      continue()
    endif()
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}/src" "${child}")
    if(rel IN_LIST QT_PACKAGE_DIRS)
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${child}/*.cpp")
    if(sources)
      get_filename_component(name "${child}" NAME)
      qt_add_module(${name} ${package} ${sources})
      target_include_directories(${name} PRIVATE "${child}")
    endif()
  endforeach()
endfunction()
