# varnel_add_header_check()
# Compiles every public header (include/**/*.h) of every static library of the
# project in a translation unit of its own, and all of them together in one
# more unit that includes the graph engine's headers first, so that a header
# which needs an include it does not make, or whose names change meaning next
# to another library's names, fails the build and is named in its error.
# The units form the object library header_check, part of the default build:
# each unit is compiled once, and again only when a header it reads changes
# (Ninja's depfile per object), next to the rest of the build at its own job
# count rather than inside the test run. The CTest test "HeaderCheck" brings
# the target up to date, which is a no-op after a full build.
# Libraries are found at configure time: a new library is covered without
# editing this file. Call it once, after every directory has been added.
# Only the plain build has the check (see below).

function(_varnel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _varnel_collect_targets(${subdir} sub)
    list(APPEND targets ${sub})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(varnel_add_header_check)
  # Sanitizer flags do not change whether a header compiles alone: the plain
  # build checks the headers, the sanitizer builds do not repeat it.
  if(VARNEL_SANITIZE OR VARNEL_TSAN)
    return()
  endif()
  _varnel_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
  set(check_dir ${CMAKE_BINARY_DIR}/header_check)
  set(libraries "")
  set(sources "")
  set(first_includes "")
  set(other_includes "")
  foreach(target IN LISTS all_targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(NOT IS_DIRECTORY ${source_dir}/include)
      continue()
    endif()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${source_dir}/include
         ${source_dir}/include/*.h)
    list(SORT headers)
    if(NOT headers)
      continue()
    endif()
    list(APPEND libraries ${target})
    foreach(header IN LISTS headers)
      string(MAKE_C_IDENTIFIER "${target}/${header}" unit)
      set(unit_file ${check_dir}/${unit}.cpp)
      set(text "#include \"${header}\"\n")
      # Rewrite only on change so that reconfiguring does not rebuild the check.
      if(EXISTS ${unit_file})
        file(READ ${unit_file} old_text)
      else()
        set(old_text "")
      endif()
      if(NOT old_text STREQUAL text)
        file(WRITE ${unit_file} "${text}")
      endif()
      list(APPEND sources ${unit_file})
      if(target STREQUAL "graph")
        string(APPEND first_includes "#include \"${header}\"\n")
      else()
        string(APPEND other_includes "#include \"${header}\"\n")
      endif()
    endforeach()
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(all_file ${check_dir}/all_headers_together.cpp)
  file(CONFIGURE OUTPUT ${all_file} CONTENT "${first_includes}${other_includes}")
  list(APPEND sources ${all_file})

  # An object library: the check is compiling, nothing is linked or run.
  add_library(header_check OBJECT ${sources})
  target_link_libraries(header_check PRIVATE ${libraries} varnel_options)
  # Declarations only: no optimisation or debug information is needed. At -O0
  # a unit of declarations emits next to no code, so compiling it costs what
  # -fsyntax-only would, and its object keeps the unit in ccache.
  target_compile_options(header_check PRIVATE -O0 -g0)
  add_test(NAME HeaderCheck
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target header_check)
  # Alone: should the units still need compiling (a partial build), their
  # compiler jobs do not compete with other tests for the cores.
  set_tests_properties(HeaderCheck PROPERTIES TIMEOUT 1800 LABELS build RUN_SERIAL TRUE)
endfunction()
