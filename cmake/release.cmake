# Switches for release builds and packagers: the usual BUILD_TESTING, a switch to leave the
# tools out, the portable static build, the debug information split off, and a build id in
# every binary. Included right after
# the project's options, before any target exists, so that its link options reach them all.

option(BUILD_TESTING "Build the tests (GK_TESTS=OFF also leaves them out)" ON)
option(GK_TOOLS "Build the VBoxManage simulator and quarn-client (the tests need them)" ON)
option(GK_PORTABLE
  "Fully static guestkeeper and tools; guestkeeper stripped, its debug information in guestkeeper.debug"
  OFF)
option(GK_SPLIT_DEBUG
  "guestkeeper stripped, its debug information in guestkeeper.debug beside it (always for GK_PORTABLE)"
  OFF)
if(GK_PORTABLE)
  set(GK_SPLIT_DEBUG ON)
endif()

# GK_TESTS is the project's own name for BUILD_TESTING: either one turns the tests off.
if(GK_TESTS AND NOT BUILD_TESTING)
  set(GK_TESTS OFF)
endif()
if(GK_TESTS AND NOT GK_TOOLS)
  message(STATUS "Tests left out: they run the simulator and quarn-client, which GK_TOOLS=OFF leaves out")
  set(GK_TESTS OFF)
endif()
if(GK_TESTS AND GK_PORTABLE)
  # The end-to-end tests speed up the program's clocks through a preloaded library, which a
  # static program never loads.
  message(STATUS "Tests left out: the portable build is static")
  set(GK_TESTS OFF)
endif()

# The build id ties a stripped binary to the debug information kept beside it; the crash
# report and --version print it.
add_link_options(-Wl,--build-id=sha1)

if(GK_PORTABLE)
  if(GK_SANITIZE OR GK_TSAN OR GK_FUZZ)
    message(FATAL_ERROR "GK_PORTABLE cannot be combined with GK_SANITIZE, GK_TSAN or GK_FUZZ")
  endif()
  # Static and not position-independent: static glibc cannot start a static PIE whose
  # position-independent code uses thread-local storage, and fixed addresses let a crash trace
  # be decoded with the debug file alone.
  add_link_options(-static -no-pie)
endif()
