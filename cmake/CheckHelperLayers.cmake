# @brief Fails when a helper source includes a folder its own folder may not use.
#
# Run as `cmake -DHELPER_DIR=<helper> -P CheckHelperLayers.cmake` (a build target and a test). A
# folder may include itself, the framework and the folders listed for it: service -> commands ->
# the rest, engines -> connections, the OpenVPN engine -> webrequest, everything -> system. A
# folder not listed here may include only system, so a new folder has to be placed in the table
# before it can reach further.

cmake_minimum_required(VERSION 3.25)

set(layers
    "service:commands,connections,ostrelle,openvpn,install,tasks,dns,webrequest,system"
    "commands:connections,tasks,dns,system"
    "ostrelle:connections,system"
    "openvpn:connections,tasks,webrequest,system"
    "connections:system"
    "tasks:system"
    "dns:system"
    "install:system"
    "system:")

foreach(entry IN LISTS layers)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 folder)
    list(LENGTH parts count)
    set(allowed_${folder} "")
    if(count GREATER 1)
        list(GET parts 1 uses)
        string(REPLACE "," ";" allowed_${folder} "${uses}")
    endif()
    set(listed_${folder} TRUE)
endforeach()

file(GLOB_RECURSE sources RELATIVE "${HELPER_DIR}" "${HELPER_DIR}/*.h" "${HELPER_DIR}/*.cpp"
     "${HELPER_DIR}/*.in")
set(violations "")
foreach(source IN LISTS sources)
    string(REGEX MATCH "^[^/]+" folder "${source}")
    if(folder STREQUAL source)
        continue() # a file at the top of helper/
    endif()
    if(NOT listed_${folder})
        set(allowed_${folder} system)
    endif()
    file(STRINGS "${HELPER_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"helper/")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE ".*\"helper/([^/\"]+)/.*" "\\1" target "${line}")
        if(target STREQUAL folder)
            continue()
        endif()
        list(FIND allowed_${folder} "${target}" found)
        if(found EQUAL -1)
            string(STRIP "${line}" line)
            string(APPEND violations "  helper/${source}: ${line} (${folder} may not use ${target})\n")
        endif()
    endforeach()
endforeach()

if(violations)
    message(FATAL_ERROR "Helper includes against the direction of dependencies:\n${violations}")
endif()
