/*
 * Reads the host description from XML, holds it and writes it back. parse works through the items
 * up to the end tag in two stages: the benchmark and identity fields are tried first, and the rest
 * is looked at only when the caller wants the full description. It does not clear the record, so
 * fields the XML leaves out keep what they had. GPU and OpenCL descriptions are skipped whole,
 * with just a count kept for the latter.
 */
#include "records/host_info.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "records/xml_escape.h"
#include "util/errors.h"

int COPROCS::write(TEXT_STREAM& out) const {
    out.print("    <coprocs>\n");
    out.print("    </coprocs>\n");
    return 0;
}

HOST_INFO::HOST_INFO() {
    clear();
}

// A zero in the first byte makes a string read as empty; the bytes behind it stay. Call this
// before using a record for another parse, otherwise old fields remain and the OpenCL count goes
// on from its old value.
void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = '\0';
    ip_addr[0] = '\0';
    host_cpid[0] = '\0';
    p_ncpus = 0;
    p_vendor[0] = '\0';
    p_model[0] = '\0';
    p_features[0] = '\0';
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = '\0';
    os_version[0] = '\0';
    product_name[0] = '\0';
    mac_address[0] = '\0';
    virtualbox_version[0] = '\0';
    coprocs = COPROCS();
    num_opencl_cpu_platforms = 0;
}

namespace {

// The benchmark results and the host's identity, kept even when only those are read.
bool take_benchmark(XML_READER& reader, HOST_INFO& h) {
    // Read into a local first, so that the field receives the value without its sign: -1500 is
    // stored as 1500. p_calculated is stored as read.
    double benchmark;
    if (reader.take_double("p_fpops", benchmark)) {
        h.p_fpops = std::fabs(benchmark);
        return true;
    }
    if (reader.take_double("p_iops", benchmark)) {
        h.p_iops = std::fabs(benchmark);
        return true;
    }
    if (reader.take_double("p_membw", benchmark)) {
        h.p_membw = std::fabs(benchmark);
        return true;
    }
    return reader.take_double("p_calculated", h.p_calculated) ||
           reader.take_bool("p_vm_extensions_disabled", h.p_vm_extensions_disabled) ||
           reader.take_chars("host_cpid", h.host_cpid, sizeof h.host_cpid);
}

// Network, processor, memory, disk and system description.
bool take_description(XML_READER& reader, HOST_INFO& h) {
    // Handled apart from the chain below because the text still has to be changed after it is
    // read. The cast to unsigned char is needed since tolower has undefined behaviour for negative
    // values other than EOF.
    if (reader.take_chars("p_features", h.p_features, sizeof h.p_features)) {
        // Feature tests ("vmx", "svm", "hypervisor") need not care about case.
        for (char* c = h.p_features; *c; ++c)
            *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        return true;
    }
    // The chain stops at the first element that matches; false lets parse go on to the elements it
    // skips whole.
    return reader.take_int("timezone", h.timezone) ||
           reader.take_chars("domain_name", h.domain_name, sizeof h.domain_name) ||
           reader.take_chars("ip_addr", h.ip_addr, sizeof h.ip_addr) ||
           reader.take_int("p_ncpus", h.p_ncpus) ||
           reader.take_chars("p_vendor", h.p_vendor, sizeof h.p_vendor) ||
           reader.take_chars("p_model", h.p_model, sizeof h.p_model) ||
           reader.take_double("m_nbytes", h.m_nbytes) || reader.take_double("m_cache", h.m_cache) ||
           reader.take_double("m_swap", h.m_swap) || reader.take_double("d_total", h.d_total) ||
           reader.take_double("d_free", h.d_free) ||
           reader.take_chars("os_name", h.os_name, sizeof h.os_name) ||
           reader.take_chars("os_version", h.os_version, sizeof h.os_version) ||
           reader.take_chars("virtualbox_version", h.virtualbox_version,
                             sizeof h.virtualbox_version);
}

}  // namespace

int HOST_INFO::parse(XML_READER& reader, bool benchmarks_only) {
    for (;;) {
        if (reader.next_item())
            return ERR_UNEXPECTED_XML;
        if (!reader.item_is_tag)
            continue;
        if (reader.item_equals("/host_info"))
            return 0;
        // The order matters: take_benchmark has to run in both modes, so it stands first. With
        // benchmarks_only the second operand then ends the round for the remaining items, and
        // nothing below is reached.
        if (take_benchmark(reader, *this) || benchmarks_only)
            continue;
        if (take_description(reader, *this))
            continue;
        // Skipped as a whole so that elements inside it are not taken for fields of the host in
        // later rounds.
        if (reader.item_equals("coprocs")) {
            reader.skip_element("coprocs", false, "HOST_INFO::parse");
            continue;
        }
        if (reader.item_equals("opencl_cpu_prop")) {
            reader.skip_element("opencl_cpu_prop", false, "HOST_INFO::parse");
            // Further platforms are skipped too but no longer counted: starting from 0, six
            // elements give 4, the capacity of opencl_cpu_props.
            if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS)
                ++num_opencl_cpu_platforms;
            continue;
        }
        // Anything else is ignored; its contents come by as items of their own.
    }
}

int HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
    out.print("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.print("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n",
                  escaped(domain_name).c_str(), escaped(ip_addr).c_str());
    }
    out.print(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        escaped(host_cpid).c_str(), p_ncpus, escaped(p_vendor).c_str(), escaped(p_model).c_str(),
        escaped(p_features).c_str(), p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
        escaped(os_name).c_str(), escaped(os_version).c_str());
    // An empty string leaves the element out. parse does not fill product_name or mac_address, so
    // they appear only if other code has set them.
    if (product_name[0])
        out.print("    <product_name>%s</product_name>\n", escaped(product_name).c_str());
    if (mac_address[0])
        out.print("    <mac_address>%s</mac_address>\n", escaped(mac_address).c_str());
    if (virtualbox_version[0]) {
        out.print("    <virtualbox_version>%s</virtualbox_version>\n",
                  escaped(virtualbox_version).c_str());
    }
    if (include_coprocs)
        coprocs.write(out);
    // OpenCL CPU descriptions are kept as a count only; none is written.
    out.print("</host_info>\n");
    return 0;
}
