/*
 * Checks how the host record is read from XML, either in full or limited to benchmark fields, and
 * how it is written with its two optional parts. The parsing helper fills a record owned by the
 * test, so values set beforehand can show what a parse leaves alone. The last case joins both
 * directions by reading written text back and comparing the records.
 */
#include "records/host_info.h"

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "support/record_compare.h"

namespace {

// Takes the record by reference and returns the parse result, so a test can prepare fields first
// and inspect them even after a failure.
int parse_host(const std::string& body, HOST_INFO& h, bool benchmarks_only = false) {
    return parse_element("<host_info>" + body + "</host_info>",
                         [&](XML_READER& r) { return h.parse(r, benchmarks_only); });
}

// net and coprocs go straight to the writer, letting one record be rendered with and without its
// optional parts.
std::string written(const HOST_INFO& h, bool net, bool coprocs) {
    return written_by([&](FILE* f) {
        TEXT_STREAM out(f);
        EXPECT_EQ(h.write(out, net, coprocs), 0);
    });
}

// Benchmark figures lose their sign on reading, so -3e9 is stored as 3e9 and -2.5 as 2.5.
TEST(HostInfo, FeaturesLowerCaseAndBenchmarksAbsolute) {
    HOST_INFO h;
    ASSERT_EQ(parse_host("<p_features>FPU VME SSE2 VMX</p_features>"
                         "<p_fpops>-3e9</p_fpops><p_iops>-2.5</p_iops><p_membw>7</p_membw>"
                         "<p_vendor>GenuineIntel</p_vendor><p_ncpus>8</p_ncpus>"
                         "<os_name>Linux</os_name><virtualbox_version>7.0.12</virtualbox_version>",
                         h),
              0);
    EXPECT_STREQ(h.p_features, "fpu vme sse2 vmx");
    EXPECT_EQ(h.p_fpops, 3e9);
    EXPECT_EQ(h.p_iops, 2.5);
    EXPECT_EQ(h.p_membw, 7);
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");  // only the features are folded
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.virtualbox_version, "7.0.12");
}

TEST(HostInfo, BenchmarksOnlyTakesTheSixBenchmarkFields) {
    HOST_INFO h;
    // A value different from both the default and the 16 in the input, so the later check can tell
    // an ignored element from an overwritten or reset field.
    h.p_ncpus = 2;
    ASSERT_EQ(parse_host("<p_fpops>1</p_fpops><p_iops>2</p_iops><p_membw>3</p_membw>"
                         "<p_calculated>4</p_calculated>"
                         "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                         "<host_cpid>abc</host_cpid><p_ncpus>16</p_ncpus>"
                         "<p_features>VMX</p_features><os_name>Linux</os_name>",
                         h, true),
              0);
    EXPECT_EQ(h.p_fpops, 1);
    EXPECT_EQ(h.p_iops, 2);
    EXPECT_EQ(h.p_membw, 3);
    EXPECT_EQ(h.p_calculated, 4);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_STREQ(h.host_cpid, "abc");
    EXPECT_EQ(h.p_ncpus, 2);
    EXPECT_STREQ(h.p_features, "");
    EXPECT_STREQ(h.os_name, "");
}

// The nested elements reuse the name p_ncpus with 77 and 99. If a skip ended too soon, one of
// those could be taken as the host's own count. The real value of 4 comes last and shows that
// reading resumes at the right place.
TEST(HostInfo, DeviceDescriptionsAreSkippedWhole) {
    HOST_INFO h;
    std::string opencl =
        "<opencl_cpu_prop><platform_vendor>x</platform_vendor>"
        "<p_ncpus>99</p_ncpus></opencl_cpu_prop>";
    ASSERT_EQ(parse_host("<coprocs><coproc_cuda><p_ncpus>77</p_ncpus><count>1</count>"
                         "</coproc_cuda></coprocs>" +
                             opencl + opencl + opencl + opencl + opencl + "<p_ncpus>4</p_ncpus>",
                         h),
              0);
    EXPECT_EQ(h.num_opencl_cpu_platforms, 4);  // the fifth is skipped
    EXPECT_EQ(h.p_ncpus, 4);                   // nothing inside the skipped elements was taken
}

TEST(HostInfo, WrittenOnlyFieldsAreIgnoredWhenParsed) {
    HOST_INFO h;
    ASSERT_EQ(parse_host("<product_name>Laptop</product_name><mac_address>aa:bb</mac_address>"
                         "<unknown><timezone>5</timezone></unknown>",
                         h),
              0);
    EXPECT_STREQ(h.product_name, "");
    EXPECT_STREQ(h.mac_address, "");
    // An unknown element's children are met as items of their own.
    EXPECT_EQ(h.timezone, 5);
}

// Reading up to the missing end tag still takes effect: the count of 3 is stored although the
// result is an error.
TEST(HostInfo, EarlyEndIsAnError) {
    HOST_INFO h;
    EXPECT_EQ(parse_element("<host_info><p_ncpus>3</p_ncpus>",
                            [&](XML_READER& r) { return h.parse(r, false); }),
              -112);
    EXPECT_EQ(h.p_ncpus, 3);
}

TEST(HostInfo, WriterOptionsAndEscaping) {
    HOST_INFO h;
    copy_bounded(h.domain_name, "box.example", sizeof h.domain_name);
    copy_bounded(h.p_model, "Fast <CPU> & more", sizeof h.p_model);
    copy_bounded(h.product_name, "Laptop", sizeof h.product_name);

    std::string full = written(h, true, true);
    // rfind with position 0 can only match at the start, so this is a prefix test. An empty
    // ip_addr is still written as an empty element.
    EXPECT_EQ(full.rfind("<host_info>\n    <timezone>0</timezone>\n"
                         "    <domain_name>box.example</domain_name>\n    <ip_addr></ip_addr>\n",
                         0),
              0u)
        << full;
    // Only the opening bracket and the ampersand are escaped; the closing bracket is written as it
    // is.
    EXPECT_NE(full.find("    <p_model>Fast &lt;CPU> &amp; more</p_model>\n"), std::string::npos);
    EXPECT_NE(full.find("    <product_name>Laptop</product_name>\n"), std::string::npos);
    // With no address set, this element is left out altogether even though network details were
    // asked for.
    EXPECT_EQ(full.find("mac_address"), std::string::npos);
    EXPECT_EQ(full.find("virtualbox_version"), std::string::npos);
    std::string tail = "    <coprocs>\n    </coprocs>\n</host_info>\n";
    // With no devices in the record, the coprocs element is still written, just empty, as the last
    // item.
    EXPECT_EQ(full.substr(full.size() - tail.size()), tail);

    std::string bare = written(h, false, false);
    EXPECT_EQ(bare.find("domain_name"), std::string::npos);
    EXPECT_EQ(bare.find("coprocs"), std::string::npos);

    HOST_INFO back;
    // Reads back the full form, since the bare one lacks domain_name and could not restore it.
    ASSERT_EQ(parse_element(full, [&](XML_READER& r) { return back.parse(r, false); }), 0);
    HOST_INFO expected = h;
    expected.product_name[0] = 0;  // written, never parsed
    EXPECT_TRUE(test_support::same_fields(back, expected));
}

}  // namespace
