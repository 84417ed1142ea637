# What the fuzz build compiles: the sources of ours that the fuzz targets reach through their
# includes, so that its second, instrumented compile skips the rest of the framework.

# Sets OUT to the .cpp files under framework/, helper/ and app/ that FILES reach: for each quoted
# include "<folder>/<path>/Name.h" the header itself (scanned in turn) and the sources beside it
# whose names begin with Name (Name.cpp, NameEvents.cpp). A source whose name follows no header it
# implements is not found, and its symbols then fail the fuzz link.
function(pathmoor_reached_sources out)
    set(pending ${ARGN})
    set(seen)
    set(reached)
    while(pending)
        list(POP_FRONT pending file)
        if(file IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${file})
        # A new include changes what is reached: scanning again is part of configuring.
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
        file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
        if(relative MATCHES "^(framework|helper|app)/.*\\.cpp$")
            list(APPEND reached ${file})
        endif()
        file(STRINGS ${file} includes REGEX "^#include \"(framework|helper|app)/")
        foreach(line ${includes})
            string(REGEX REPLACE "^#include \"([^\"]+)\\.h\".*" "\\1" stem "${line}")
            if(EXISTS ${PROJECT_SOURCE_DIR}/${stem}.h)
                list(APPEND pending ${PROJECT_SOURCE_DIR}/${stem}.h)
            endif()
            file(GLOB siblings ${PROJECT_SOURCE_DIR}/${stem}*.cpp)
            list(APPEND pending ${siblings})
        endforeach()
    endwhile()
    set(${out} ${reached} PARENT_SCOPE)
endfunction()
