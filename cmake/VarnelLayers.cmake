# The layer order of the build and its check at configure time.
#
# varnel_add_layers(<dir>...)
#   Adds the directories, relative to the current one, in the order given and
#   records that order as the layers of the current directory. A target of one
#   layer may link, or take the include directories of, targets of its own
#   layer and of layers listed before it, never of one listed after it. The
#   directory's own targets sit above all of its layers. A layer may itself add
#   layers with varnel_add_layers.
#   A subdirectory added with plain add_subdirectory belongs to the layer that
#   adds it: its targets and the layer's link each other in any order (the node
#   libraries of nodes/, the testing/ helpers beside a library).
#
# varnel_check_layers([WARN_ONLY <dir>...])
#   Call once, after every directory has been added. Walks the direct links
#   (LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES) and the include directories
#   (INCLUDE_DIRECTORIES, INTERFACE_INCLUDE_DIRECTORIES, source or build tree)
#   of every target that belongs to a layer and fails the configure, listing
#   each dependency on a layer that comes later. Targets outside every layer
#   (the top-level directory's own, shared test support, benchmarks) are not
#   checked and may be linked from anywhere. Upward dependencies of targets in
#   the WARN_ONLY directories (relative to the top-level directory) are
#   reported as warnings and do not fail the configure.
#
# varnel_check_folder_order(<target> ROOTS <dir>... FOLDERS <folder>...)
#   Holds the sub-folders of one library to an order, as varnel_check_layers
#   holds directories: a file of one folder may include files of its own
#   folder and of folders listed before it, never of one listed after it.
#   The folders are the sub-folders of each ROOTS directory (relative to the
#   current source directory; the public header folder and src/, say), and
#   every header and source below a root lies in one of them. An include is
#   followed to its file as the compiler finds it: beside the including file,
#   else in the target's include directories; includes of files outside the
#   roots are not checked. Call it after the target's include directories are
#   set. Fails the configure, naming each file, the include and the two
#   folders. The CTest test FolderOrder.<target> runs the same check on the
#   files as they are when the tests run, so an include added since the
#   configure is caught as well.

macro(varnel_add_layers)
  foreach(_varnel_layer IN ITEMS ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_varnel_layer}/CMakeLists.txt)
      message(FATAL_ERROR "Layer ${_varnel_layer} has no CMakeLists.txt in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    add_subdirectory(${_varnel_layer})
    set_property(DIRECTORY APPEND PROPERTY VARNEL_LAYERS ${CMAKE_CURRENT_SOURCE_DIR}/${_varnel_layer})
  endforeach()
  unset(_varnel_layer)
endmacro()

# Walks `dir` whose layer key is `key` (empty: outside every layer). A key is
# the chain of layer positions from the top, "/002/011" for the twelfth layer
# of the third. Appends "<target>|<key>" to <prefix>_TARGETS and, for each
# layer, "<key>|<source dir>|<binary dir>" to <prefix>_LAYERS.
function(_varnel_walk_layers dir key prefix)
  get_property(own DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS own)
    list(APPEND ${prefix}_TARGETS "${target}|${key}")
  endforeach()
  get_property(ordered DIRECTORY ${dir} PROPERTY VARNEL_LAYERS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    list(FIND ordered ${subdir} position)
    set(subkey ${key})
    if(position GREATER_EQUAL 0)
      string(LENGTH "00${position}" length)
      math(EXPR start "${length} - 3")
      string(SUBSTRING "00${position}" ${start} 3 padded)
      set(subkey "${key}/${padded}")
      get_property(binary DIRECTORY ${subdir} PROPERTY BINARY_DIR)
      list(APPEND ${prefix}_LAYERS "${subkey}|${subdir}|${binary}")
    endif()
    # Appends to this call's copies of the lists.
    _varnel_walk_layers(${subdir} "${subkey}" ${prefix})
  endforeach()
  set(${prefix}_TARGETS ${${prefix}_TARGETS} PARENT_SCOPE)
  set(${prefix}_LAYERS ${${prefix}_LAYERS} PARENT_SCOPE)
endfunction()

# True in <out> when a target of layer `from` may depend on one of layer `to`.
function(_varnel_layer_allows from to out)
  set(allowed FALSE)
  if(from STREQUAL to)
    set(allowed TRUE)
  else()
    string(FIND "${to}/" "${from}/" from_is_ancestor)
    string(FIND "${from}/" "${to}/" to_is_ancestor)
    if(from_is_ancestor EQUAL 0)
      # A directory's own targets sit above the layers it adds.
      set(allowed TRUE)
    elseif(NOT to_is_ancestor EQUAL 0)
      # Keys are fixed-width positions: the first differing position decides.
      string(REPLACE "/" ";" from_parts "${from}")
      string(REPLACE "/" ";" to_parts "${to}")
      foreach(from_part to_part IN ZIP_LISTS from_parts to_parts)
        if(NOT from_part STREQUAL to_part)
          if(to_part LESS from_part)
            set(allowed TRUE)
          endif()
          break()
        endif()
      endforeach()
    endif()
  endif()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# The names of our targets that one link item refers to, aliases resolved.
function(_varnel_linked_targets item out)
  set(names "")
  if(item MATCHES "^::@")
    # Marks a link made from another directory; not a dependency.
  elseif(item MATCHES "\\$<")
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" tokens "${item}")
    set(names ${tokens})
  else()
    set(names ${item})
  endif()
  set(result "")
  foreach(name IN LISTS names)
    if(TARGET ${name})
      get_target_property(aliased ${name} ALIASED_TARGET)
      if(aliased)
        set(name ${aliased})
      endif()
      get_target_property(imported ${name} IMPORTED)
      if(NOT imported)
        list(APPEND result ${name})
      endif()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The values of the given properties of `target`, in one list.
function(_varnel_target_values target out)
  set(result "")
  foreach(property IN LISTS ARGN)
    get_target_property(values ${target} ${property})
    if(values)
      list(APPEND result ${values})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(varnel_check_layers)
  cmake_parse_arguments(ARG "" "" "WARN_ONLY" ${ARGN})
  set(walk_TARGETS "")
  set(walk_LAYERS "")
  _varnel_walk_layers(${CMAKE_SOURCE_DIR} "" walk)

  # The display name of each layer key; the source and build directory of each
  # layer, to find the layer of an include path.
  set(prefixes "")
  foreach(layer IN LISTS walk_LAYERS)
    string(REPLACE "|" ";" fields "${layer}")
    list(GET fields 0 key)
    list(GET fields 1 source)
    list(GET fields 2 binary)
    file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${source})
    set(name_of_${key} ${name})
    list(APPEND prefixes "${source}|${key}" "${binary}|${key}")
  endforeach()

  set(checked "")
  foreach(entry IN LISTS walk_TARGETS)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 target)
    list(LENGTH fields count)
    set(key "")
    if(count GREATER 1)
      list(GET fields 1 key)
    endif()
    set(key_of_${target} "${key}")
    if(NOT key STREQUAL "")
      list(APPEND checked ${target})
    endif()
  endforeach()

  set(errors "")
  set(warnings "")
  foreach(target IN LISTS checked)
    set(from ${key_of_${target}})
    set(from_name ${name_of_${from}})
    # Each dependency as "<layer key>|<text>".
    set(dependencies "")

    _varnel_target_values(${target} items LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS items)
      _varnel_linked_targets("${item}" linked)
      foreach(dependency IN LISTS linked)
        set(to "${key_of_${dependency}}")
        if(NOT to STREQUAL "")
          list(APPEND dependencies "${to}|links ${dependency}")
        endif()
      endforeach()
    endforeach()

    _varnel_target_values(${target} items INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
    foreach(item IN LISTS items)
      string(REGEX MATCHALL "TARGET_PROPERTY:[^,>]+," named "${item}")
      foreach(match IN LISTS named)
        string(REGEX REPLACE "^TARGET_PROPERTY:(.*),$" "\\1" dependency "${match}")
        _varnel_linked_targets("${dependency}" linked)
        foreach(dependency IN LISTS linked)
          set(to "${key_of_${dependency}}")
          if(NOT to STREQUAL "")
            list(APPEND dependencies "${to}|takes the include directories of ${dependency}")
          endif()
        endforeach()
      endforeach()
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" path "${item}")
      if(NOT IS_ABSOLUTE "${path}" OR path MATCHES "\\$<")
        continue()
      endif()
      # The deepest layer directory holding the path.
      set(to "")
      set(depth 0)
      foreach(prefix IN LISTS prefixes)
        string(REPLACE "|" ";" fields "${prefix}")
        list(GET fields 0 directory)
        string(FIND "${path}/" "${directory}/" at)
        string(LENGTH "${directory}" length)
        if(at EQUAL 0 AND length GREATER depth)
          list(GET fields 1 to)
          set(depth ${length})
        endif()
      endforeach()
      if(NOT to STREQUAL "")
        list(APPEND dependencies "${to}|takes the include directory ${path}")
      endif()
    endforeach()

    list(REMOVE_DUPLICATES dependencies)
    set(warn_only FALSE)
    foreach(directory IN LISTS ARG_WARN_ONLY)
      string(FIND "${from_name}/" "${directory}/" at)
      if(at EQUAL 0)
        set(warn_only TRUE)
      endif()
    endforeach()
    foreach(dependency IN LISTS dependencies)
      string(FIND "${dependency}" "|" bar)
      string(SUBSTRING "${dependency}" 0 ${bar} to)
      math(EXPR bar "${bar} + 1")
      string(SUBSTRING "${dependency}" ${bar} -1 text)
      _varnel_layer_allows("${from}" "${to}" allowed)
      if(NOT allowed)
        set(line "  ${target} (${from_name}) ${text} (${name_of_${to}})")
        if(warn_only)
          string(APPEND warnings "${line}\n")
        else()
          string(APPEND errors "${line}\n")
        endif()
      endif()
    endforeach()
  endforeach()

  set(rule "a directory may only depend on the directories listed before it")
  if(warnings)
    message(WARNING "Upward dependencies, reported only (${rule}):\n${warnings}")
  endif()
  if(errors)
    message(FATAL_ERROR "Upward dependencies (${rule}):\n${errors}")
  endif()
endfunction()

# `path` as the error lines show it: relative to `display_dir` when below it.
function(_varnel_shown_path path display_dir out)
  string(FIND "${path}" "${display_dir}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH path ${display_dir} ${path})
  endif()
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# The files below `roots` whose folder breaks the order, as error lines in
# <out>. All paths absolute; the lines show them relative to `display_dir`.
function(_varnel_folder_order_errors out display_dir roots folders includes)
  set(errors "")
  set(files "")
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE found LIST_DIRECTORIES false ${root}/*.h ${root}/*.hpp ${root}/*.c ${root}/*.cc
         ${root}/*.cpp)
    list(SORT found)
    foreach(path IN LISTS found)
      file(RELATIVE_PATH relative ${root} ${path})
      string(REGEX REPLACE "/.*" "" folder "${relative}")
      list(FIND folders "${folder}" position)
      _varnel_shown_path(${path} ${display_dir} shown)
      if(position LESS 0 OR NOT relative MATCHES "/")
        string(APPEND errors "  ${shown} lies in none of the folders (${folders})\n")
      else()
        set(_varnel_folder_of_${path} ${position})
        list(APPEND files ${path})
      endif()
    endforeach()
  endforeach()

  foreach(path IN LISTS files)
    set(from ${_varnel_folder_of_${path}})
    list(GET folders ${from} from_name)
    get_filename_component(own_dir ${path} DIRECTORY)
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      set(resolved "")
      foreach(directory IN ITEMS ${own_dir} ${includes})
        if(EXISTS ${directory}/${included} AND NOT IS_DIRECTORY ${directory}/${included})
          cmake_path(SET resolved NORMALIZE ${directory}/${included})
          break()
        endif()
      endforeach()
      if(resolved STREQUAL "" OR NOT DEFINED _varnel_folder_of_${resolved})
        continue()
      endif()
      set(to ${_varnel_folder_of_${resolved}})
      if(to GREATER from)
        list(GET folders ${to} to_name)
        _varnel_shown_path(${path} ${display_dir} shown)
        string(APPEND errors "  ${shown} (${from_name}) includes \"${included}\" (${to_name})\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()

function(varnel_check_folder_order target)
  cmake_parse_arguments(ARG "" "" "ROOTS;FOLDERS" ${ARGN})
  if(NOT ARG_ROOTS OR NOT ARG_FOLDERS)
    message(FATAL_ERROR "varnel_check_folder_order(${target}) needs ROOTS and FOLDERS")
  endif()
  set(roots "")
  foreach(root IN LISTS ARG_ROOTS)
    get_filename_component(root ${root} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT IS_DIRECTORY ${root})
      message(FATAL_ERROR "varnel_check_folder_order(${target}): ${root} is not a directory")
    endif()
    list(APPEND roots ${root})
  endforeach()
  # The target's own include directories; those of the libraries it links
  # hold no file below the roots.
  get_target_property(directories ${target} INCLUDE_DIRECTORIES)
  set(includes "")
  foreach(directory IN LISTS directories)
    string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" directory "${directory}")
    if(IS_ABSOLUTE "${directory}" AND NOT directory MATCHES "\\$<")
      list(APPEND includes ${directory})
    endif()
  endforeach()

  set(rule "a folder may only include the folders listed before it")
  _varnel_folder_order_errors(errors ${CMAKE_SOURCE_DIR} "${roots}" "${ARG_FOLDERS}" "${includes}")
  if(errors)
    message(FATAL_ERROR "Upward includes between the folders of ${target} (${rule}):\n${errors}")
  endif()

  # The same check for the test run, from a script with the arguments fixed.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_folder_order.cmake)
  file(CONFIGURE OUTPUT ${script} CONTENT [[
include("@CMAKE_CURRENT_FUNCTION_LIST_FILE@")
_varnel_folder_order_errors(errors "@CMAKE_SOURCE_DIR@" "@roots@" "@ARG_FOLDERS@" "@includes@")
if(errors)
  message(FATAL_ERROR "Upward includes between the folders of @target@ (@rule@):\n${errors}")
endif()
]] @ONLY)
  add_test(NAME FolderOrder.${target} COMMAND ${CMAKE_COMMAND} -P ${script})
  set_tests_properties(FolderOrder.${target} PROPERTIES LABELS unit TIMEOUT 60)
endfunction()
