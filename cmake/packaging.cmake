# What `cmake --install` puts on a system and how CPack makes a .deb of it: the program, its
# manual page and the package's copyright and changelog. The simulator and quarn-client are test
# tools and are never installed. For a portable build, the debug information is split off here.
include(GNUInstallDirs)

if(TARGET guestkeeper)
  install(TARGETS guestkeeper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(GK_PORTABLE AND TARGET guestkeeper)
  # The debug information goes beside the binary (guestkeeper.debug, same build id), and the
  # binary keeps only a link to it.
  add_custom_command(TARGET guestkeeper POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:guestkeeper>
            $<TARGET_FILE:guestkeeper>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:guestkeeper>.debug
            $<TARGET_FILE:guestkeeper>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:guestkeeper>
    COMMENT "Keeping guestkeeper's debug information in guestkeeper.debug, stripping guestkeeper"
    VERBATIM)
endif()

# Compressed as Debian policy asks, for the package and plain installs alike.
function(gk_gzipped source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gzip_file.cmake
    DEPENDS ${source} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/gzip_file.cmake VERBATIM)
endfunction()
set(gk_man_page ${CMAKE_CURRENT_BINARY_DIR}/guestkeeper.1.gz)
set(gk_deb_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
gk_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/docs/guestkeeper.1 ${gk_man_page})
gk_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog ${gk_deb_changelog})
add_custom_target(gk_install_docs ALL DEPENDS ${gk_man_page} ${gk_deb_changelog})

install(FILES ${gk_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright ${gk_deb_changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/guestkeeper)

# The package's version is the project's; packaging/debian/changelog must name it first.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog gk_changelog_head LIMIT_COUNT 1)
if(NOT gk_changelog_head MATCHES "^guestkeeper \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}: "
                  "add its entry before making a package")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME guestkeeper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(GK_PACKAGE_MAINTAINER "guestkeeper developers <guestkeeper@quarn.invalid>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_PACKAGE_CONTACT ${GK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "runs a QUARN volunteer-computing job in a VirtualBox or QEMU VM")
# The summary is the synopsis; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "guestkeeper is started by the QUARN client in a job's slot directory. It builds
and registers the job's virtual machine through VBoxManage, or with QEMU when
the job file holds <hypervisor>qemu</hypervisor>, starts it headless and
supervises it: it turns snapshots into checkpoints so that an interrupted job
resumes from its last one, obeys the client's suspend, resume, quit and abort
requests and its CPU and network limits, exchanges files with the guest, and
forwards the guest's trickle messages and intermediate results.
.
VirtualBox must be installed for it to run VirtualBox jobs. QEMU jobs need
QEMU 6.0 or later (qemu-system-x86_64 and qemu-img, from the packages
qemu-system-x86 and qemu-utils), and read and write access to /dev/kvm to run
under KVM instead of the slower TCG emulation.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
