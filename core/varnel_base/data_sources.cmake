# The data layer of varnel_base: JSON transfer and converters, GraphTime,
# archives, span lists, ids, exact ratios, small records and codecs. Included by
# CMakeLists.txt in this directory.

set(VARNEL_BASE_DATA_SOURCES
  src/base64.cpp
  src/binary_archive.cpp
  src/convertable_object.cpp
  src/crc.cpp
  src/dynamic_library.cpp
  src/fair_mutex.cpp
  src/graph_time.cpp
  src/ids.cpp
  src/json_converter.cpp
  src/number_text.cpp
  src/print_utils.cpp
  src/ratio.cpp
  src/serialize_data.cpp
  src/shared_span.cpp
  src/value_records.cpp
)

set(VARNEL_BASE_DATA_TESTS
  test/base64_test.cpp
  test/binary_archive_test.cpp
  test/crc_test.cpp
  test/dynamic_library_test.cpp
  test/fair_mutex_test.cpp
  test/graph_time_test.cpp
  test/ids_test.cpp
  test/json_converter_test.cpp
  test/number_text_test.cpp
  test/ratio_test.cpp
  test/ring_buffer_test.cpp
  test/serialize_data_test.cpp
  test/shared_span_test.cpp
  test/type_name_test.cpp
  test/value_records_test.cpp
)

# GSL is not among the project-wide packages; GLOBAL makes its target visible
# to every library that links varnel_base.
if(NOT TARGET Microsoft.GSL::GSL)
  find_package(Microsoft.GSL CONFIG REQUIRED GLOBAL)
endif()
if(NOT TARGET cereal::cereal)
  message(FATAL_ERROR "varnel_base needs cereal (libcereal-dev)")
endif()

# RapidJSON, cereal, GSL and utfcpp are header-only; Debian's RapidJSON
# package sets only an include directory.
if(NOT RapidJSON_FOUND)
  find_package(RapidJSON CONFIG REQUIRED)
endif()
target_include_directories(varnel_base SYSTEM PUBLIC ${RAPIDJSON_INCLUDE_DIRS})
# Abseil's base64 encoder and zlib's CRC-32 stand behind base64.cpp and crc.cpp.
target_link_libraries(varnel_base
  PUBLIC cereal::cereal Microsoft.GSL::GSL absl::inlined_vector
  PRIVATE double-conversion::double-conversion absl::strings ZLIB::ZLIB)

# A tiny plug-in that the library loading test opens with dlopen.
if(VARNEL_BUILD_TESTS)
  add_library(varnel_base_test_plugin MODULE test/test_plugin.cpp)
  target_link_libraries(varnel_base_test_plugin PRIVATE varnel_options)
endif()

# The test executable is declared after this file is included; wire the
# plug-in's path into it once the directory is processed.
function(varnel_base_data_wire_tests)
  if(TARGET varnel_base_test AND TARGET varnel_base_test_plugin)
    add_dependencies(varnel_base_test varnel_base_test_plugin)
    target_compile_definitions(varnel_base_test PRIVATE
      VARNEL_TEST_PLUGIN_PATH="$<TARGET_FILE:varnel_base_test_plugin>")
  endif()
endfunction()
cmake_language(DEFER CALL varnel_base_data_wire_tests)
