// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// The bus policies this tree installs, the plug-in's (its calls as a
// client) and the sample service's (its name, for its account), on a bus
// configured from the installed system.conf with those as its only service
// policies, the bus, the sample service and storage-query all running
// unprivileged. As installed, the plug-in gets its answers and the bus
// rejects nothing; so it does with the plug-in's policy beside a service's
// that gives nothing but the name, as another storage service's might;
// without the service's org.freedesktop.DBus.Properties rules the plug-in
// still meets no rejection (it asks for no properties), while a GetAll
// of the test's own is rejected, which shows that the bus's log would tell.
// In a sanitized tree the programs' reports fail the test.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace query_storage::test {
namespace {

constexpr const char kSystemConf[] = "/usr/share/dbus-1/system.conf";
// Whom root runs the programs as.
constexpr const char kUnprivileged[] = "nobody";
constexpr int kStartTimeoutMs = 10000;

// Replaces each match of pattern in text; the number of matches.
int replace(std::string &text, const char *pattern, const std::string &replacement)
{
    g_autoptr(GRegex) regex = g_regex_new(pattern, G_REGEX_MULTILINE, GRegexMatchFlags(0), nullptr);
    int count = 0;
    g_autoptr(GMatchInfo) match = nullptr;
    for (g_regex_match(regex, text.c_str(), GRegexMatchFlags(0), &match); g_match_info_matches(match);
         g_match_info_next(match, nullptr))
        ++count;
    g_autofree gchar *result = g_regex_replace_literal(regex, text.c_str(), -1, 0,
                                                       replacement.c_str(), GRegexMatchFlags(0), nullptr);
    text = result;
    return count;
}

struct PolicyCase {
    const char *name;
    bool properties_rules; // the policies keep their org.freedesktop.DBus.Properties rules
    bool ownership_only;   // the service's policy is its <policy user=...> part alone
};

class SystemBusPolicy : public ::testing::TestWithParam<PolicyCase>
{
protected:
    void SetUp() override
    {
        if (!target_emulator().empty())
            GTEST_SKIP() << "runs the build's programs on the build host; the device stage tries "
                            "the target's policy on the device's own system bus";
        if (!g_file_test(kSystemConf, G_FILE_TEST_EXISTS))
            GTEST_SKIP() << "no " << kSystemConf << " (Debian package dbus-system-bus-common)";
        if (geteuid() == 0) {
            const passwd *account = getpwnam(kUnprivileged);
            if (!account)
                GTEST_SKIP() << "run as root, it needs the account " << kUnprivileged;
            user = kUnprivileged;
            g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
            if (!setpriv)
                GTEST_SKIP() << "run as root, it needs setpriv (Debian package util-linux)";
            as_user = {setpriv, "--reuid=" + std::to_string(account->pw_uid),
                       "--regid=" + std::to_string(account->pw_gid), "--clear-groups", "--"};
        } else {
            const passwd *account = getpwuid(geteuid());
            ASSERT_NE(account, nullptr);
            user = account->pw_name;
        }
        // The programs, where the account can surely reach them: the build
        // tree may be in a home directory closed to others.
        dir = make_temp_dir("query-storage-policy");
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir_with_parents(path("system.d").c_str(), 0755), 0);
        for (const std::string &file :
             {std::string(QUERY_STORAGE_STORAGE_QUERY_PATH), sample_service_path(), plugin_path(),
              std::string(QUERY_STORAGE_LIST_FILE)})
            ASSERT_NO_FATAL_FAILURE(copy(file));
        ASSERT_NO_FATAL_FAILURE(share_sanitizer_files());
    }
    void TearDown() override
    {
        // The programs' reports: they are written here, where the tree's
        // check of every process's reports does not look.
        if (g_autoptr(GDir) reports = g_dir_open(path(kReports).c_str(), 0, nullptr)) {
            while (const gchar *name = g_dir_read_name(reports))
                ADD_FAILURE() << "sanitizer report " << name << ":\n" << read(path(kReports) + "/" + name);
        }
        remove_tree(dir);
    }

    // The sanitizer options of this run, for the programs: the account may
    // reach neither the suppressions nor the report directory they name (a
    // checkout in a home directory closed to others), so the suppressions
    // are copied here and the reports go to a directory here that every
    // account may write to.
    void share_sanitizer_files()
    {
        static constexpr const char *kSuppressions = "suppressions=", *kLogPath = "log_path=";
        for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *value = g_getenv(variable);
            if (!value)
                continue;
            g_auto(GStrv) options = g_strsplit(value, ":", -1);
            for (gchar **option = options; *option; ++option) {
                std::string rewritten;
                if (g_str_has_prefix(*option, kSuppressions)) {
                    const char *file = *option + strlen(kSuppressions);
                    ASSERT_NO_FATAL_FAILURE(copy(file));
                    rewritten = kSuppressions + path(base(file));
                } else if (g_str_has_prefix(*option, kLogPath)) {
                    rewritten = kLogPath + path(kReports) + "/" + base(*option + strlen(kLogPath));
                } else {
                    continue;
                }
                g_free(*option);
                *option = g_strdup(rewritten.c_str());
            }
            g_autofree gchar *joined = g_strjoinv(":", options);
            sanitizer_env.emplace_back(variable, joined);
        }
        // Sticky: each report removable by its writer only.
        ASSERT_EQ(mkdir(path(kReports).c_str(), 0700), 0);
        ASSERT_EQ(chmod(path(kReports).c_str(), 01777), 0);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }
    static std::string base(const std::string &file)
    {
        g_autofree gchar *name = g_path_get_basename(file.c_str());
        return name;
    }
    void copy(const std::string &file) const
    {
        g_autofree gchar *data = nullptr;
        gsize size = 0;
        ASSERT_TRUE(g_file_get_contents(file.c_str(), &data, &size, nullptr)) << file;
        const std::string to = path(base(file));
        ASSERT_TRUE(g_file_set_contents(to.c_str(), data, gssize(size), nullptr)) << to;
        ASSERT_EQ(chmod(to.c_str(), 0755), 0) << to;
    }
    static std::string read(const std::string &file)
    {
        g_autofree gchar *text = nullptr;
        EXPECT_TRUE(g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) << file;
        return text ? text : "";
    }
    static void write(const std::string &file, const std::string &text)
    {
        ASSERT_TRUE(g_file_set_contents(file.c_str(), text.c_str(), -1, nullptr)) << file;
    }

    // The installed system bus configuration with this run's listen
    // address, account and service policies, and no pid file.
    void write_system_conf()
    {
        std::string conf = read(kSystemConf);
        ASSERT_EQ(replace(conf, "<listen>[^<]*</listen>",
                          "<listen>unix:path=" + path("system_bus_socket") + "</listen>"),
                  1)
            << kSystemConf << ": one <listen> expected";
        ASSERT_EQ(replace(conf, "<user>[^<]*</user>", "<user>" + user + "</user>"), 1)
            << kSystemConf << ": one <user> expected";
        replace(conf, "<pidfile>[^<]*</pidfile>", "");
        replace(conf, "<include(dir)?[ >][^<]*</include(dir)?>", "");
        ASSERT_EQ(replace(conf, "</busconfig>",
                          "<includedir>" + path("system.d") + "</includedir>\n</busconfig>"),
                  1);
        write(path("system.conf"), conf);
    }

    // The policies as the build configured them for installing, the
    // service's giving the name to the account the service runs as here.
    void write_policies(const PolicyCase &c)
    {
        std::string service = read(QUERY_STORAGE_SERVICE_POLICY_FILE);
        std::string client = read(QUERY_STORAGE_CLIENT_POLICY_FILE);
        ASSERT_EQ(replace(service, "<policy user=\"[^\"]*\">", "<policy user=\"" + user + "\">"), 1)
            << QUERY_STORAGE_SERVICE_POLICY_FILE << ": one <policy user=...> expected";
        if (c.ownership_only) {
            ASSERT_EQ(replace(service, "<policy context=\"default\">(.|\n)*?</policy>", ""), 1)
                << QUERY_STORAGE_SERVICE_POLICY_FILE
                << ": one <policy context=\"default\"> expected";
            ASSERT_EQ(service.find("send_"), std::string::npos) << service;
        }
        if (!c.properties_rules) {
            const char *rule = "^.*send_interface=\"org\\.freedesktop\\.DBus\\.Properties\".*\n";
            ASSERT_GT(replace(service, rule, ""), 0)
                << QUERY_STORAGE_SERVICE_POLICY_FILE << ": no Properties rule to leave out";
        }
        write(path("system.d/com.vorn.Storage.conf"), service);
        write(path("system.d/libquery-storage.conf"), client);
    }

    std::vector<std::string> as(std::vector<std::string> command) const
    {
        command.insert(command.begin(), as_user.begin(), as_user.end());
        return command;
    }

    static constexpr const char kReports[] = "sanitizer-reports";
    std::string user;
    std::vector<std::string> as_user; // the prefix that runs a program as user
    std::string dir;
    ToolProcess::Env sanitizer_env; // the sanitizer options for the programs
};

TEST_P(SystemBusPolicy, OnABusConfiguredLikeTheSystemBus)
{
    const PolicyCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(write_system_conf());
    ASSERT_NO_FATAL_FAILURE(write_policies(c));

    // Started as root, the bus becomes the configured account itself.
    // --nosyslog: its warnings, rejections included, go to its stderr.
    ToolProcess bus;
    ToolProcess::Setup group;
    group.own_process_group = true;
    group.env = sanitizer_env;
    ASSERT_TRUE(bus.start_with({dbus_daemon_path(), "--nofork", "--nosyslog", "--print-address",
                                "--config-file=" + path("system.conf")},
                               group));
    std::string address;
    ASSERT_TRUE(bus.read_line(address, kStartTimeoutMs)) << bus.finish(0).err;
    ToolProcess::Setup on_bus = group;
    on_bus.env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", address);

    ToolProcess service;
    ASSERT_TRUE(service.start_with(
        as({path(base(sample_service_path())), "--list", path(base(QUERY_STORAGE_LIST_FILE))}),
        on_bus));
    std::string line;
    ASSERT_TRUE(service.read_line(line, kStartTimeoutMs) && line == "ready")
        << line << service.finish(0).err;

    ToolRun query = run_tool_with(as({path(base(QUERY_STORAGE_STORAGE_QUERY_PATH)), "--plugin",
                                      path(base(plugin_path())), "--no-syslog"}),
                                  on_bus);
    ASSERT_TRUE(query.exited);
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, kExampleListTable);
    EXPECT_EQ(query.err, "");

    // Without the service's rules for properties, a GetAll of its own is
    // rejected: the bus's log shows what it refuses, so a quiet log below
    // says the plug-in sent nothing the policies lack.
    bool probed = false;
    if (!c.properties_rules) {
        g_autofree gchar *gdbus = g_find_program_in_path("gdbus");
        if (!gdbus)
            GTEST_SKIP() << "no gdbus (Debian package libglib2.0-bin) for the rejection probe";
        ToolRun probe = run_tool_with(
            as({gdbus, "call", "--system", "--dest", "com.vorn.Storage", "--object-path",
                "/com/vorn/Storage", "--method", "org.freedesktop.DBus.Properties.GetAll",
                "com.vorn.Storage"}),
            on_bus);
        ASSERT_TRUE(probe.exited);
        EXPECT_NE(probe.status, 0) << probe.out;
        probed = true;
    }

    // Stopped, the service ends cleanly: a crash or a sanitizer finding at
    // its exit shows here.
    ASSERT_TRUE(service.signal_group(SIGTERM));
    ToolRun served = service.finish();
    ASSERT_TRUE(served.exited);
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.err, "");

    ASSERT_TRUE(bus.signal_group(SIGTERM));
    const std::string log = bus.finish().err;
    g_auto(GStrv) lines = g_strsplit(log.c_str(), "\n", -1);
    int rejected = 0, get_all_rejected = 0;
    for (gchar **l = lines; *l; ++l) {
        const std::string text = *l;
        if (text.find("Rejected") == std::string::npos)
            continue;
        ++rejected;
        get_all_rejected +=
            text.find("interface=\"org.freedesktop.DBus.Properties\" member=\"GetAll\"") !=
            std::string::npos;
    }
    // The plug-in's proxy asks the service for no properties: with or
    // without rules for them, the bus rejects nothing of the plug-in's.
    EXPECT_EQ(rejected, probed ? 1 : 0) << log;
    EXPECT_EQ(get_all_rejected, probed ? 1 : 0) << log;
}

INSTANTIATE_TEST_SUITE_P(, SystemBusPolicy,
                         ::testing::Values(PolicyCase{"AsInstalled", true, false},
                                           PolicyCase{"BesideAServiceGivingOnlyItsName", true, true},
                                           PolicyCase{"WithoutPropertiesRules", false, false}),
                         param_name<PolicyCase>);

} // namespace
} // namespace query_storage::test
