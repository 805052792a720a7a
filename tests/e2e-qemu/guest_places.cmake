# Places in the "guests" resource (see CMakeLists.txt) for the tests that run more than one
# guest. ctest adds these groups to the place each test holds already: one place per guest.
# The highest cost starts it first, while every place is free, not last and alone.
set_tests_properties(
  e2e_qemu.ManyQemuJobs.JobsStartedTogetherShareNothingAndOnesTroubleStaysItsOwn
  PROPERTIES RESOURCE_GROUPS "3,guests:1" COST 200)
