# The Debian package's programs: the same sources and libraries as those `cmake --install` lays
# down, linked with the package's layout of the paths table (framework/core/QFPathsLayout.cpp).
# Those the package carries are stripped, their debug information kept apart for the debug package,
# before pathmoor_sign_program signs them: a signature covers the file's bytes as packed. Debian's
# hardening flags are on every program of the build (cmake/PathmoorHardening.cmake).

set(PATHMOOR_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)

# pathmoor_package_layout(<target>): links <target> with the package's layout.
function(pathmoor_package_layout target)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:framework_core_package_layout>)
endfunction()

# pathmoor_package_program(<target>): the package's layout, and stripped after each link; call it
# before pathmoor_sign_program, whose signing then comes after the strip.
function(pathmoor_package_program target)
    pathmoor_package_layout(${target})
    set(debug ${PATHMOOR_PACKAGE_DIR}/debug/${target})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${PROJECT_SOURCE_DIR}/packaging/split-debug-information $<TARGET_FILE:${target}>
                ${debug}
        COMMENT "Stripping ${target}, its debug information apart"
        VERBATIM)
    install(DIRECTORY ${debug}/ DESTINATION /usr/lib/debug COMPONENT dbgsym EXCLUDE_FROM_ALL)
endfunction()
