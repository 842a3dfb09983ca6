# The source folders stack in one direction (README.md, Layout), and the build keeps them so:
#
# - each folder is its own static library linking only the libraries of the folders below it;
# - each library sees, as include path, a folder of links to its own source folder and those
#   below it and nothing else, so `#include "editor/..."` from dsp/ is a compile error;
# - each library is linked whole, once, against only the libraries below it into a small
#   program of its own, so a call into a folder above (a declaration written by hand, with
#   no include) is an undefined reference when the library is built.
#
# Folders are globbed, so a new file joins its folder's library on the next build.

set(PARLO_LAYER_TREES "${CMAKE_BINARY_DIR}/layers")
set(PARLO_LAYER_CHECK_MAIN "${CMAKE_BINARY_DIR}/layers/check-main.cpp")
file(WRITE "${PARLO_LAYER_CHECK_MAIN}.in" "int main() { return 0; }\n")
configure_file("${PARLO_LAYER_CHECK_MAIN}.in" "${PARLO_LAYER_CHECK_MAIN}" COPYONLY)

# The folders declared so far, bottom first, and the library of the top one.
set(PARLO_LAYER_FOLDERS "")
set(PARLO_LAYER_TOP "")

# parlo_add_layer(FOLDER TARGET [EXCLUDE regex] [LINKS library...])
# Declares the next folder up: its *.cpp files make the library TARGET, which links the library
# of the folder declared before it (and through it every one below) and LINKS (outside
# libraries), and may include its own folder and those below. Sources matching EXCLUDE (a
# program's main) stay out of the library.
function(parlo_add_layer folder target)
    cmake_parse_arguments(LAYER "" "EXCLUDE" "LINKS" ${ARGN})

    set(tree "${PARLO_LAYER_TREES}/${folder}")
    file(MAKE_DIRECTORY "${tree}")
    file(GLOB stale LIST_DIRECTORIES true "${tree}/*")
    if(stale)
        file(REMOVE ${stale})
    endif()
    foreach(visible IN LISTS PARLO_LAYER_FOLDERS ITEMS ${folder})
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${visible}" "${tree}/${visible}" SYMBOLIC)
    endforeach()

    file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    if(LAYER_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${LAYER_EXCLUDE}")
    endif()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${tree}")
    target_link_libraries(${target} PUBLIC ${PARLO_LAYER_TOP} ${LAYER_LINKS})
    target_compile_options(${target} PRIVATE ${PARLO_WARNINGS})

    add_executable(${target}_link_check "${PARLO_LAYER_CHECK_MAIN}")
    target_link_libraries(${target}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
    set_target_properties(${target}_link_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PARLO_LAYER_TREES}")

    list(APPEND PARLO_LAYER_FOLDERS ${folder})
    set(PARLO_LAYER_FOLDERS ${PARLO_LAYER_FOLDERS} PARENT_SCOPE)
    set(PARLO_LAYER_TOP ${target} PARENT_SCOPE)
endfunction()
