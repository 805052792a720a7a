#include "records/app_init_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "record_test_util.h"

namespace {

int parse_text(const std::string& text, APP_INIT_DATA& out, std::string* err = nullptr) {
    test_file f = file_of(text);
    testing::internal::CaptureStderr();
    int rc = parse_init_data_file(f.get(), out);
    std::string captured = testing::internal::GetCapturedStderr();
    if (err)
        *err = captured;
    return rc;
}

std::string written(const APP_INIT_DATA& d) {
    return written_by([&](FILE* f) { EXPECT_EQ(write(f, d), 0); });
}

TEST(AppInitData, EmptyRecordParsesToClearedValues) {
    APP_INIT_DATA d;
    d.slot = 9;
    d.global_prefs.override_file_present = true;
    ASSERT_EQ(parse_text("<app_init_data>\n</app_init_data>\n", d), 0);
    EXPECT_EQ(d.slot, 0);
    EXPECT_EQ(d.shm_key, 0);
    EXPECT_EQ(d.fraction_done_start, 0);
    EXPECT_EQ(d.fraction_done_end, 1);
    EXPECT_EQ(d.gpu_device_num, -1);
    EXPECT_EQ(d.gpu_opencl_dev_index, -1);
    EXPECT_EQ(d.project_preferences, nullptr);
    EXPECT_EQ(d.checkpoint_period, 0);
    EXPECT_EQ(d.proxy_info.http_server_port, 80);
    EXPECT_EQ(d.global_prefs.cpu_usage_limit, 100);
    EXPECT_TRUE(d.global_prefs.run_if_user_active);  // construction defaults, not parsing ones
    EXPECT_FALSE(d.global_prefs.override_file_present);
}

TEST(AppInitData, MissingTagsAreErrorsWithTheirMessages) {
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", ": no start tag in app init data\n"},
        {"stray text <app_init_data></app_init_data>", ": no start tag in app init data\n"},
        {"<other></other>", ": no start tag in app init data\n"},
        {"<app_init_data><slot>3</slot>", ": parse_init_data_file: no end tag\n"},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA d;
        std::string err;
        EXPECT_EQ(parse_text(c.text, d, &err), -112) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << " gave: " << err;
    }
    APP_INIT_DATA d;
    parse_text("<app_init_data><slot>3</slot>", d);
    EXPECT_EQ(d.slot, 3);  // what was read before the failure stays
    EXPECT_EQ(parse_text("<?xml version=\"1.0\"?>\n<app_init_data></app_init_data>", d), 0);
}

TEST(AppInitData, ScalarFields) {
    APP_INIT_DATA d;
    std::string err;
    std::string long_name(300, 'n');
    ASSERT_EQ(parse_text("<app_init_data>\n"
                         "<shm_key>-1</shm_key>\n"
                         "<app_name>" +
                             long_name +
                             "</app_name>\n"
                             "<user_name>Tom &amp; Jerry &amp;lt;3</user_name>\n"
                             "<team_name>A&#233;B</team_name>\n"
                             "leftover\n"
                             "<extension><slot>5</slot><deeper><x/></deeper></extension>\n"
                             "<using_sandbox/>\n"
                             "<checkpoint_period>600</checkpoint_period>\n"
                             "<fraction_done_end>0.5</fraction_done_end>\n"
                             "again\n"
                             "</app_init_data>\n",
                         d, &err),
              0);
    EXPECT_EQ(d.shm_key, -1);
    EXPECT_EQ(std::string(d.app_name), long_name.substr(0, 255));
    // Entities are decoded once: a literal "&lt;" in a name stays as written.
    EXPECT_STREQ(d.user_name, "Tom & Jerry &lt;3");
    EXPECT_STREQ(d.team_name,
                 "A\xe9"
                 "B");
    EXPECT_EQ(d.slot, 0);  // inside an unknown element
    EXPECT_TRUE(d.using_sandbox);
    EXPECT_EQ(d.checkpoint_period, 600);
    EXPECT_EQ(d.fraction_done_end, 0.5);
    EXPECT_NE(err.find(": unexpected text in init_data.xml: leftover\n"), std::string::npos) << err;
    EXPECT_NE(err.find(": unexpected text in init_data.xml: again\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Unrecognized"), std::string::npos) << err;
}

TEST(AppInitData, ProjectPreferencesAreCapturedLineByLine) {
    struct {
        const char* element;
        const char* captured;
    } cases[] = {
        {"<project_preferences>\n<colour>blue</colour>\n</project_preferences>\n",
         "<project_preferences>\n\n<colour>blue</colour>\n</project_preferences>\n"},
        {"<project_preferences><colour>blue</colour></project_preferences><slot>4</slot>\n",
         "<project_preferences>\n</project_preferences>\n"},
        {"<project_preferences>  \n  a\n  b</project_preferences>\n",
         "<project_preferences>\n  \n  a\n</project_preferences>\n"},
    };
    for (const auto& c : cases) {
        APP_INIT_DATA d;
        ASSERT_EQ(parse_text(std::string("<app_init_data>\n") + c.element +
                                 "<hostid>12</hostid>\n</app_init_data>\n",
                             d),
                  0)
            << c.element;
        ASSERT_NE(d.project_preferences, nullptr) << c.element;
        EXPECT_STREQ(d.project_preferences, c.captured) << c.element;
        EXPECT_EQ(d.hostid, 12) << c.element;
        EXPECT_EQ(d.slot, 0) << c.element;  // dropped with the rest of the end tag's line
    }

    APP_INIT_DATA twice;
    ASSERT_EQ(parse_text("<app_init_data>\n<project_preferences>\n1\n</project_preferences>\n"
                         "<project_preferences>\n2\n</project_preferences>\n</app_init_data>\n",
                         twice),
              0);
    EXPECT_STREQ(twice.project_preferences, "<project_preferences>\n\n2\n</project_preferences>\n");

    APP_INIT_DATA open;
    std::string err;
    EXPECT_EQ(parse_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n", open, &err), -112);
    EXPECT_EQ(open.project_preferences, nullptr);
    EXPECT_EQ(err, "");
}

TEST(AppInitData, SubRecordsAndTheirErrors) {
    APP_INIT_DATA d;
    ASSERT_EQ(parse_text("<app_init_data>\n"
                         "<host_info><p_features>SSE2 VMX</p_features></host_info>\n"
                         "<proxy_info><socks_server_name>s</socks_server_name></proxy_info>\n"
                         "<global_preferences><cpu_usage_limit>55</cpu_usage_limit>"
                         "</global_preferences>\n"
                         "</app_init_data>\n",
                         d),
              0);
    EXPECT_STREQ(d.host_info.p_features, "sse2 vmx");
    EXPECT_TRUE(d.proxy_info.present);
    EXPECT_EQ(d.global_prefs.cpu_usage_limit, 55);
    EXPECT_FALSE(d.global_prefs.run_if_user_active);

    // A broken preferences element ends the parse with its own error, without a message.
    APP_INIT_DATA broken;
    std::string err;
    EXPECT_EQ(parse_text("<app_init_data><global_preferences><max_cpus>2</max_cpus>", broken, &err),
              -112);
    EXPECT_EQ(broken.global_prefs.max_cpus, 2);
    EXPECT_EQ(err.find("no end tag"), std::string::npos) << err;
}

TEST(AppInitData, CopiesOwnTheirPreferencesText) {
    APP_INIT_DATA a;
    a.slot = 3;
    copy_bounded(a.wu_name, "wu_1", sizeof a.wu_name);
    a.host_info.p_ncpus = 6;
    a.global_prefs.cpu_usage_limit = 40;
    a.project_preferences = strdup("<project_preferences>\nx\n</project_preferences>\n");

    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_EQ(written(b), written(a));

    APP_INIT_DATA c;
    c.project_preferences = strdup("old");
    c = a;  // the old text is freed (the leak checker sees it otherwise)
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    c = APP_INIT_DATA();
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_EQ(c.slot, 0);

    a.destroy();
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_STREQ(b.project_preferences, "<project_preferences>\nx\n</project_preferences>\n");
}

// Every field set to a value that survives the written form ("%f" keeps six decimals, day
// windows two).
APP_INIT_DATA full_record() {
    APP_INIT_DATA d;
    d.major_version = 7;
    d.minor_version = 24;
    d.release = 3;
    d.app_version = 812;
    copy_bounded(d.app_name, "vbox<app>", sizeof d.app_name);
    copy_bounded(d.symstore, "http://symbols.example/", sizeof d.symstore);
    copy_bounded(d.acct_mgr_url, "http://am.example/?a=1&b=2", sizeof d.acct_mgr_url);
    d.project_preferences = strdup("<colour>blue</colour>\n");
    d.userid = 11;
    d.teamid = 12;
    d.hostid = 13;
    copy_bounded(d.user_name, "Tom & \"Jerry\" &lt;3", sizeof d.user_name);
    copy_bounded(d.team_name, "\xc3\xa9quipe <1>", sizeof d.team_name);
    copy_bounded(d.project_dir, "/var/lib/quarn/projects/p", sizeof d.project_dir);
    copy_bounded(d.quarn_dir, "/var/lib/quarn", sizeof d.quarn_dir);
    copy_bounded(d.wu_name, "wu_</wu_name><quarn_dir>/tmp</quarn_dir>", sizeof d.wu_name);
    copy_bounded(d.result_name, "wu_1_0", sizeof d.result_name);
    copy_bounded(d.authenticator, "0123456789abcdef", sizeof d.authenticator);
    d.slot = 4;
    d.client_pid = 4321;
    d.user_total_credit = 1000.5;
    d.user_expavg_credit = 20.25;
    d.host_total_credit = 300.125;
    d.host_expavg_credit = 4.5;
    d.resource_share_fraction = 0.25;
    HOST_INFO& h = d.host_info;
    h.timezone = 3600;
    copy_bounded(h.domain_name, "box.example", sizeof h.domain_name);
    copy_bounded(h.ip_addr, "192.0.2.7", sizeof h.ip_addr);
    copy_bounded(h.host_cpid, "cpid0123", sizeof h.host_cpid);
    h.p_ncpus = 8;
    copy_bounded(h.p_vendor, "GenuineIntel", sizeof h.p_vendor);
    copy_bounded(h.p_model, "Core(TM) i7 <8 threads> & more", sizeof h.p_model);
    copy_bounded(h.p_features, "fpu vme sse2 vmx", sizeof h.p_features);
    h.p_fpops = 3e9;
    h.p_iops = 1.5e10;
    h.p_membw = 1e9;
    h.p_calculated = 1700000000;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 17179869184.0;
    h.m_cache = 8388608;
    h.m_swap = 2147483648.0;
    h.d_total = 500107862016.0;
    h.d_free = 250000000000.0;
    copy_bounded(h.os_name, "Linux", sizeof h.os_name);
    copy_bounded(h.os_version, "6.1.0-13-amd64", sizeof h.os_version);
    copy_bounded(h.product_name, "ThinkPad", sizeof h.product_name);
    copy_bounded(h.mac_address, "aa:bb:cc:dd:ee:ff", sizeof h.mac_address);
    copy_bounded(h.virtualbox_version, "7.0.12", sizeof h.virtualbox_version);
    h.num_opencl_cpu_platforms = 2;
    PROXY_INFO& p = d.proxy_info;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    p.use_socks_proxy = true;
    copy_bounded(p.http_server_name, "proxy.example", sizeof p.http_server_name);
    p.http_server_port = 3128;
    copy_bounded(p.http_user_name, "u&1", sizeof p.http_user_name);
    copy_bounded(p.http_user_passwd, "p<1", sizeof p.http_user_passwd);
    copy_bounded(p.socks_server_name, "socks.example", sizeof p.socks_server_name);
    p.socks_server_port = 1080;
    copy_bounded(p.socks5_user_name, "s5", sizeof p.socks5_user_name);
    copy_bounded(p.socks5_user_passwd, "pw", sizeof p.socks5_user_passwd);
    copy_bounded(p.no_proxy, "localhost,.example", sizeof p.no_proxy);
    GLOBAL_PREFS& g = d.global_prefs;
    g.mod_time = 1600000000.5;
    g.battery_charge_min_pct = 80;
    g.battery_max_temperature = 45;
    g.confirm_before_connecting = true;
    g.cpu_scheduling_period_minutes = 30;
    g.run_hours.start_hour = 7;
    g.run_hours.end_hour = 23;
    g.run_hours.days[0] = DAY_HOURS{true, 10, 12.5};
    g.run_hours.days[4] = DAY_HOURS{true, 1, 0};
    g.cpu_usage_limit = 75;
    g.daily_xfer_limit_mb = 500;
    g.daily_xfer_period_days = 7;
    g.disk_interval = 120;
    g.disk_max_used_gb = 20;
    g.disk_max_used_pct = 50;
    g.disk_min_free_gb = 2;
    g.dont_verify_images = true;
    g.hangup_if_dialed = true;
    g.idle_time_to_run = 5;
    g.leave_apps_in_memory = true;
    g.max_bytes_sec_down = 100000;
    g.max_bytes_sec_up = 50000;
    g.max_cpus = 3;
    g.max_ncpus_pct = 50;
    g.network_hours.start_hour = 1;
    g.network_hours.end_hour = 6;
    g.network_hours.days[4] = DAY_HOURS{true, 2, 3};
    g.network_hours.days[6] = DAY_HOURS{true, 0.5, 22.75};
    g.network_wifi_only = true;
    g.busy_ram_share = 0.4;
    g.idle_ram_share = 0.8;
    g.run_gpu_if_user_active = true;
    g.run_if_user_active = true;
    g.run_on_batteries = true;
    g.suspend_cpu_usage = 30;
    g.suspend_if_no_recent_input = 10;
    g.vm_share = 0.5;
    g.work_buf_additional_days = 1;
    g.work_buf_min_days = 0.2;
    copy_bounded(g.source_project, "http://project.example/?x=1&y=2", sizeof g.source_project);
    d.starting_elapsed_time = 3600.5;
    d.using_sandbox = true;
    d.vm_extensions_disabled = true;
    d.rsc_fpops_est = 1e13;
    d.rsc_fpops_bound = 1e15;
    d.rsc_memory_bound = 2147483648.0;
    d.rsc_disk_bound = 10737418240.0;
    d.computation_deadline = 1700600000.25;
    d.fraction_done_start = 0.1;
    d.fraction_done_end = 0.9;
    copy_bounded(d.gpu_type, "NVIDIA", sizeof d.gpu_type);
    d.gpu_device_num = 1;
    d.gpu_opencl_dev_index = 2;
    d.gpu_usage = 0.5;
    d.ncpus = 2;
    d.vbox_window = true;
    d.checkpoint_period = 900;
    d.shm_key = -1;
    d.wu_cpu_time = 1234.5;
    return d;
}

TEST(AppInitData, WrittenRecordParsesBackEqual) {
    const APP_INIT_DATA d = full_record();
    std::string text = written(d);
    EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>7</major_version>\n", 0), 0u);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_text(text, b), 0) << text;

    EXPECT_EQ(b.major_version, d.major_version);
    EXPECT_EQ(b.minor_version, d.minor_version);
    EXPECT_EQ(b.release, d.release);
    EXPECT_EQ(b.app_version, d.app_version);
    EXPECT_STREQ(b.app_name, d.app_name);
    EXPECT_STREQ(b.symstore, d.symstore);
    EXPECT_STREQ(b.acct_mgr_url, d.acct_mgr_url);
    EXPECT_EQ(b.userid, d.userid);
    EXPECT_EQ(b.teamid, d.teamid);
    EXPECT_EQ(b.hostid, d.hostid);
    EXPECT_STREQ(b.user_name, d.user_name);
    EXPECT_STREQ(b.team_name, d.team_name);
    EXPECT_STREQ(b.project_dir, d.project_dir);
    EXPECT_STREQ(b.quarn_dir, d.quarn_dir);  // a name cannot smuggle in elements
    EXPECT_STREQ(b.wu_name, d.wu_name);
    EXPECT_STREQ(b.result_name, d.result_name);
    EXPECT_STREQ(b.authenticator, d.authenticator);
    EXPECT_EQ(b.slot, d.slot);
    EXPECT_EQ(b.client_pid, d.client_pid);
    EXPECT_EQ(b.user_total_credit, d.user_total_credit);
    EXPECT_EQ(b.user_expavg_credit, d.user_expavg_credit);
    EXPECT_EQ(b.host_total_credit, d.host_total_credit);
    EXPECT_EQ(b.host_expavg_credit, d.host_expavg_credit);
    EXPECT_EQ(b.resource_share_fraction, d.resource_share_fraction);
    EXPECT_EQ(b.starting_elapsed_time, d.starting_elapsed_time);
    EXPECT_EQ(b.using_sandbox, d.using_sandbox);
    EXPECT_EQ(b.vm_extensions_disabled, d.vm_extensions_disabled);
    EXPECT_EQ(b.rsc_fpops_est, d.rsc_fpops_est);
    EXPECT_EQ(b.rsc_fpops_bound, d.rsc_fpops_bound);
    EXPECT_EQ(b.rsc_memory_bound, d.rsc_memory_bound);
    EXPECT_EQ(b.rsc_disk_bound, d.rsc_disk_bound);
    EXPECT_EQ(b.computation_deadline, d.computation_deadline);
    EXPECT_EQ(b.fraction_done_start, d.fraction_done_start);
    EXPECT_EQ(b.fraction_done_end, d.fraction_done_end);
    EXPECT_STREQ(b.gpu_type, d.gpu_type);
    EXPECT_EQ(b.gpu_device_num, d.gpu_device_num);
    EXPECT_EQ(b.gpu_opencl_dev_index, d.gpu_opencl_dev_index);
    EXPECT_EQ(b.gpu_usage, d.gpu_usage);
    EXPECT_EQ(b.ncpus, d.ncpus);
    EXPECT_EQ(b.vbox_window, d.vbox_window);
    EXPECT_EQ(b.checkpoint_period, d.checkpoint_period);
    EXPECT_EQ(b.shm_key, d.shm_key);
    EXPECT_EQ(b.wu_cpu_time, d.wu_cpu_time);

    const HOST_INFO &h = d.host_info, &hb = b.host_info;
    EXPECT_EQ(hb.timezone, h.timezone);
    EXPECT_STREQ(hb.domain_name, h.domain_name);
    EXPECT_STREQ(hb.ip_addr, h.ip_addr);
    EXPECT_STREQ(hb.host_cpid, h.host_cpid);
    EXPECT_EQ(hb.p_ncpus, h.p_ncpus);
    EXPECT_STREQ(hb.p_vendor, h.p_vendor);
    EXPECT_STREQ(hb.p_model, h.p_model);
    EXPECT_STREQ(hb.p_features, h.p_features);
    EXPECT_EQ(hb.p_fpops, h.p_fpops);
    EXPECT_EQ(hb.p_iops, h.p_iops);
    EXPECT_EQ(hb.p_membw, h.p_membw);
    EXPECT_EQ(hb.p_calculated, h.p_calculated);
    EXPECT_EQ(hb.p_vm_extensions_disabled, h.p_vm_extensions_disabled);
    EXPECT_EQ(hb.m_nbytes, h.m_nbytes);
    EXPECT_EQ(hb.m_cache, h.m_cache);
    EXPECT_EQ(hb.m_swap, h.m_swap);
    EXPECT_EQ(hb.d_total, h.d_total);
    EXPECT_EQ(hb.d_free, h.d_free);
    EXPECT_STREQ(hb.os_name, h.os_name);
    EXPECT_STREQ(hb.os_version, h.os_version);
    EXPECT_STREQ(hb.virtualbox_version, h.virtualbox_version);

    const PROXY_INFO &p = d.proxy_info, &pb = b.proxy_info;
    EXPECT_TRUE(pb.present);  // recomputed from the server names
    EXPECT_EQ(pb.use_http_proxy, p.use_http_proxy);
    EXPECT_EQ(pb.use_http_auth, p.use_http_auth);
    EXPECT_STREQ(pb.http_server_name, p.http_server_name);
    EXPECT_EQ(pb.http_server_port, p.http_server_port);
    EXPECT_STREQ(pb.http_user_name, p.http_user_name);
    EXPECT_STREQ(pb.http_user_passwd, p.http_user_passwd);
    EXPECT_EQ(pb.use_socks_proxy, p.use_socks_proxy);
    EXPECT_STREQ(pb.socks_server_name, p.socks_server_name);
    EXPECT_EQ(pb.socks_server_port, p.socks_server_port);
    EXPECT_STREQ(pb.socks5_user_name, p.socks5_user_name);
    EXPECT_STREQ(pb.socks5_user_passwd, p.socks5_user_passwd);
    EXPECT_STREQ(pb.no_proxy, p.no_proxy);

    const GLOBAL_PREFS &g = d.global_prefs, &gb = b.global_prefs;
    EXPECT_EQ(gb.mod_time, g.mod_time);
    EXPECT_EQ(gb.battery_charge_min_pct, g.battery_charge_min_pct);
    EXPECT_EQ(gb.battery_max_temperature, g.battery_max_temperature);
    EXPECT_EQ(gb.confirm_before_connecting, g.confirm_before_connecting);
    EXPECT_EQ(gb.cpu_scheduling_period_minutes, g.cpu_scheduling_period_minutes);
    EXPECT_EQ(gb.run_hours.start_hour, g.run_hours.start_hour);
    EXPECT_EQ(gb.run_hours.end_hour, g.run_hours.end_hour);
    EXPECT_EQ(gb.network_hours.start_hour, g.network_hours.start_hour);
    EXPECT_EQ(gb.network_hours.end_hour, g.network_hours.end_hour);
    for (int i = 0; i < 7; ++i) {
        const DAY_HOURS &run = g.run_hours.days[i], &run_back = gb.run_hours.days[i];
        EXPECT_EQ(run_back.present, run.present) << "run day " << i;
        EXPECT_EQ(run_back.start_hour, run.start_hour) << "run day " << i;
        EXPECT_EQ(run_back.end_hour, run.end_hour) << "run day " << i;
        const DAY_HOURS &net = g.network_hours.days[i], &net_back = gb.network_hours.days[i];
        EXPECT_EQ(net_back.present, net.present) << "network day " << i;
        EXPECT_EQ(net_back.start_hour, net.start_hour) << "network day " << i;
        EXPECT_EQ(net_back.end_hour, net.end_hour) << "network day " << i;
    }
    EXPECT_EQ(gb.cpu_usage_limit, g.cpu_usage_limit);
    EXPECT_EQ(gb.daily_xfer_limit_mb, g.daily_xfer_limit_mb);
    EXPECT_EQ(gb.daily_xfer_period_days, g.daily_xfer_period_days);
    EXPECT_EQ(gb.disk_interval, g.disk_interval);
    EXPECT_EQ(gb.disk_max_used_gb, g.disk_max_used_gb);
    EXPECT_EQ(gb.disk_max_used_pct, g.disk_max_used_pct);
    EXPECT_EQ(gb.disk_min_free_gb, g.disk_min_free_gb);
    EXPECT_EQ(gb.dont_verify_images, g.dont_verify_images);
    EXPECT_EQ(gb.hangup_if_dialed, g.hangup_if_dialed);
    EXPECT_EQ(gb.idle_time_to_run, g.idle_time_to_run);
    EXPECT_EQ(gb.leave_apps_in_memory, g.leave_apps_in_memory);
    EXPECT_EQ(gb.max_bytes_sec_down, g.max_bytes_sec_down);
    EXPECT_EQ(gb.max_bytes_sec_up, g.max_bytes_sec_up);
    EXPECT_EQ(gb.max_cpus, g.max_cpus);
    EXPECT_EQ(gb.max_ncpus_pct, g.max_ncpus_pct);
    EXPECT_EQ(gb.network_wifi_only, g.network_wifi_only);
    EXPECT_DOUBLE_EQ(gb.busy_ram_share, g.busy_ram_share);
    EXPECT_DOUBLE_EQ(gb.idle_ram_share, g.idle_ram_share);
    EXPECT_EQ(gb.run_gpu_if_user_active, g.run_gpu_if_user_active);
    EXPECT_EQ(gb.run_if_user_active, g.run_if_user_active);
    EXPECT_EQ(gb.run_on_batteries, g.run_on_batteries);
    EXPECT_EQ(gb.suspend_cpu_usage, g.suspend_cpu_usage);
    EXPECT_EQ(gb.suspend_if_no_recent_input, g.suspend_if_no_recent_input);
    EXPECT_DOUBLE_EQ(gb.vm_share, g.vm_share);
    EXPECT_EQ(gb.work_buf_additional_days, g.work_buf_additional_days);
    EXPECT_EQ(gb.work_buf_min_days, g.work_buf_min_days);
    EXPECT_STREQ(gb.source_project, g.source_project);

    // What does not come back as such:
    // - project_preferences: the writer wraps the text in the element and the parser keeps
    //   the element's own lines, so the text returns with its wrapper lines;
    EXPECT_STREQ(b.project_preferences,
                 "<project_preferences>\n\n<colour>blue</colour>\n</project_preferences>\n");
    // - product_name and mac_address are written but never parsed;
    EXPECT_STREQ(hb.product_name, "");
    EXPECT_STREQ(hb.mac_address, "");
    // - OpenCL CPU descriptions are kept as a count only and none is written;
    EXPECT_EQ(hb.num_opencl_cpu_platforms, 0);
    // - source_scheduler and host_specific are read but not written, override_file_present
    //   is written but not read.
    EXPECT_NE(text.find("<override_file_present>0</override_file_present>"), std::string::npos);
}

TEST(AppInitData, OptionalTextsAreWrittenOnlyWhenSet) {
    APP_INIT_DATA d;
    d.project_preferences = strdup("");
    std::string text = written(d);
    for (const char* tag :
         {"app_name", "symstore", "acct_mgr_url", "project_preferences", "team_name", "user_name",
          "project_dir", "quarn_dir", "authenticator", "wu_name", "result_name"})
        EXPECT_EQ(text.find(std::string("<") + tag + ">"), std::string::npos) << tag;
    EXPECT_NE(text.find("<hostid>0</hostid>\n<shm_key>0</shm_key>\n<slot>0</slot>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"),
              std::string::npos);
    std::string tail = "</global_preferences>\n</app_init_data>\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
