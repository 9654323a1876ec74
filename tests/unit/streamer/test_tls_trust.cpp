// Which CA bundle live_streamer trusts: the variable, the system's, or the one
// its own installed tree carries (a camera has no /etc/ssl).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "tls_trust.h"

namespace {

struct TrustCase {
    const char* name;
    const char* env;  // nullptr: unset
    bool system_present;
    bool tree_present;
    const char* program;  // relative to the tree's top ("" for a bare name)
    const char* want;     // "env", "system" or "tree"
};

// Each case gets a fresh temporary tree, so a bundle file written for one case is never seen by
// the next; the expected result depends only on which files the row creates.
TEST(TlsTrust, TheVariableThenTheSystemBundleThenTheTreesOwn) {
    // Each row gives the variable's value, whether each bundle file exists, the program path and
    // which of env, system or tree the chosen path must be.
    const TrustCase cases[] = {
        {"variable wins over both", "/cfg/ca.pem", true, true, "bin/live_streamer", "env"},
        {"empty variable counts as unset", "", true, true, "bin/live_streamer", "system"},
        {"system bundle before the tree's", nullptr, true, true, "bin/live_streamer", "system"},
        {"no /etc/ssl: the tree's bundle", nullptr, false, true, "bin/live_streamer", "tree"},
        {"neither: the system path, for the error", nullptr, false, false, "bin/live_streamer", "system"},
        {"program path without a folder", nullptr, false, true, "", "system"},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string top = kt::make_temp_dir("tls_trust");
        std::string system = top + "/etc/ca-certificates.crt";
        std::string tree = top + "/share/kivo/ca-certificates.crt";
        // The folders are made even when no bundle goes in them, so only the presence of the two
        // files differs between rows.
        for (const char* d : {"/etc", "/bin"}) ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top + "/share").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top + "/share/kivo").c_str(), 0755), 0);
        if (c.system_present) {
            ASSERT_TRUE(kt::write_file(system, "system"));
        }
        if (c.tree_present) {
            ASSERT_TRUE(kt::write_file(tree, "tree"));
        }
        // An empty program field gives the bare name "live_streamer", with no folder to climb
        // from; the last row expects the system path then, although the tree's file exists.
        std::string program = *c.program ? top + "/" + c.program : "live_streamer";
        std::string got = tls_ca_bundle_choose(c.env, system, program);
        // c.env is read only when want is "env", and that row's env is non-null.
        std::string want = std::string(c.want) == "env" ? c.env : std::string(c.want) == "tree" ? tree : system;
        if (std::string(c.want) == "tree") {
            // The path goes through bin/..: compare the file it names.
            EXPECT_EQ(kt::read_file(got), "tree") << got;
        } else {
            EXPECT_EQ(got, want);
        }
    }
}

TEST(TlsTrust, TheVariableIsReadOnEveryCall) {
    // Setting the variable twice and checking each value shows that no earlier result is kept
    // between calls.
    setenv("LIVE_STREAMER_CA_BUNDLE", "/first/ca.pem", 1);
    EXPECT_STREQ(tls_ca_bundle(), "/first/ca.pem");
    setenv("LIVE_STREAMER_CA_BUNDLE", "/second/ca.pem", 1);
    EXPECT_STREQ(tls_ca_bundle(), "/second/ca.pem");
    unsetenv("LIVE_STREAMER_CA_BUNDLE");
    // After unsetting, only inequality is checked, since the fallback depends on which bundle
    // files exist where the test runs.
    EXPECT_STRNE(tls_ca_bundle(), "/second/ca.pem");
}

}  // namespace
