# Warnings and sanitizers shared by every target of the project.
function(tarnwick_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
  if(TARNWICK_SANITIZE)
    # GCC's flow analysis misreads the instrumented code (std::regex, std::function) as reading uninitialised
    # memory; the plain build keeps that warning.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -Wno-maybe-uninitialized)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# What every test program, and every process it starts, runs with. The database driver keeps no counters in
# /dev/shm: it names their file after the process and removes it only at a normal end, so each process a test
# kills left one behind, and a later process given the same id had the driver print a warning into the output
# a test reads.
set(TARNWICK_TEST_ENVIRONMENT "TARNWICK_BUILD_DIR=${CMAKE_BINARY_DIR}" "MONGOC_DISABLE_SHM=1")

# tarnwick_add_test(NAME LABEL label SOURCES ... LIBS ...)
# One test program per group of related cases; CTest runs it under its label.
function(tarnwick_add_test name)
  cmake_parse_arguments(T "STANDALONE;WIDGETS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tarnwick_target_options(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_STANDALONE)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  elseif(T_WIDGETS)
    target_link_libraries(${name} PRIVATE testmain_widgets ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE testmain_gui ${T_LIBS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  add_dependencies(${name} builtin_face)  # the build tree is the tests' application folder
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(env ${TARNWICK_TEST_ENVIRONMENT})
  if(TARNWICK_SANITIZE)
    # Libraries' deliberate process-lifetime caches that the leak checker cannot trace (tests/lsan.supp).
    list(APPEND env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  if(T_LABEL STREQUAL "unit" OR T_LABEL STREQUAL "db" OR T_LABEL STREQUAL "ui")
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# Copies the built-in resources into the build tree and links the system's fonts and driver,
# so that the build directory works as the application directory.
function(tarnwick_install_resources)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/resource/font ${CMAKE_BINARY_DIR}/resource/img
       ${CMAKE_BINARY_DIR}/resource/icons ${CMAKE_BINARY_DIR}/bin)
  file(GLOB imgs ${CMAKE_SOURCE_DIR}/resource/img/*)
  if(imgs)
    file(COPY ${imgs} DESTINATION ${CMAKE_BINARY_DIR}/resource/img)
  endif()
  file(GLOB icons ${CMAKE_SOURCE_DIR}/resource/icons/*)
  if(icons)
    file(COPY ${icons} DESTINATION ${CMAKE_BINARY_DIR}/resource/icons)
  endif()
  # The built-in Song face: the Simplified Chinese face of Noto Serif CJK, one design for Simplified and Traditional
  # characters with proportional Latin letters. It is taken out of its collection keeping every character it maps
  # but only the layout features horizontal text uses, which leaves out the glyph variants of the other regions,
  # and its CFF outlines are then converted to TrueType ones (cmake/truetype_outlines.py): cairo reads and rewrites
  # a CFF face's whole outline table for every PDF, but copies only the glyphs a document uses from a TrueType one.
  # The conversion takes about half a minute of two cores, once per build tree.
  set(song /usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc)
  set(fallback /usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf)
  set(symbols /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf)
  foreach(f ${song} ${fallback} ${symbols})
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "${f} is missing: run scripts/setup")
    endif()
  endforeach()
  find_program(HB_SUBSET hb-subset REQUIRED)
  # Debian's own interpreter, whose fontTools comes from python3-fonttools.
  set(font_python /usr/bin/python3)
  execute_process(COMMAND ${font_python} -c "import fontTools.pens.cu2quPen" RESULT_VARIABLE no_fonttools
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT no_fonttools EQUAL 0)
    message(FATAL_ERROR "${font_python} cannot import fontTools: run scripts/setup")
  endif()
  set(simsun ${CMAKE_BINARY_DIR}/resource/font/SimSun.ttf)
  set(cff_face ${CMAKE_BINARY_DIR}/CMakeFiles/SimSun-cff.otf)
  set(convert ${CMAKE_SOURCE_DIR}/cmake/truetype_outlines.py)
  add_custom_command(
    OUTPUT ${simsun}
    COMMAND ${HB_SUBSET} --face-index=2 ${song} --unicodes=* --layout-features=ccmp,mark,mkmk,kern,liga,calt,clig,rlig
            --output-file=${cff_face}
    COMMAND ${font_python} ${convert} ${cff_face} ${simsun}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${cff_face}
    DEPENDS ${song} ${convert}
    COMMENT "Making the built-in face resource/font/SimSun.ttf (TrueType outlines)"
    VERBATIM)
  add_custom_target(builtin_face ALL DEPENDS ${simsun})
  # The libraries that read the face wait for it, and so does every test program (tarnwick_add_test).
  add_dependencies(export builtin_face)
  add_dependencies(ui builtin_face)
  file(COPY_FILE ${fallback} ${CMAKE_BINARY_DIR}/resource/font/DroidSansFallbackFull.ttf ONLY_IF_DIFFERENT)
  file(COPY_FILE ${symbols} ${CMAKE_BINARY_DIR}/resource/font/Symbola.ttf ONLY_IF_DIFFERENT)
  if(EXISTS /usr/bin/chromedriver)
    file(CREATE_LINK /usr/bin/chromedriver ${CMAKE_BINARY_DIR}/bin/chromedriver SYMBOLIC)
  endif()
endfunction()
