# Installing like a Debian program: the programs into bin/, their man pages (gzipped) into
# share/man/man1/, the README, the copyright file, the changelog (gzipped) and the example
# ambient sound into share/doc/anc/; and the
# Debian package of the same files, `cpack -G DEB` in the build directory (its Depends found
# by dpkg-shlibdeps). Programs that this build does not make (on Windows, anc-lab) are left
# out.
include(GNUInstallDirs)

if(WIN32)
    foreach(program IN LISTS ANC_PROGRAMS)
        if(TARGET ${program})
            install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        endif()
    endforeach()
    return()
endif()

find_program(GZIP gzip REQUIRED)
# The programs installed stripped, as the Debian package has them: without their debugging
# sections (and the build's paths in them) they are a fifth of the size. A program to debug
# is the one in the build tree.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
set(man_pages "")
foreach(program IN LISTS ANC_PROGRAMS)
    if(NOT TARGET ${program})
        continue()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # -n: no name or time stamp in the archive, so the same page gives the same bytes.
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                       COMMAND ${GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/${program}.1 > ${page}
                       DEPENDS ${PROJECT_SOURCE_DIR}/man/${program}.1
                       COMMENT "Compressing the man page of ${program}")
    list(APPEND man_pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The package's maintainer, also named in its changelog: whoever builds a package to hand on
# names themselves, with -DANC_PACKAGE_MAINTAINER="Name <address>" or, the Debian way, with
# DEBFULLNAME and DEBEMAIL set when the build is configured. The project has no address of its
# own: the default one is on localhost, which Debian's lintian refuses.
if(NOT "$ENV{DEBEMAIL}" STREQUAL "" AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(anc_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
    set(anc_maintainer "anc developers <anc@localhost>")
endif()
set(ANC_PACKAGE_MAINTAINER ${anc_maintainer} CACHE STRING
    "the Debian package's maintainer and changelog author, as Name <address>")
set(CPACK_PACKAGE_CONTACT ${ANC_PACKAGE_MAINTAINER})

# The Debian changelog of this version, gzipped like the man pages.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog
               @ONLY)
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND ${GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${changelog}
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
                   COMMENT "Compressing the changelog")
add_custom_target(man_pages ALL DEPENDS ${man_pages} ${changelog})
install(FILES README.md packaging/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/hum.wav DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME anc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "active noise control with an LMS adaptive filter")
# Lines of at most 79 characters, as Debian's tools want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A real-time demonstration of single-channel active noise control: a tone on\n"
    "the left channel, the anti-noise of a 128-tap LMS adaptive filter on the\n"
    "right, one microphone as the error signal, steered with single keys. anc\n"
    "runs on the sound devices (ALSA), anc-room in a virtual room without a sound\n"
    "card, anc-lab offline experiments.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # anc_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
