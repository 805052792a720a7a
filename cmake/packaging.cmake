# What `cmake --install` puts on a system and how CPack makes the .debs of it: the program, its
# manual page, the documents for job and image authors and the package's copyright and changelog
# in one package, the program's debug information in a second. The simulator and quarn-client
# are test tools and are never installed. With GK_SPLIT_DEBUG the debug information is split off
# here.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)

if(GK_SPLIT_DEBUG AND TARGET guestkeeper)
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

if(TARGET guestkeeper)
  install(TARGETS guestkeeper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(GK_SPLIT_DEBUG)
    # Where debuggers look for the file the binary links to: /usr/lib/debug/usr/bin for
    # /usr/bin/guestkeeper. Only on request (the debug component, and its package).
    install(FILES $<TARGET_FILE:guestkeeper>.debug
            DESTINATION lib/debug${CMAKE_INSTALL_FULL_BINDIR} COMPONENT debug EXCLUDE_FROM_ALL)
  else()
    # A plain build keeps its debug information in the build tree; what it installs is stripped.
    install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/guestkeeper\"
      RESULT_VARIABLE gk_strip_status)
      if(NOT gk_strip_status EQUAL 0)
        message(FATAL_ERROR \"stripping the installed guestkeeper failed\")
      endif()")
  endif()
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
set(gk_job_file_doc ${CMAKE_CURRENT_BINARY_DIR}/job-file.md.gz)
set(gk_image_guide ${CMAKE_CURRENT_BINARY_DIR}/image-guide.md.gz)
gk_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/docs/guestkeeper.1 ${gk_man_page})
gk_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog ${gk_deb_changelog})
gk_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/docs/job-file.md ${gk_job_file_doc})
gk_gzipped(${CMAKE_CURRENT_SOURCE_DIR}/docs/image-guide.md ${gk_image_guide})
add_custom_target(gk_install_docs ALL
  DEPENDS ${gk_man_page} ${gk_deb_changelog} ${gk_job_file_doc} ${gk_image_guide})

set(gk_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/guestkeeper)
install(FILES ${gk_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright ${gk_deb_changelog}
        ${gk_job_file_doc} ${gk_image_guide} DESTINATION ${gk_doc_dir})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/vbox_job.xml DESTINATION ${gk_doc_dir}/examples)
if(GK_SPLIT_DEBUG AND TARGET guestkeeper)
  # Every Debian package carries its own copyright and changelog.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/copyright ${gk_deb_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/guestkeeper-dbgsym COMPONENT debug
          EXCLUDE_FROM_ALL)
endif()

# The package's version is the project's; packaging/debian/changelog must name it first.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog gk_changelog_head LIMIT_COUNT 1)
if(NOT gk_changelog_head MATCHES "^guestkeeper \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}: "
                  "add its entry before making a package")
endif()

set(CPACK_GENERATOR DEB)
# One package per component: guestkeeper, and guestkeeper-dbgsym with the debug file (only for a
# build with GK_SPLIT_DEBUG, as the release preset makes).
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(GK_SPLIT_DEBUG AND TARGET guestkeeper)
  set(CPACK_COMPONENTS_ALL program debug)
else()
  set(CPACK_COMPONENTS_ALL program)
endif()
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME guestkeeper)
set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME guestkeeper-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "guestkeeper (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug symbols for guestkeeper
The debug information of the guestkeeper program of the same version, to
decode the stack addresses of its crash reports.")
set(CPACK_PACKAGE_NAME guestkeeper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(GK_PACKAGE_MAINTAINER "guestkeeper developers <guestkeeper@quarn.invalid>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_PACKAGE_CONTACT ${GK_PACKAGE_MAINTAINER})
# The first line of each description is its package's synopsis (CPack would put one summary
# above both packages' descriptions, so none is set).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "runs a QUARN volunteer-computing job in a VirtualBox or QEMU VM
guestkeeper is started by the QUARN client in a job's slot directory. It builds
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
# The split build's binary is stripped already.
if(GK_SPLIT_DEBUG)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
