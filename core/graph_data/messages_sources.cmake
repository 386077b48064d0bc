# Render, measurement, trigger, frame query, frame search and export-job
# records with their JSON converters, and the frame record and query model
# they carry. Included by CMakeLists.txt of this directory; paths are
# relative to it.
set(GRAPH_DATA_MESSAGE_SOURCES
  src/byte_string.cpp
  src/frame_v2_data.cpp
  src/frame_json_text.cpp
  src/frame_query_value.cpp
  src/frame_query_records.cpp
  src/unsigned_key_map.cpp
  src/frame_search_messages.cpp
  src/analyzer_export_messages.cpp
  src/digital_trigger_messages.cpp
  src/analyzer_trigger_messages.cpp
  src/analyzer_render_messages.cpp
  src/measurement_messages.cpp
  src/range_measurement_messages.cpp
  src/analog_samples_copy.cpp
  src/base64_vector.cpp
  src/render_messages.cpp
  src/frame_value_text.cpp
)
set(GRAPH_DATA_MESSAGE_TESTS
  test/frame_query_records_test.cpp
  test/frame_json_text_test.cpp
  test/frame_search_messages_test.cpp
  test/analyzer_export_messages_test.cpp
  test/trigger_messages_test.cpp
  test/analyzer_render_messages_test.cpp
  test/measurement_messages_test.cpp
  test/base64_vector_test.cpp
  test/render_messages_test.cpp
  test/frame_value_text_test.cpp
  test/frame_v2_fields_test.cpp
)
