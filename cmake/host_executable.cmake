# vadok_host_executable(NAME OUT_PATH SOURCES file... [DEFINITIONS def...] [INCLUDES dir...])
# A program that runs on the build machine. Natively it is an ordinary executable target. In a
# cross build it is compiled by the build machine's own C++ compiler (VADOK_HOST_CXX) with the
# same warning flags, so it runs without the emulator. OUT_PATH receives the program's path
# (a generator expression natively).
function(vadok_host_executable name out_path)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;DEFINITIONS;INCLUDES")
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} ${arg_SOURCES})
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
    target_include_directories(${name} PRIVATE ${arg_INCLUDES})
    set(${out_path} "$<TARGET_FILE:${name}>" PARENT_SCOPE)
    return()
  endif()
  find_program(VADOK_HOST_CXX NAMES c++ g++ REQUIRED)
  set(flags -std=c++17 -O2 -g -Wall -Wextra)
  if(VADOK_WERROR)
    list(APPEND flags -Werror)
  endif()
  foreach(d ${arg_DEFINITIONS})
    list(APPEND flags -D${d})
  endforeach()
  foreach(d ${arg_INCLUDES})
    list(APPEND flags -I${d})
  endforeach()
  set(sources)
  foreach(s ${arg_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  # Any header beside the sources or in INCLUDES may be included; rebuild when one changes.
  set(header_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(d ${arg_INCLUDES})
    list(APPEND header_globs ${d}/*.h)
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS ${header_globs})
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${binary}
    COMMAND ${VADOK_HOST_CXX} ${flags} -I${CMAKE_CURRENT_SOURCE_DIR} -o ${binary} ${sources}
    DEPENDS ${sources} ${headers}
    COMMENT "Building ${name} for the build machine"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})
  set(${out_path} "${binary}" PARENT_SCOPE)
endfunction()
