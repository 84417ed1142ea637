# Code signing in the build: one development identity in the build tree (made by
# tools/codesign), and programs signed after every link.

set(PATHMOOR_CODESIGN_IDENTITY ${PROJECT_BINARY_DIR}/codesign)
set(PATHMOOR_CODESIGN_ANCHOR ${PATHMOOR_CODESIGN_IDENTITY}/anchor.pem)

# pathmoor_sign_program(<target> IDENTIFIER <id> VERSION <bundle version>
#                       [INFO <Info.plist>] [ENTITLEMENTS <plist>])
# Writes "<program>.sig" beside the target's file after each link, so re-linking re-signs. INFO
# gives the signed info dictionary (VERSION then sets its CFBundleVersion).
function(pathmoor_sign_program target)
    cmake_parse_arguments(ARG "" "IDENTIFIER;VERSION;INFO;ENTITLEMENTS" "" ${ARGN})
    if(NOT ARG_IDENTIFIER OR NOT ARG_VERSION)
        message(FATAL_ERROR "pathmoor_sign_program(${target}) needs IDENTIFIER and VERSION")
    endif()
    set(options --identity ${PATHMOOR_CODESIGN_IDENTITY}
                --identifier ${ARG_IDENTIFIER} --version ${ARG_VERSION})
    if(ARG_INFO)
        list(APPEND options --info ${ARG_INFO})
    endif()
    if(ARG_ENTITLEMENTS)
        list(APPEND options --entitlements ${ARG_ENTITLEMENTS})
    endif()
    add_dependencies(${target} codesign_identity)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND pathmoor-codesign sign ${options} $<TARGET_FILE:${target}>
        COMMENT "Signing ${target}"
        VERBATIM)
endfunction()
