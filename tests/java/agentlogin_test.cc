// AgentHelper.validateLogin against the system's accounts: the credentials
// helper child runs under nss_wrapper and pam_wrapper, so a login the system
// accepts gives the user's groups.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The fixture's fake helper is not used here.
#define VANTREL_HELPER_FAKECREDS "/nonexistent"
#include "tests/coms/credsfixture.h"
#include "tests/java/jvmfixture.h"

extern const char* commandPath;

namespace {

[[maybe_unused]] auto* const _accounts =
    ::testing::AddGlobalTestEnvironment(new credsfixture::Environment);

using jvmtest::JvmFixture;

class AgentLoginTest : public JvmFixture {
  protected:
    void SetUp() override {
        JvmFixture::SetUp();
        commandPath = VANTREL_PROGRAM_CREDHELPER;
        Vantrel::instance()->pamService = "";
        Vantrel::instance()->authDomain = "corp";
        vantrel_rt_clearPasswords();
    }
    // validateLogin's answer: the names, or {"null"}.
    std::vector<std::string> validate(const char* user, const char* password) {
        jvmtest::expectNoException(e_);
        jmethodID m = e_->GetStaticMethodID(
            _AgentHelperClass, "validateLogin",
            "(Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;");
        auto a = static_cast<jobjectArray>(e_->CallStaticObjectMethod(
            _AgentHelperClass, m, newJString(e_, user), newJString(e_, password)));
        if (!a) return {"null"};
        std::vector<std::string> out;
        jvmtest::expectNoException(e_);
        for (jsize i = 0; i < e_->GetArrayLength(a); i++)
            out.push_back(jvmtest::str(e_, e_->GetObjectArrayElement(a, i)));
        return out;
    }
};

TEST_F(AgentLoginTest, ASystemLoginGivesTheUsersGroupsAWrongOneNull) {
    std::vector<std::string> groups = validate("alice", "alice-pw");
    EXPECT_EQ(std::set<std::string>(groups.begin(), groups.end()),
              (std::set<std::string>{"alice", "admin"}));
    EXPECT_EQ(validate("alice", "wrong"), std::vector<std::string>{"null"});
    // A login of the host's own kind is taken before the system is asked.
    Vantrel::setPassword("xlogin.alice", "host-pw");
    EXPECT_EQ(validate("alice", "host-pw"), std::vector<std::string>{});
    // Even where the system would accept it too: no system groups then.
    Vantrel::setPassword("xlogin.alice", "alice-pw");
    EXPECT_EQ(validate("alice", "alice-pw"), std::vector<std::string>{});
}

}  // namespace
