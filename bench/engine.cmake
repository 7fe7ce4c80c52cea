# engine_analyze: ANALYZE round trips through the pipes of the stand-in dictionary engine with
# the full sample English dictionary; prints the median and tail latencies.
add_executable(engine_analyze engine_analyze.cpp)
target_link_libraries(engine_analyze PRIVATE qiro_base)
target_compile_definitions(engine_analyze PRIVATE
  QIRO_ENGINE_PATH="$<TARGET_FILE:qiro-keyboard-engine>"
  QIRO_ENGINE_DICTIONARY="${CMAKE_BINARY_DIR}/sample-data/dictionaries/en_US.qksidx")
add_dependencies(engine_analyze qiro-keyboard-engine sample_dictionaries)
