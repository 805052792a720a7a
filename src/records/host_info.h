// Host description record: the computer the job runs on, as the client measured it.
#pragma once

#include "util/xml.h"

// The host's GPU set. This program never reads it: a parsed set is skipped whole and the record
// always holds (and writes) an empty set.
struct COPROCS {
    int write(TEXT_STREAM& out) const;
};

// One OpenCL CPU platform description. Kept only as a count; the contents are skipped whole.
struct OPENCL_CPU_PROP {};

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case after a parse
    double p_fpops;         // benchmark values are stored as absolute values
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written when set, never parsed
    char mac_address[256];   // written when set, never parsed
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_props[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    void clear();
    // Reads the children of an already-consumed <host_info> start tag up to </host_info>.
    // With benchmarks_only, only the benchmark values, p_calculated, p_vm_extensions_disabled
    // and host_cpid are taken. Returns 0, or -112 on early end of input or an overflowing item.
    int parse(XML_READER& reader, bool benchmarks_only);
    // Always 0.
    int write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;
};
