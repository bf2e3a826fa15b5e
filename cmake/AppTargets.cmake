# Warnings and sanitizers apply to project code only; third-party headers come in as SYSTEM.
set(APP_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports a false -Wrestrict overlap in optimised builds wherever a string literal
# is prepended to a temporary std::string ("k" + std::to_string(i)).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND APP_WARNINGS -Wno-restrict)
endif()
if(APP_WERROR)
  list(APPEND APP_WARNINGS -Werror)
endif()
if(APP_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "APP_THREAD_SAFETY needs clang")
  endif()
  list(APPEND APP_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

# DCHECK (dispatch/Check.h) is on in debug and sanitizer builds, off in release builds.
if(APP_SANITIZE OR APP_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(APP_DCHECKS=1)
endif()

# Crash capture walks stacks by their frame pointers (sdk/analytics/VVStatCrash.cpp):
# optimised builds keep them, leaf functions included. Debug and sanitizer builds have them.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT APP_SANITIZE AND NOT APP_FUZZ)
  add_compile_options(-fno-omit-frame-pointer)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    add_compile_options(-mno-omit-leaf-frame-pointer)
  endif()
endif()

if(APP_SANITIZE)
  add_compile_options(-fsanitize=${APP_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${APP_SANITIZE})
  if(APP_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
if(APP_SANITIZE MATCHES "undefined" OR APP_FUZZ)
  add_link_options(-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/ubsan-exports.map)
endif()
# The fuzz targets need the libraries instrumented for coverage (app_library adds it to each);
# the tests link the same libraries, the sanitizer runtime answering the coverage hooks, so one
# build serves both.
if(APP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "APP_FUZZ needs clang")
  endif()
  if(NOT APP_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# clang links with lld where it is installed: the sanitized test programs are large, and lld
# links them several times faster than the default linker. lld writes no build id unless
# asked, and crash records identify the executable by it.
find_program(APP_LLD ld.lld)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND APP_LLD)
  add_link_options(-fuse-ld=lld -Wl,--build-id=sha1)
endif()

# A program records only the shared libraries it calls into: a library that a static library
# names for objects the program never pulls in is not loaded at start (its relocations,
# initialisers and touched pages would cost every process that links the static library; the
# server alone in its process paid 2 MB of resident memory for libxml2, ICU, GIO and SQLite).
add_link_options(LINKER:--as-needed)

# Adds every folder below ROOT that has a CMakeLists.txt; descends into those that have none.
function(app_add_folders root)
  if(NOT EXISTS ${root})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${root}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND NOT child MATCHES "/tests$")
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      else()
        app_add_folders(${child})
      endif()
    endif()
  endforeach()
endfunction()

# Each target sees only the headers of what it links. A library publishes the headers of its own
# folder (not of its subfolders, nor of another library's folder) through a folder of links of
# its own, ${CMAKE_BINARY_DIR}/include/NAME, in which each header keeps the spelling it is
# included by: its path below its layer root ("ns/Value.h", "httpserver/socket/DispatchSocket.h")
# or, outside the layer roots, below the checkout ("shell/ConfigInfo.h", "testkit/TempDevice.h").
# No target gets a layer root, so an include of a library a target does not link fails to
# compile, and a header in a folder no target owns is on no target's path. A header library owns
# the headers it lists, and a test program the headers of its tests/ folder that no header
# library lists. The folders are filled once every target is known (app_headers_fill).
set(APP_INCLUDE_ROOTS ${CMAKE_SOURCE_DIR}/platform ${CMAKE_SOURCE_DIR}/components ${CMAKE_SOURCE_DIR}/sdk
  ${CMAKE_SOURCE_DIR}/bench)
# What counts as a header, and as a source, here and in the check of the layers (which reads
# both lists from the build folder, cmake/Layers.cmake).
set(APP_HEADER_PATTERNS *.h *.hh *.hpp *.hxx *.ipp *.tpp *.tcc *.inl *.inc *.def)
set(APP_SOURCE_PATTERNS *.c *.cc *.cpp *.cxx)

# app_header_spelling(FILE OUT): the path FILE is included by.
function(app_header_spelling file out)
  set(base ${CMAKE_SOURCE_DIR})
  foreach(root ${APP_INCLUDE_ROOTS})
    string(FIND "${file}" "${root}/" at)
    if(at EQUAL 0)
      set(base ${root})
      break()
    endif()
  endforeach()
  file(RELATIVE_PATH spelling ${base} ${file})
  set(${out} ${spelling} PARENT_SCOPE)
endfunction()

# app_headers(TARGET SCOPE [FOLDER dir] [HEADERS files...]): TARGET's include folder (SCOPE
# PUBLIC, PRIVATE or INTERFACE) holds the headers listed and those of FOLDER that no header
# library lists.
function(app_headers target scope)
  cmake_parse_arguments(A "" "FOLDER" "HEADERS" ${ARGN})
  set(farm ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${farm})
  target_include_directories(${target} ${scope} ${farm})
  set(listed)
  foreach(header ${A_HEADERS})
    get_filename_component(header ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND listed ${header})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY APP_HEADER_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY APP_LISTED_HEADERS ${listed})
  set_property(TARGET ${target} PROPERTY APP_HEADER_FOLDER "${A_FOLDER}")
  set_property(TARGET ${target} PROPERTY APP_HEADER_LIST "${listed}")
endfunction()

# Fills the include folders with links to the headers, drops the links of headers gone, and
# records which target owns which header (APP_HEADER_MAP: "file|spelling|target"), for the
# check of the layers.
function(app_headers_fill)
  get_property(targets GLOBAL PROPERTY APP_HEADER_TARGETS)
  get_property(listed_anywhere GLOBAL PROPERTY APP_LISTED_HEADERS)
  set(map)
  foreach(target ${targets})
    get_target_property(folder ${target} APP_HEADER_FOLDER)
    get_target_property(headers ${target} APP_HEADER_LIST)
    if(NOT headers)
      set(headers)
    endif()
    if(folder)
      list(TRANSFORM APP_HEADER_PATTERNS PREPEND ${folder}/ OUTPUT_VARIABLE patterns)
      file(GLOB found CONFIGURE_DEPENDS ${patterns})
      foreach(header ${found})
        if(NOT header IN_LIST listed_anywhere)
          list(APPEND headers ${header})
        endif()
      endforeach()
    endif()
    set(farm ${CMAKE_BINARY_DIR}/include/${target})
    set(wanted)
    foreach(header ${headers})
      app_header_spelling(${header} spelling)
      set(link ${farm}/${spelling})
      list(APPEND wanted ${link})
      list(APPEND map "${header}|${spelling}|${target}")
      set(current "")
      if(IS_SYMLINK ${link})
        file(READ_SYMLINK ${link} current)
      endif()
      if(NOT current STREQUAL header)
        get_filename_component(parent ${link} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(REMOVE ${link})
        file(CREATE_LINK ${header} ${link} SYMBOLIC)
      endif()
    endforeach()
    file(GLOB_RECURSE present LIST_DIRECTORIES false ${farm}/*)
    foreach(link ${present})
      if(NOT link IN_LIST wanted)
        file(REMOVE ${link})
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY APP_HEADER_MAP "${map}")
endfunction()
# Before the map of the layers (cmake/Layers.cmake) is written, which reads what this records.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL app_headers_fill)

# app_library(NAME PURPOSE text [DEPS targets...] [PUBLIC_DEPS targets...] [PRIVATE_DEPS targets...]
#             [TEST_DEPS targets...])
# Builds the folder's *.cpp into a static library NAME; PURPOSE is its one line in the README's
# map of the layers (scripts/check-layers.py). The project's libraries in DEPS are linked
# PRIVATE: NAME compiles against them, its users do not. PUBLIC_DEPS are the project's libraries
# that NAME's headers include, which its users then compile against too. Packages of the system
# (imported targets) in DEPS are linked PUBLIC, as their headers are no layer's; PRIVATE_DEPS are
# those only the sources use. The tests compile against NAME and all it links. When tests/*.cpp exist they become
# NAME_tests, registered with CTest as NAME (every suite but the stress suites) and, when
# its sources name a "Concurrency" suite or test, as NAME_concurrency too (those alone,
# labelled "concurrency"; the ThreadSanitizer build runs them). The target
# app_concurrency_tests builds just the executables of that label. Tests find their
# fixtures through TEST_FIXTURES_DIR.
#
# Headers the library keeps to itself (*Internal.h, *Private.h and those in INTERNAL_HEADERS)
# are not published with the others: NAME's sources see them, and tests, benchmarks and fuzz
# targets through NAME_internals, which nothing that ships may link (scripts/check-layers.py).
function(app_library name)
  cmake_parse_arguments(A "" "PURPOSE" "DEPS;PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;INTERNAL_HEADERS" ${ARGN})
  if(NOT A_PURPOSE)
    message(FATAL_ERROR "app_library(${name}): say its purpose in one line (PURPOSE \"...\")")
  endif()
  # Imported targets (packages of the system) in DEPS are linked PUBLIC, as their headers are no
  # layer's; anything else is a target of the project, an ALIAS of one included.
  set(own_deps)
  set(package_deps)
  foreach(dep ${A_DEPS})
    set(imported FALSE)
    if(TARGET ${dep})
      get_target_property(imported ${dep} IMPORTED)
    endif()
    if(imported)
      list(APPEND package_deps ${dep})
    else()
      list(APPEND own_deps ${dep})
    endif()
  endforeach()
  file(GLOB internal CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Internal.h ${CMAKE_CURRENT_SOURCE_DIR}/*Private.h)
  foreach(header ${A_INTERNAL_HEADERS})
    get_filename_component(header ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND internal ${header})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} ${package_deps} PRIVATE ${own_deps} ${A_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${APP_WARNINGS})
    if(APP_FUZZ)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    app_unity(${name})
    app_pch_use(${name} library)
    app_headers(${name} PUBLIC FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
    if(internal)
      add_library(${name}_internals INTERFACE)
      target_link_libraries(${name}_internals INTERFACE ${name})
      app_headers(${name}_internals INTERFACE HEADERS ${internal})
      app_test_side(${name}_internals)
      target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/include/${name}_internals)
      set_property(TARGET ${name} PROPERTY APP_INTERNALS ${name}_internals)
    endif()
  else()
    if(internal)
      message(FATAL_ERROR "app_library(${name}): a library of headers alone publishes them all (${internal})")
    endif()
    add_library(${name} INTERFACE)
    # Headers alone: whatever they stand on, their users compile against.
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
    app_headers(${name} INTERFACE FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set_property(TARGET ${name} PROPERTY APP_PURPOSE "${A_PURPOSE}")
  set_property(GLOBAL APPEND PROPERTY APP_LIBRARIES ${name})
  set(internals)
  if(TARGET ${name}_internals)
    set(internals ${name}_internals)
  endif()
  app_tests(${name} ${name} ${internals} ${own_deps} ${A_PUBLIC_DEPS} ${A_TEST_DEPS})
endfunction()

# app_header_library(NAME HEADERS files... [DEPS targets...] [PURPOSE text]): headers that
# several targets share without a folder of their own (test suites, fakes, helpers that stand
# on nothing). Their users link NAME, which declares the dependency to the check of the layers.
function(app_header_library name)
  cmake_parse_arguments(A "" "PURPOSE" "HEADERS;DEPS" ${ARGN})
  add_library(${name} INTERFACE ${A_HEADERS})
  target_link_libraries(${name} INTERFACE ${A_DEPS})
  app_headers(${name} INTERFACE HEADERS ${A_HEADERS})
  if(A_PURPOSE)
    set_property(TARGET ${name} PROPERTY APP_PURPOSE "${A_PURPOSE}")
  endif()
endfunction()

# app_path_definitions(TARGET NAME=VALUE...): compile definitions that carry paths of this
# checkout, given only to the target's sources that use them (directly or through a header
# of their own folder). An absolute path on a command line makes every other checkout's
# compile of the same file a compiler-cache miss, so the rest of the target stays shareable.
function(app_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  foreach(def ${ARGN})
    string(REGEX REPLACE "=.*" "" macro "${def}")
    foreach(file ${sources})
      if(NOT IS_ABSOLUTE ${file})
        set(file ${source_dir}/${file})
      endif()
      # A unity batch (see app_unity) uses the macro when one of its members does.
      set(members ${file})
      string(FIND "${file}" "${binary_dir}/unity/" at)
      if(at EQUAL 0)
        get_filename_component(dir ${file} DIRECTORY)
        file(STRINGS ${file} includes REGEX "^#include \"")
        list(TRANSFORM includes REPLACE "^#include \"(.*)\"$" "${dir}/\\1")
        set(members ${includes})
      endif()
      set(uses FALSE)
      foreach(member ${members})
        app_source_uses(${member} ${macro} member_uses)
        if(member_uses)
          set(uses TRUE)
        endif()
      endforeach()
      if(uses)
        set_property(SOURCE ${file} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS "${def}")
      endif()
    endforeach()
  endforeach()
endfunction()

# app_source_uses(FILE MACRO OUT): whether FILE names MACRO, directly or through a header of
# its own folder.
function(app_source_uses file macro out)
  get_filename_component(dir ${file} DIRECTORY)
  set(uses FALSE)
  file(STRINGS ${file} lines REGEX "${macro}|#include \"[A-Za-z0-9_]+\\.h\"")
  foreach(line ${lines})
    if(line MATCHES "${macro}")
      set(uses TRUE)
    elseif(line MATCHES "#include \"([A-Za-z0-9_]+\\.h)\"")
      set(header ${dir}/${CMAKE_MATCH_1})
      if(EXISTS ${header})
        file(STRINGS ${header} hits REGEX "${macro}" LIMIT_COUNT 1)
        if(hits)
          set(uses TRUE)
        endif()
      endif()
    endif()
  endforeach()
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# app_unity(TARGET): with APP_UNITY, the target's C++ sources compile APP_UNITY_BATCH at a time,
# each batch through a generated source in the build folder that includes them. Headers, the
# standard library and the code generation of inline functions and templates are then paid once
# a batch instead of once a source. The generated sources include by relative path, so another
# clone's build (same build folder name) makes the same bytes and the compiler cache is shared.
# Only sources with the same compile definitions share a batch, which carries them; a source
# marked SKIP_UNITY_BUILD_INCLUSION compiles alone. File-local names (anonymous namespaces,
# statics) share a batch, so two sources of one target must not define the same one: helpers
# that several need live in a header of their folder. A build with -DAPP_UNITY_BATCH=1000 makes
# each target one batch and shows every such clash at once.
function(app_unity target)
  if(NOT APP_UNITY)
    return()
  endif()
  cmake_parse_arguments(A "ORDERED" "" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  # The sources as written, for the check of the layers (cmake/Layers.cmake).
  set_property(TARGET ${target} PROPERTY APP_SOURCES ${sources})
  set(dir ${binary_dir}/unity)
  # With ORDERED, only runs of neighbouring sources form the batches, so the objects keep the
  # sources' order: tests register, and run, in the order they do without batches.
  set(result)
  set(members)
  set(members_defs "")
  set(count 0)
  foreach(file ${sources} "")
    set(alone TRUE)
    set(defs "")
    if(file)
      if(NOT IS_ABSOLUTE ${file})
        set(file ${source_dir}/${file})
      endif()
      get_source_file_property(skip ${file} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(defs ${file} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
      if(NOT defs)
        set(defs "")
      endif()
      if(file MATCHES "\\.cpp$" AND NOT skip)
        set(alone FALSE)
      endif()
    endif()
    list(LENGTH members size)
    if(size GREATER 0 AND ((alone AND A_ORDERED) OR NOT file OR NOT "${defs}" STREQUAL "${members_defs}" OR size EQUAL APP_UNITY_BATCH))
      if(size EQUAL 1)
        list(APPEND result ${members})
      else()
        set(batch ${dir}/${target}_${count}.cpp)
        math(EXPR count "${count} + 1")
        set(text "// Generated: compiles these sources as one.\n")
        foreach(member ${members})
          file(RELATIVE_PATH path ${dir} ${member})
          string(APPEND text "#include \"${path}\"\n")
        endforeach()
        file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
        if(members_defs)
          set_property(SOURCE ${batch} TARGET_DIRECTORY ${target} PROPERTY COMPILE_DEFINITIONS ${members_defs})
        endif()
        list(APPEND result ${batch})
      endif()
      set(members)
    endif()
    if(NOT file)
    elseif(alone)
      list(APPEND result ${file})
    else()
      list(APPEND members ${file})
      set(members_defs "${defs}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${result})
endfunction()

# Each test program runs with a network namespace and a virtual display of its own, so that the
# system's fixed ports are its run's alone and windows of programs run side by side never meet
# (see the script).
set(APP_ISOLATED ${CMAKE_SOURCE_DIR}/scripts/isolated.sh)

# app_tests(NAME LIB [extra deps...]): the tests/ folder of the current directory.
function(app_tests name lib)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT tests)
    return()
  endif()
  set(concurrent FALSE)
  # The filter matches "Concurrency" anywhere in a test's full name, so any mention in the
  # sources counts; a false hit only costs the ThreadSanitizer build one more executable.
  set(concurrent_tests)
  foreach(file ${tests})
    file(STRINGS ${file} hits REGEX "Concurrency|^ *(TYPED_)?TEST(_F|_P)?\\(")
    if(hits MATCHES "Concurrency" OR NOT hits)
      # A file with concurrency suites, or one of the folder's helpers (it defines no test).
      list(APPEND concurrent_tests ${file})
      if(hits MATCHES "Concurrency")
        set(concurrent TRUE)
      endif()
    endif()
  endforeach()
  # A ThreadSanitizer build runs only the concurrency suites, so it compiles only their files;
  # a folder it defines no test program for is left to the check of the configurations that do.
  set(tsan FALSE)
  if(APP_SANITIZE MATCHES "thread")
    if(NOT concurrent)
      app_layers_skip(${CMAKE_CURRENT_SOURCE_DIR}/tests)
      return()
    endif()
    set(tsan TRUE)
    set(tests ${concurrent_tests})
  endif()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE ${lib} ${ARGN} GTest::gtest_main GTest::gmock Threads::Threads)
  app_test_side(${name}_tests)
  target_compile_options(${name}_tests PRIVATE ${APP_WARNINGS})
  app_headers(${name}_tests PRIVATE FOLDER ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # Tests find their fixtures through TEST_FIXTURES_DIR and write through TEST_BINARY_DIR.
  app_path_definitions(${name}_tests
    TEST_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
    TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  app_unity(${name}_tests ORDERED)
  app_pch_use(${name}_tests test)
  set(registered)
  if(NOT tsan)
    add_test(NAME ${name} COMMAND ${APP_ISOLATED} $<TARGET_FILE:${name}_tests> --gtest_filter=-*Concurrency*)
    set(registered ${name})
  endif()
  if(concurrent)
    add_test(NAME ${name}_concurrency COMMAND ${APP_ISOLATED} $<TARGET_FILE:${name}_tests> --gtest_filter=*Concurrency*)
    set_tests_properties(${name}_concurrency PROPERTIES LABELS concurrency)
    list(APPEND registered ${name}_concurrency)
    set_property(GLOBAL APPEND PROPERTY APP_CONCURRENCY_TESTS ${name}_tests)
  endif()
  set_tests_properties(${registered} PROPERTIES TIMEOUT 900
    # No accessibility bus for windows opened by tests: nothing reads it, and GTK never
    # frees what it sets up for it.
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp;NO_AT_BRIDGE=1")
endfunction()

# app_executable(NAME SOURCES... DEPS targets...)
function(app_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${APP_WARNINGS})
endfunction()
