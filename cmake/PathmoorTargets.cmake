# Shared settings for every target that is our own code.

# Warnings are errors on our code; third-party headers are included as system headers.
function(pathmoor_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII)
endfunction()

# A framework module: a static library named framework_<module>, whose headers are included as
# "framework/<module>/Name.h", and which joins the umbrella target `framework`.
function(pathmoor_framework_module module)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    set(target framework_${module})
    if(PATHMOOR_FUZZ)
        set(reached)
        foreach(source ${ARG_SOURCES})
            get_filename_component(path ${source} ABSOLUTE)
            if(path IN_LIST PATHMOOR_FUZZ_REACHED)
                list(APPEND reached ${source})
            endif()
        endforeach()
        set(ARG_SOURCES ${reached})
    endif()
    if(NOT ARG_SOURCES)
        # A module no fuzz target reaches still passes on what it links.
        add_library(${target} INTERFACE)
        target_link_libraries(${target} INTERFACE ${ARG_LIBS})
        target_link_libraries(framework INTERFACE ${target})
        return()
    endif()
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    pathmoor_target_defaults(${target})
    target_link_libraries(framework INTERFACE ${target})
endfunction()
