/*
 * Pins the wire form and the text of an access list: the text goes out as string field 1 of object
 * 1014, and a null text goes out there as a null string.
 */
#include "object/acl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/object/codec_util.h"

using namespace testutil;

TEST(AclEncodingTest, TextTravelsAsStringField) {
    registerValueXlators();
    Acl acl("u`a``");
    EXPECT_EQ(toHex(encode(1014, &acl)), toHex(object(1014, field(1, str("u`a``")))));
    std::unique_ptr<Translatable> back(decode(1014, encode(1014, &acl)));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(static_cast<Acl*>(back.get())->getText(), "u`a``");
    char* text = acl.toString(nullptr);
    EXPECT_STREQ(text, "u`a``");
    free(text);

    Acl none(nullptr);
    EXPECT_EQ(toHex(encode(1014, &none)), toHex(object(1014, field(1, nullString()))));
    std::unique_ptr<Translatable> nullBack(decode(1014, encode(1014, &none)));
    ASSERT_NE(nullBack, nullptr);
    EXPECT_EQ(static_cast<Acl*>(nullBack.get())->getText(), nullptr);
    // A missing field 1 is a decode failure, unlike a field 1 that holds a null string.
    EXPECT_EQ(decode(1014, object(1014, "")), nullptr);
}
