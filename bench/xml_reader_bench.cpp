// The XML reader parsing a 16 KiB init-data-like file against the least any reader of that file
// does: fgetc over every byte. Budget: at most 4 times the plain loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "util/xml.h"

namespace {

// Compared in main with the parse time divided by the plain loop's time, so it is a pure ratio and
// does not depend on the time unit.
constexpr double kBudget = 4.0;
// Exact size of the sample in bytes. init_data_text builds up to it, and both benchmarks read the
// same file.
constexpr size_t kFileSize = 16 * 1024;

// Set by main once the file is fully written and before the benchmarks run, since both open it by
// this name in every iteration.
std::string sample_path;

// Shaped like the client's init data: scalar fields, a verbatim project-preferences block, nested
// host and preference records, and a tail of repeated file references.
std::string init_data_text() {
    // The escaped ampersands and angle brackets, the empty elements and the XML comment give the
    // parser more than plain text to handle.
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app_init_data>\n"
        "<major_version>7</major_version>\n<minor_version>20</minor_version>\n"
        "<release>2</release>\n<app_version>812</app_version>\n"
        "<app_name>guestkeeper</app_name>\n<project_preferences>\n"
        "<max_jobs>4</max_jobs>\n<max_cpus>2</max_cpus>\n</project_preferences>\n"
        "<project_dir>/var/lib/quarn-client/projects/example.org_project</project_dir>\n"
        "<quarn_dir>/var/lib/quarn-client</quarn_dir>\n"
        "<authenticator>0123456789abcdef0123456789abcdef</authenticator>\n"
        "<wu_name>job_2026_12_22_a&amp;b_0001</wu_name>\n"
        "<result_name>job_2026_12_22_a&amp;b_0001_0</result_name>\n"
        "<user_name>Volunteer &lt;one&gt;</user_name>\n<team_name></team_name>\n"
        "<hostid>123456</hostid>\n<slot>3</slot>\n<client_pid>4242</client_pid>\n"
        "<user_total_credit>123456.789000</user_total_credit>\n"
        "<rsc_fpops_est>3600000000000.000000</rsc_fpops_est>\n"
        "<rsc_memory_bound>2147483648.000000</rsc_memory_bound>\n"
        "<computation_deadline>1767225600.000000</computation_deadline>\n"
        "<fraction_done_start>0.000000</fraction_done_start>\n"
        "<checkpoint_period>600.000000</checkpoint_period>\n"
        "<no_priority_change/>\n<vbox_window>0</vbox_window>\n"
        "<!-- preferences follow -->\n<global_preferences>\n"
        "   <run_on_batteries>0</run_on_batteries>\n   <run_if_user_active>1</run_if_user_active>\n"
        "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
        "   <start_hour>0.000000</start_hour>\n   <end_hour>0.000000</end_hour>\n"
        "   <day_prefs>\n      <day_of_week>1</day_of_week>\n"
        "      <cpu_start_hour>8.000000</cpu_start_hour>\n"
        "      <cpu_end_hour>18.000000</cpu_end_hour>\n   </day_prefs>\n"
        "   <max_ncpus_pct>100.000000</max_ncpus_pct>\n"
        "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
        "   <disk_max_used_gb>100.000000</disk_max_used_gb>\n"
        "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n</global_preferences>\n"
        "<host_info>\n   <timezone>3600</timezone>\n   "
        "<domain_name>host.example.org</domain_name>\n"
        "   <ip_addr>192.168.1.10</ip_addr>\n   <p_ncpus>8</p_ncpus>\n"
        "   <p_vendor>GenuineIntel</p_vendor>\n"
        "   <p_model>Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz [Family 6 Model 158]</p_model>\n"
        "   <p_features>fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 "
        "clflush dts acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm "
        "vmx</p_features>\n"
        "   <p_fpops>4500000000.000000</p_fpops>\n   <m_nbytes>16777216000.000000</m_nbytes>\n"
        "   <os_name>Linux Debian</os_name>\n"
        "   <os_version>Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64]</os_version>\n"
        "</host_info>\n<proxy_info>\n   <socks_server_name></socks_server_name>\n"
        "   <socks_server_port>80</socks_server_port>\n   <http_server_port>80</http_server_port>\n"
        "   <no_proxy></no_proxy>\n</proxy_info>\n";
    // The 200 bytes held back leave room for one more record and the closing tag. A record takes
    // about 148 bytes and the tag 17, so a round that starts at 16183 bytes ends near 16348, still
    // below the 16383 of the resize. Longer records need a larger reserve, or the resize would cut
    // the closing tag off.
    for (int i = 0; s.size() < kFileSize - 200; i++) {
        s += "<file_ref>\n   <file_name>vm_image_" + std::to_string(i) +
             ".vdi</file_name>\n   <open_name>vm_image.vdi</open_name>\n   <main_program/>\n"
             "   <size>" +
             std::to_string(1048576 * (i + 1)) + "</size>\n</file_ref>\n";
    }
    s += "</app_init_data>\n";
    // Pads with spaces after the closing tag; the newline then brings the text to exactly 16384
    // bytes.
    s.resize(kFileSize - 1, ' ');
    s += "\n";
    return s;
}

// Opening and closing the file are inside the timed loop here as they are in xml_reader_parse, so
// both sides of the ratio carry that cost.
void fgetc_loop(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = std::fopen(sample_path.c_str(), "r");
        long sum = 0;
        // An int, because fgetc returns EOF outside the range of byte values; a char could confuse
        // the two.
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            sum += c;
        }
        std::fclose(f);
        // Keeps the sum in use, so the compiler cannot drop the work of the loop.
        benchmark::DoNotOptimize(sum);
    }
}

// A record parser's loop: each element offered to the take operations in turn, unknown ones
// skipped, the project preferences kept verbatim.
void xml_reader_parse(benchmark::State& state) {
    // Declared outside the timed loop because the counter after it reads the value.
    size_t fields = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(sample_path.c_str(), "r");
        TEXT_STREAM ts(f);
        XML_READER r(&ts);
        if (!r.expect_root("app_init_data")) {
            // After SkipWithError the loop has to be left by hand, and the file closed first
            // because the break passes over the fclose below.
            state.SkipWithError("bad root");
            std::fclose(f);
            break;
        }
        char name[256], text[256];
        std::string s;
        int i = 0;
        double d = 0;
        bool b = false;
        std::uint64_t u = 0;
        // Starts again with each pass, so the counter shows the fields of one parse and not a
        // total that grows with the iterations.
        fields = 0;
        // next_item returns true when there is nothing more to read, so a text without its closing
        // tag ends the loop too.
        while (!r.next_item()) {
            if (!r.item_is_tag) {
                continue;
            }
            if (r.item_equals("/app_init_data")) {
                break;
            }
            // Tested before the take operations and the skip at the end, which would otherwise
            // pass over the block. gather_element is given the FILE itself, the one the reader's
            // stream was made on, and the buffer it hands back on success is freed here.
            if (r.item_equals("project_preferences")) {
                char* prefs = nullptr;
                if (gather_element(f, "project_preferences", &prefs) == 0) {
                    std::free(prefs);
                }
                fields++;
                continue;
            }
            // The first operation that takes the element ends the chain, so an element's cost
            // grows with its place in it: each size is offered to 37 others first. The targets are
            // shared and overwritten, as only the work counts.
            if (r.take_int("major_version", i) || r.take_int("minor_version", i) ||
                r.take_int("release", i) || r.take_int("app_version", i) ||
                r.take_chars("app_name", name, sizeof name) ||
                r.take_chars("project_dir", text, sizeof text) ||
                r.take_chars("quarn_dir", text, sizeof text) ||
                r.take_chars("authenticator", text, sizeof text) ||
                r.take_chars("wu_name", name, sizeof name) ||
                r.take_chars("result_name", name, sizeof name) ||
                r.take_chars("user_name", name, sizeof name) ||
                r.take_chars("team_name", name, sizeof name) || r.take_int("hostid", i) ||
                r.take_int("slot", i) || r.take_int("client_pid", i) ||
                r.take_double("user_total_credit", d) || r.take_double("rsc_fpops_est", d) ||
                r.take_double("rsc_memory_bound", d) || r.take_double("computation_deadline", d) ||
                r.take_double("fraction_done_start", d) || r.take_double("checkpoint_period", d) ||
                r.take_bool("no_priority_change", b) || r.take_bool("vbox_window", b) ||
                r.take_int("timezone", i) || r.take_chars("domain_name", text, sizeof text) ||
                r.take_chars("ip_addr", text, sizeof text) || r.take_int("p_ncpus", i) ||
                r.take_chars("p_vendor", text, sizeof text) ||
                r.take_chars("p_model", text, sizeof text) || r.take_string("p_features", s) ||
                r.take_double("p_fpops", d) || r.take_double("m_nbytes", d) ||
                r.take_chars("os_name", text, sizeof text) ||
                r.take_chars("os_version", text, sizeof text) ||
                r.take_chars("file_name", text, sizeof text) ||
                r.take_chars("open_name", text, sizeof text) || r.take_bool("main_program", b) ||
                r.take_u64("size", u)) {
                fields++;
                continue;
            }
            // Records that hold further records open and close around their fields.
            if (r.item_equals("host_info") || r.item_equals("/host_info") ||
                r.item_equals("file_ref") || r.item_equals("/file_ref")) {
                // Only the tag is passed over, so the fields inside come up as items of their own.
                // Skipping the element would lose them.
                continue;
            }
            // Reached by global_preferences and proxy_info, whose names no test above matches.
            r.skip_element(r.item, false, "bench");
        }
        std::fclose(f);
        benchmark::DoNotOptimize(fields);
    }
    state.counters["fields"] = static_cast<double>(fields);
}

// The function names are also the keys main looks up in the reporter's times, so a rename has to
// be made in both places.
BENCHMARK(fgetc_loop)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(xml_reader_parse)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A writable array, because mkstemp puts the name it chose over the X characters.
    char path[] = "/tmp/xml_reader_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    std::string text = init_data_text();
    // A short write counts as a failure just like -1, since a truncated sample would distort the
    // ratio.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path);
        std::printf("xml reader ratio: could not write the sample file\n");
        return 1;
    }
    sample_path = path;
    std::printf("sample file: %zu bytes\n", text.size());

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only after the run, as every iteration opens the file anew, and ahead of the returns below
    // so that none leaves it behind.
    unlink(path);

    double base = reporter.times["fgetc_loop"];
    double ours = reporter.times["xml_reader_parse"];
    // Also keeps the division below from a zero base.
    if (base <= 0 || ours <= 0) {
        std::printf("xml reader ratio: not measured\n");
        return 1;
    }
    // With 40 us for the plain loop, a parse of 120 us gives 3.00 and exit status 0, while 170 us
    // gives 4.25 and status 1.
    double ratio = ours / base;
    bool ok = ratio <= kBudget;
    std::printf("XML reader / plain fgetc loop over %zu bytes: ratio %.2f (budget %.2f) %s\n",
                text.size(), ratio, kBudget, ok ? "OK" : "OVER BUDGET");
    return ok ? 0 : 1;
}
