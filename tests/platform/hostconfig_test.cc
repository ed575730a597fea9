// The host's configuration file: what it accepts and how it says what is wrong.

#include "platform/host/hostconfig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kMinimal = "install_root = /opt/vantrel\nmodule = /opt/vantrel/libvantrel.so\n";

TEST(HostConfigTest, EveryKeyIsRead) {
    // The text also mixes the layouts the parser has to accept: a comment, CRLF line ends, an
    // empty line, no blanks around the equals sign and extra blanks around key and value. None of
    // these may show up in the values checked below.
    std::string text =
        "# the demo host\r\n"
        "install_root = /opt/vantrel\r\n"
        "module=/opt/vantrel/lib/libvantrel.so\n"
        "\n"
        "   domain   =   acme.test  \n"
        "asset = web-01\n"
        "server_mode = server\n"
        "certificate = /etc/vantrel/agent.pem\n"
        "private_key = /etc/vantrel/agent.key\n"
        "perf_dh = 512\n"
        "perf_sh = 2048\n"
        "perf_eden = 0.3\n"
        "perf_share_factor = 0.5\n"
        "password_file = /etc/vantrel/passwords\n"
        "properties = /etc/vantrel/vantrel.properties\n"
        "log_file = /var/log/vantrel.log\n"
        "credentials_helper = /opt/vantrel/bin/credhelper\n"
        "auth_domain = corp.test\n"
        "host_name = web-01.acme.test\n"
        "pam_service = vantrel\n"
        "local_auth_services = unix, ldap,,\n"
        "service_users = monitor,backup\n"
        "java_module = first\n"
        "java_module = second\n"
        "main_class = com.example.Main\n"
        "trust_file = /etc/vantrel/ca.pem\n"
        "server_library = /opt/vantrel/lib/libserver.so\n"
        "server_config = /etc/vantrel/server.conf\n";
    HostConfig c;
    std::string error;
    ASSERT_TRUE(parseHostConfig(text, &c, &error)) << error;
    EXPECT_EQ(c.installRoot, "/opt/vantrel");
    EXPECT_EQ(c.module, "/opt/vantrel/lib/libvantrel.so");
    EXPECT_EQ(c.domain, "acme.test");
    EXPECT_EQ(c.asset, "web-01");
    EXPECT_EQ(c.serverMode, "server");
    EXPECT_EQ(c.certificate, "/etc/vantrel/agent.pem");
    EXPECT_EQ(c.privateKey, "/etc/vantrel/agent.key");
    EXPECT_EQ(c.perfDh, 512);
    EXPECT_EQ(c.perfSh, 2048);
    EXPECT_DOUBLE_EQ(c.perfEden, 0.3);
    EXPECT_DOUBLE_EQ(c.perfShareFactor, 0.5);
    EXPECT_EQ(c.passwordFile, "/etc/vantrel/passwords");
    EXPECT_EQ(c.properties, "/etc/vantrel/vantrel.properties");
    EXPECT_EQ(c.logFile, "/var/log/vantrel.log");
    EXPECT_EQ(c.credentialsHelper, "/opt/vantrel/bin/credhelper");
    EXPECT_EQ(c.authDomain, "corp.test");
    EXPECT_EQ(c.hostName, "web-01.acme.test");
    EXPECT_EQ(c.pamService, "vantrel");
    // The value "unix, ldap,," splits at the commas into four items; blanks are trimmed and the
    // two empty items dropped, which leaves two.
    EXPECT_EQ(c.localAuthServices, (std::vector<std::string>{"unix", "ldap"}));
    EXPECT_EQ(c.serviceUsers, (std::vector<std::string>{"monitor", "backup"}));
    // java_module may be repeated and collects its values in file order, whereas a second domain
    // or install_root is an error.
    EXPECT_EQ(c.javaModules, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(c.mainClass, "com.example.Main");
    EXPECT_EQ(c.trustFile, "/etc/vantrel/ca.pem");
    EXPECT_EQ(c.serverLibrary, "/opt/vantrel/lib/libserver.so");
    EXPECT_EQ(c.serverConfig, "/etc/vantrel/server.conf");
}

TEST(HostConfigTest, DefaultsOfAMinimalConfiguration) {
    HostConfig c;
    std::string error;
    ASSERT_TRUE(parseHostConfig(kMinimal, &c, &error)) << error;
    EXPECT_TRUE(c.domain.empty());
    EXPECT_TRUE(c.asset.empty());
    EXPECT_EQ(c.serverMode, "agent");
    EXPECT_EQ(c.perfDh, 0);
    // Leaving the key out gives 0, but writing "perf_sh =" with nothing after it is refused as a
    // bad value.
    EXPECT_EQ(c.perfSh, 0);
    EXPECT_EQ(c.perfEden, 0);
    // The default is 1.0 and not 0, since 0 is a value the parser refuses for this key.
    EXPECT_EQ(c.perfShareFactor, 1.0);
    EXPECT_TRUE(c.javaModules.empty());
    EXPECT_TRUE(c.mainClass.empty());
}

TEST(HostConfigTest, ErrorsNameTheLineAndLeaveTheResultAlone) {
    struct Case {
        // A std::string, because one row holds a NUL byte. That row gives its length, 13,
        // explicitly; built from the bare literal it would end after "domain = a".
        std::string extra;  // appended to the minimal configuration
        const char* error;
    } cases[] = {
        {"colour = blue\n", "line 3: unknown key \"colour\""},
        {"just words\n", "line 3: expected \"key = value\""},
        {"domain = a\ndomain = b\n", "line 4: \"domain\" given twice"},
        {"install_root = /elsewhere\n", "line 3: \"install_root\" given twice"},
        {"perf_dh = 12x\n", "line 3: bad value for \"perf_dh\""},
        {"perf_dh = -1\n", "line 3: bad value for \"perf_dh\""},
        {"perf_sh =\n", "line 3: bad value for \"perf_sh\""},
        {"perf_sh = 99999999999\n", "line 3: bad value for \"perf_sh\""},
        {"perf_eden = 1\n", "line 3: bad value for \"perf_eden\""},
        {"perf_eden = abc\n", "line 3: bad value for \"perf_eden\""},
        {"perf_share_factor = 0\n", "line 3: bad value for \"perf_share_factor\""},
        {"perf_share_factor = inf\n", "line 3: bad value for \"perf_share_factor\""},
        {"perf_share_factor = nan\n", "line 3: bad value for \"perf_share_factor\""},
        {"password_file = relative/path\n", "line 3: bad value for \"password_file\""},
        {"java_module =\n", "line 3: bad value for \"java_module\""},
        {"asset = " + std::string(1024, 'a') + "\n", "line 3: the value of \"asset\" is too long"},
        {"certificate = /etc/agent.pem\n", "certificate and private_key go together"},
        {"private_key = /etc/agent.key\n", "certificate and private_key go together"},
        {std::string("domain = a\0b\n", 13), "the configuration holds a NUL byte"},
    };
    for (const Case& c : cases) {
        HostConfig config;
        // A marker set beforehand: a refused text must not leave a half-filled result, even when
        // the faulty line is an asset line itself.
        config.asset = "untouched";
        std::string error;
        EXPECT_FALSE(parseHostConfig(kMinimal + c.extra, &config, &error)) << c.extra;
        // Compares the whole message, so a change of wording in the parser has to be made here as
        // well.
        EXPECT_EQ(error, c.error) << c.extra;
        EXPECT_EQ(config.asset, "untouched");
    }
}

TEST(HostConfigTest, RequiredKeysMustBeThere) {
    // With both keys missing only install_root is reported. A key that is present with a relative
    // path is a bad value on its line and not a missing key.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "install_root is required"},
        {"module = /m.so\n", "install_root is required"},
        {"install_root = /r\n", "module is required"},
        {"install_root = relative\nmodule = /m.so\n", "line 1: bad value for \"install_root\""},
    };
    for (const Case& c : cases) {
        HostConfig config;
        std::string error;
        EXPECT_FALSE(parseHostConfig(c.text, &config, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(HostConfigTest, TooLargeOrMissingFilesAreRefused) {
    HostConfig c;
    std::string error;
    // 70000 characters exceed the limit of 65536 bytes. The padding is a comment line, which the
    // parser otherwise accepts, so the size is the only ground for refusal.
    EXPECT_FALSE(parseHostConfig(kMinimal + std::string(70000, '#'), &c, &error));
    EXPECT_EQ(error, "the configuration is over 64 KiB");
    EXPECT_FALSE(loadHostConfig("/nonexistent/host.conf", &c, &error));
    // Only the part naming the path is fixed here; anything the message adds to it is left open.
    EXPECT_NE(error.find("cannot open /nonexistent/host.conf"), std::string::npos) << error;
}

}  // namespace
