/*
 * Pins the values that start-up works out for a run: the CPU count as text, the offset that delays
 * the first checkpoint, and the names of the machine and its files. The tests share no state; each
 * builds its own input and compares plain results. name_machine fills in an existing VM object, so
 * the feature flags that decide which files get a name are set before the call.
 */
#include "driver/startup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "hypervisor/vbox_vm.h"
#include "records/app_init_data.h"
#include "util/text.h"

namespace {

TEST(Startup, CpuCount) {
    struct {
        double ncpus, override_value;
        const char* expected;
    } cases[] = {
        {4, 0, "4"},
        {0.5, 0, "1"},
        {0, 2.5, "3"},
        {4, 0.5, "1"},
        {1, 1, "1"},
        {3.2, 0, "4"},
        // Counts that are no numbers count as not given; the rest is held at 1 to INT_MAX.
        {4, INFINITY, "4"},
        {4, NAN, "4"},
        {NAN, 0, "1"},
        {INFINITY, 0, "1"},
        {0, -INFINITY, "1"},
        {0, 1e12, "2147483647"},
        {1e300, 0, "2147483647"},
        {4, -3, "1"},
    };
    // A finite, non-zero override wins over ncpus, and the count is rounded up: 2.5 gives 3, and
    // an override of 0.5 beats 4 CPUs and gives 1.
    for (const auto& c : cases)
        EXPECT_EQ(cpu_count_text(c.ncpus, c.override_value), c.expected)
            << c.ncpus << " " << c.override_value;
}

TEST(Startup, CheckpointOffsetIsAWholeNumberBelow600) {
    for (int r : {0, 1, 12345, 1 << 20, 999999999, INT_MAX}) {
        int offset = checkpoint_offset_from_random(r);
        EXPECT_GE(offset, 0) << r;
        EXPECT_LT(offset, 600) << r;
    }
    // The largest random number is expected to map to 100000 before the remainder is taken, which
    // gives 400.
    EXPECT_EQ(checkpoint_offset_from_random(INT_MAX), 100000 % 600);
    double seeded = seed_checkpoint_offset();
    EXPECT_GE(seeded, 0);
    EXPECT_LT(seeded, 600);
}

TEST(Startup, MachineNames) {
    APP_INIT_DATA aid;
    strcpy(aid.result_name, "job_42_0");
    aid.slot = 2;
    DRIVER_OPTIONS options;
    options.image_number = 3;

    vboxmanage::VBOX_VM vm;
    vm.enable_floppyio = true;
    vm.enable_cache_disk = true;
    name_machine(vm, aid, options, false);
    // Eight is the length of "job_42_0" without its terminating null; the first 16 hex digits of
    // the digest go into the machine's name.
    std::string digest =
        md5_of_block(reinterpret_cast<const unsigned char*>("job_42_0"), 8).substr(0, 16);
    EXPECT_EQ(vm.machine_base_name, "quarn_" + digest);
    EXPECT_EQ(vm.machine_description, "job_42_0");
    EXPECT_EQ(vm.disk_image_file, "vm_image_3.vdi");
    EXPECT_EQ(vm.floppy_image_file, "vm_floppy_2.img");
    EXPECT_EQ(vm.cache_disk_file, "vm_cache.vdi");
    EXPECT_EQ(vm.iso_image_file, "");

    vboxmanage::VBOX_VM standalone;
    standalone.enable_floppyio = true;
    standalone.enable_isocontextualization = true;
    name_machine(standalone, aid, options, true);
    EXPECT_EQ(standalone.machine_base_name, "quarn_standalone");
    EXPECT_EQ(standalone.machine_description, "standalone");
    EXPECT_EQ(standalone.disk_image_file, "vm_image.vdi");  // "--vmimage" has no effect
    EXPECT_EQ(standalone.floppy_image_file, "vm_floppy.img");
    EXPECT_EQ(standalone.iso_image_file, "vm_isocontext.iso");
}

}  // namespace
