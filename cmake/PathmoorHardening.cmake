# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all): fortified library calls, the stack protector, format
# checks, and a relocation table made read-only before the program runs (relro, now). They go on
# every program and library of the build, so the package's programs and all the code they link are
# built the way Debian builds its own packages. Only the hardening flags are taken: the build type
# keeps choosing optimisation and debug information. Fortification needs optimisation, so it is
# left out of unoptimised builds (their warning about it would fail -Werror).

find_program(PATHMOOR_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT PATHMOOR_DPKG_BUILDFLAGS)
    message(WARNING "dpkg-buildflags not found (dpkg-dev): the programs are built without "
                    "Debian's hardening flags")
    return()
endif()

foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${PATHMOOR_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag IN LISTS flags)
        if(flag MATCHES "^-D_FORTIFY_SOURCE=")
            add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${flag}>)
        elseif(flag MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-Wformat|-Werror=format-security)")
            add_compile_options(${flag})
        elseif(flag MATCHES "^-Wl,-z,(relro|now)$")
            add_link_options(${flag})
        endif()
    endforeach()
endforeach()
