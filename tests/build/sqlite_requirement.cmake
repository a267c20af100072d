# Configures the project against an SQLite 3.34 header and expects the
# configuration to stop: the event queue's pop needs DELETE ... RETURNING (3.35).
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P sqlite_requirement.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/include)
file(WRITE ${WORK_DIR}/include/sqlite3.h "#define SQLITE_VERSION        \"3.34.1\"\n")
file(WRITE ${WORK_DIR}/libsqlite3.so "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DBRAX_BUILD_TESTS=OFF -DBRAX_BUILD_BENCHMARKS=OFF
          -DSQLite3_INCLUDE_DIR=${WORK_DIR}/include -DSQLite3_LIBRARY=${WORK_DIR}/libsqlite3.so
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK_DIR})
if(rc EQUAL 0)
  message(FATAL_ERROR "the project configured against SQLite 3.34.1:\n${out}${err}")
endif()
if(NOT err MATCHES "SQLite3" OR NOT err MATCHES "3\\.35")
  message(FATAL_ERROR "configuration failed for another reason:\n${err}")
endif()
message(STATUS "SQLite 3.34.1 refused")
