// The translator registry and the name registry.

#include <gtest/gtest.h>

#include "object/registry.h"

namespace {

// Neither translator does anything; the tests only compare their addresses to see which one a
// lookup returns.
int A(MessageBase*, Translatable**, int) {
    return 0;
}
int B(MessageBase*, Translatable**, int) {
    return 0;
}

TEST(RegistryTest, NewestTranslatorWinsAndNullHides) {
    // The table is static and shared by the tests in the process, so start from an empty one.
    MessageBase::unregisterAll();
    EXPECT_EQ(MessageBase::findXlatorFn(5000), nullptr);
    MessageBase::registerObjectXlator(5000, A);
    MessageBase::registerObjectXlator(5000, B);
    EXPECT_EQ(MessageBase::findXlatorFn(5000), &B);
    MessageBase::registerObjectXlator(5000, nullptr);
    EXPECT_EQ(MessageBase::findXlatorFn(5000), nullptr);
    // Many ids, so the lookup table grows; each keeps its newest translator.
    for (int id = 0; id < 3000; id++)
        MessageBase::registerObjectXlator(id * 7 - 900, id % 2 ? A : B);
    for (int id = 0; id < 3000; id++) {
        if (id * 7 - 900 == 7) continue;  // bound to the principal translator
        EXPECT_EQ(MessageBase::findXlatorFn(id * 7 - 900), id % 2 ? &A : &B);
    }
    // The ids above run from -900 to 20093 in steps of 7 and miss 5000, because 5900 is no
    // multiple of 7. The null registered earlier must therefore survive the growth of the table.
    EXPECT_EQ(MessageBase::findXlatorFn(5000), nullptr);
    MessageBase::unregisterAll();
    EXPECT_EQ(MessageBase::findXlatorFn(5000), nullptr);
    EXPECT_EQ(MessageBase::_xlators, nullptr);
}

TEST(RegistryTest, NamesNewestFirstAndUnregisterRemovesEveryEntry) {
    int p = 0, q = 0;
    Registry::registerObject("Dprov", &p);
    Registry::registerObject("Dprov", &q);
    EXPECT_EQ(Registry::getObject("Dprov"), &q);
    EXPECT_EQ(Registry::getObject("dprov"), nullptr);
    // Removing the newest entry uncovers the older one under the same name.
    Registry::unregisterObject(&q);
    EXPECT_EQ(Registry::getObject("Dprov"), &p);
    Registry::registerObject("other", &p);
    // p stands under two names by now, and one call must remove both.
    Registry::unregisterObject(&p);
    EXPECT_EQ(Registry::getObject("Dprov"), nullptr);
    EXPECT_EQ(Registry::getObject("other"), nullptr);
}

}  // namespace
