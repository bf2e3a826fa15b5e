# Precompiled headers (clang). The libraries share one of the standard library headers they
# use most, the tests one of the same headers and the test framework; each is compiled once per
# build folder instead of once per source. A build with APP_PCH=OFF compiles every source on
# its own includes, which shows an include that a precompiled header would hide.
#
# The header is copied to a scratch folder of the user's (APP_PCH_SCRATCH, under the user's cache
# folder) under a name made of the compiler, the flags and the headers, and compiled there, in /,
# then the result is copied into the build folder: it holds no path of the checkout or the build
# folder, so every clone's build with the same flags makes the same bytes, and the compiler
# cache, which hashes them (and reads the header when it preprocesses), stays shared between
# clones. The folder is the user's alone (cmake/PrivateFolder.sh checks it before each use): a
# name anyone can compute in a shared folder would let another user put code of theirs into
# every object, or stop the build. The scratch header is made once and never rewritten: every
# object names it among its dependencies, so a fresh copy from another clone's build would make
# all of this one's objects stale. Its name stands for its contents, so one that is there is the
# right one (a damaged one is replaced); builds that make it at once link it into place, and
# clang writes its output through a temporary file.
option(APP_PCH "Precompile the common headers of the libraries and the tests (clang)" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(APP_PCH OFF)
endif()

if(APP_PCH)
  # The same folder for every clone, so that their precompiled headers are the same bytes.
  if(IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(scratch_default "$ENV{XDG_CACHE_HOME}/hybridapp-pch")
  elseif(IS_ABSOLUTE "$ENV{HOME}")
    set(scratch_default "$ENV{HOME}/.cache/hybridapp-pch")
  else()
    set(scratch_default "${CMAKE_BINARY_DIR}/pch/scratch")
  endif()
  set(APP_PCH_SCRATCH "${scratch_default}" CACHE PATH
    "Folder of the user's own for the precompiled headers' scratch files (made 0700)")
  set(APP_PCH_PRIVATE_FOLDER sh ${CMAKE_SOURCE_DIR}/cmake/PrivateFolder.sh ${APP_PCH_SCRATCH})
  execute_process(COMMAND ${APP_PCH_PRIVATE_FOLDER} RESULT_VARIABLE private ERROR_VARIABLE why)
  if(NOT private EQUAL 0)
    message(FATAL_ERROR "APP_PCH_SCRATCH: ${why}")
  endif()
endif()

set(APP_PCH_STD_HEADERS algorithm array atomic chrono cmath condition_variable cstdint cstdio
  cstdlib cstring deque exception filesystem functional limits map memory mutex optional set
  sstream string string_view thread unordered_map utility variant vector)

# app_pch_build(NAME OUT_VAR FLAGS... [HEADERS h...]): compiles the headers into
# ${CMAKE_BINARY_DIR}/pch/NAME.pch with FLAGS plus this folder's build flags; sets OUT_VAR.
function(app_pch_build name out)
  cmake_parse_arguments(A "" "" "FLAGS;HEADERS" ${ARGN})
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(base UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  get_directory_property(options COMPILE_OPTIONS)
  get_directory_property(definitions COMPILE_DEFINITIONS)
  list(TRANSFORM definitions PREPEND -D)
  set(flags ${base} ${options} ${definitions} ${CMAKE_CXX20_STANDARD_COMPILE_OPTION} -pthread ${A_FLAGS})
  set(text "")
  foreach(header ${A_HEADERS})
    string(APPEND text "#include <${header}>\n")
  endforeach()
  set(dir ${CMAKE_BINARY_DIR}/pch)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${name}.h.tmp "${text}")
  file(COPY_FILE ${dir}/${name}.h.tmp ${dir}/${name}.h ONLY_IF_DIFFERENT)
  file(REMOVE ${dir}/${name}.h.tmp)
  # The way the scratch files are made is part of their name, so that a checkout that makes
  # them another way never writes the ones this checkout's objects depend on.
  string(SHA1 key "made once;${CMAKE_CXX_COMPILER};${flags};${text}")
  set(scratch ${APP_PCH_SCRATCH}/${key})
  # The scratch header is a product too: a precompiled header names the header it was made from,
  # and clang refuses it once that is gone, so a cache cleaned since the last build remakes it. As
  # a byproduct it is checked again after the step (restat), so that one left as it was by this
  # step does not make the step run at every build.
  set(copy ${scratch}.h.$$)
  set(make_header "cmp -s ${dir}/${name}.h ${scratch}.h || (cp ${dir}/${name}.h ${copy} && { ln ${copy} ${scratch}.h 2>/dev/null || cmp -s ${dir}/${name}.h ${scratch}.h || mv -f ${copy} ${scratch}.h; }; made=$?; rm -f ${copy}; exit $made)")
  add_custom_command(OUTPUT ${dir}/${name}.pch
    BYPRODUCTS ${scratch}.h
    COMMAND ${APP_PCH_PRIVATE_FOLDER}
    COMMAND sh -c "${make_header} && \"$0\" \"$@\" -x c++-header ${scratch}.h -o ${scratch}.pch && cp ${scratch}.pch ${dir}/${name}.pch"
      ${CMAKE_CXX_COMPILER} ${flags} -Xclang -fno-pch-timestamp
    WORKING_DIRECTORY /
    DEPENDS ${dir}/${name}.h
    COMMENT "Precompiling ${name} headers"
    VERBATIM)
  add_custom_target(app_pch_${name} DEPENDS ${dir}/${name}.pch)
  set(${out} ${dir}/${name}.pch PARENT_SCOPE)
endfunction()

# app_pch_use(TARGET NAME): TARGET's sources start from the precompiled NAME headers.
function(app_pch_use target name)
  if(NOT APP_PCH)
    return()
  endif()
  set(pch ${CMAKE_BINARY_DIR}/pch/${name}.pch)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-pthread;-include-pch;${pch}>")
  add_dependencies(${target} app_pch_${name})
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${pch})
endfunction()

if(APP_PCH)
  set(library_flags)
  if(APP_FUZZ)
    set(library_flags -fsanitize=fuzzer-no-link)
  endif()
  app_pch_build(library APP_PCH_LIBRARY FLAGS ${library_flags} HEADERS ${APP_PCH_STD_HEADERS})
  app_pch_build(test APP_PCH_TEST FLAGS -DGTEST_HAS_PTHREAD=1
    HEADERS ${APP_PCH_STD_HEADERS} gtest/gtest.h)
endif()
