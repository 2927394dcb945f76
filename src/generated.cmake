# Sources generated at build time from checked-in data.

# The parameter table: tools/paramgen turns src/params/params.tsv and
# choices.tsv into the typed block header and the construction code.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PARAMGEN ${PROJECT_SOURCE_DIR}/tools/paramgen/paramgen.py)
set(PARAM_DATA ${CMAKE_CURRENT_SOURCE_DIR}/params/params.tsv ${CMAKE_CURRENT_SOURCE_DIR}/params/choices.tsv)
set(PARAM_OUT ${CMAKE_CURRENT_BINARY_DIR}/params)
add_custom_command(
  OUTPUT ${PARAM_OUT}/param_block.h ${PARAM_OUT}/param_table_data.cpp ${PARAM_OUT}/auto_mib_data.cpp
  COMMAND Python3::Interpreter ${PARAMGEN} ${PARAM_DATA} ${PARAM_OUT}
  DEPENDS ${PARAMGEN} ${PARAM_DATA}
  COMMENT "Generating the parameter table"
  VERBATIM)
target_sources(zepcore PRIVATE ${PARAM_OUT}/param_block.h ${PARAM_OUT}/param_table_data.cpp ${PARAM_OUT}/auto_mib_data.cpp)
