/*
 * Checks how a property list becomes an attribute set: properties go in one at a time,
 * getProperties builds the set, and the test walks its linked entries from first() to compare
 * name, type, subtype, hint and text. A list without properties still gives a set, of size 0, not
 * null.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "object/any.h"
#include "object/attributes.h"
#include "runtime/properties.h"

namespace {

TEST(PropertiesAttributes, ListEntriesInFileOrderWithDuplicates) {
    Properties props;
    // As a load of "a: 1", "b: x", "a: 2" leaves them: last line at the head.
    props.setProperty("a", "1", -1);
    props.setProperty("b", "x", -1);
    props.setProperty("a", "2", -1);
    EXPECT_STREQ(props.getProperty("a"), "2");

    Attributes* attrs = props.getProperties();
    ASSERT_NE(attrs, nullptr);
    std::vector<std::pair<std::string, std::string>> seen;
    for (Attributes::AttrList* a = attrs->first(); a; a = a->_next) {
        Any* v = a->getValue();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->getType(), Any::kString);
        EXPECT_EQ(v->getMtsType(), 1);
        EXPECT_EQ(a->_hint, 0);
        seen.emplace_back(a->_name, v->getString());
    }
    // Lookup by name gives only the newest "a", but the set keeps both entries, the oldest first.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"a", "1"}, {"b", "x"}, {"a", "2"}}));
    // The set belongs to the caller, not to props.
    delete attrs;
}

TEST(PropertiesAttributes, EmptyListGivesEmptySet) {
    Properties props;
    Attributes* attrs = props.getProperties();
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(attrs->size(), 0);
    delete attrs;
}

}  // namespace
