// Values between the native side and Java: every tag and subtype both ways,
// attribute sets, names, access lists, opaque Java objects and the dates.

#include <jni.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "java/jstrings.h"
#include "java/marshal.h"
#include "java/values.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/javaobject.h"
#include "tests/java/jvmfixture.h"
#include "xpl/date.h"

namespace {

using jvmtest::JvmFixture;

class ValuesTest : public JvmFixture {
  protected:
    // String.valueOf of a Java object ("null" for null).
    std::string text(jobject o) {
        jclass s = e_->FindClass("java/lang/String");
        jmethodID vo =
            e_->GetStaticMethodID(s, "valueOf", "(Ljava/lang/Object;)Ljava/lang/String;");
        return jvmtest::str(e_, e_->CallStaticObjectMethod(s, vo, o));
    }
    std::string className(jobject o) {
        if (!o) return "(null)";
        jvmtest::expectNoException(e_);
        jclass c = e_->GetObjectClass(o);
        return jvmtest::str(e_, e_->CallObjectMethod(c, _getClassNameMethod));
    }
    jobject call(jobject o, const char* name, const char* sig, ...) {
        va_list ap;
        va_start(ap, sig);
        jobject r = e_->CallObjectMethodV(o, e_->GetMethodID(e_->GetObjectClass(o), name, sig), ap);
        va_end(ap);
        return r;
    }
    int callInt(jobject o, const char* name) {
        int r = e_->CallIntMethod(o, e_->GetMethodID(e_->GetObjectClass(o), name, "()I"));
        jvmtest::expectNoException(e_);
        return r;
    }
    jobject callStatic(const char* cls, const char* name, const char* sig) {
        jvmtest::expectNoException(e_);
        jclass c = jvmtest::loadClass(e_, cls);
        EXPECT_NE(c, nullptr) << jvmtest::takeException(e_);
        return e_->CallStaticObjectMethod(c, e_->GetStaticMethodID(c, name, sig));
    }
};

std::unique_ptr<Any> own(Any* a) {
    return std::unique_ptr<Any>(a);
}

// Each tag to its plain Java object and back.
TEST_F(ValuesTest, PlainObjectsRoundTripOverEveryScalarTag) {
    struct Case {
        std::shared_ptr<Any> value;
        const char* javaClass;
        const char* javaText;
    } cases[] = {
        {std::make_shared<Any>(true), "java.lang.Boolean", "true"},
        {std::make_shared<Any>(-7), "java.lang.Integer", "-7"},
        {std::make_shared<Any>(1LL << 40), "java.lang.Long", "1099511627776"},
        {std::make_shared<Any>(1.5f), "java.lang.Float", "1.5"},
        {std::make_shared<Any>(-2.25), "java.lang.Double", "-2.25"},
        {std::make_shared<Any>("caf\xC3\xA9 \xF0\x9F\x98\x80"), "java.lang.String",
         "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.javaClass);
        jobject o = nullptr;
        ASSERT_EQ(toJavaObject(e_, &o, c.value.get()), 0);
        EXPECT_EQ(className(o), c.javaClass);
        EXPECT_EQ(text(o), c.javaText);
        Any* back = nullptr;
        ASSERT_EQ(toCObject(e_, o, &back), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(*back == *c.value) << back->getType() << "/" << back->getMtsType();
        delete back;
    }
    // A string made from Java is plain text.
    Any* s = nullptr;
    ASSERT_EQ(toCObject(e_, newJString(e_, "x"), &s), 0);
    EXPECT_EQ(s->getMtsType(), Any::kMtsString);
    delete s;
}

// Boxes made and read natively: the edges of the range Java shares boxes
// over and past it, the extremes, and boxes Java made itself. A shared
// value is the very box Java's valueOf gives, as Java's own boxing is.
TEST_F(ValuesTest, BoxesKeepEveryValueAndShareTheSmallOnes) {
    jclass ic = e_->FindClass("java/lang/Integer");
    jclass lc = e_->FindClass("java/lang/Long");
    jmethodID iv = e_->GetStaticMethodID(ic, "valueOf", "(I)Ljava/lang/Integer;");
    jmethodID lv = e_->GetStaticMethodID(lc, "valueOf", "(J)Ljava/lang/Long;");
    const long long cases[] = {-129,
                               -128,
                               -1,
                               0,
                               127,
                               128,
                               INT32_MIN,
                               INT32_MAX,
                               std::numeric_limits<long long>::min(),
                               std::numeric_limits<long long>::max()};
    for (long long v : cases) {
        SCOPED_TRACE(v);
        bool fits = v >= INT32_MIN && v <= INT32_MAX;
        std::vector<std::shared_ptr<Any>> values{std::make_shared<Any>(v)};
        if (fits) values.push_back(std::make_shared<Any>(static_cast<int>(v)));
        for (const auto& value : values) {
            bool isInt = value->getType() == Any::kInt32;
            jobject o = nullptr;
            ASSERT_EQ(toJavaObject(e_, &o, value.get()), 0);
            EXPECT_EQ(className(o), isInt ? "java.lang.Integer" : "java.lang.Long");
            EXPECT_EQ(text(o), std::to_string(v));
            jobject java = isInt ? e_->CallStaticObjectMethod(ic, iv, static_cast<jint>(v))
                                 : e_->CallStaticObjectMethod(lc, lv, static_cast<jlong>(v));
            ASSERT_FALSE(e_->ExceptionCheck());
            EXPECT_EQ(e_->IsSameObject(o, java) == JNI_TRUE, v >= -128 && v <= 127);
            for (jobject box : {o, java}) {
                Any* back = nullptr;
                ASSERT_EQ(toCObject(e_, box, &back), 0);
                ASSERT_NE(back, nullptr);
                EXPECT_TRUE(*back == *value) << back->getType();
                delete back;
            }
        }
    }
    for (double v : {0.0, -0.0, 1e308, -1.5e-300, std::numeric_limits<double>::infinity()}) {
        for (const auto& value :
             {std::make_shared<Any>(v), std::make_shared<Any>(static_cast<float>(v))}) {
            jobject o = nullptr;
            ASSERT_EQ(toJavaObject(e_, &o, value.get()), 0);
            Any* back = nullptr;
            ASSERT_EQ(toCObject(e_, o, &back), 0);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->getType(), value->getType());
            if (value->getType() == Any::kDouble) {
                EXPECT_EQ(std::signbit(back->getDouble()), std::signbit(v));
                EXPECT_EQ(back->getDouble(), v);
            } else {
                EXPECT_EQ(back->getFloat(), static_cast<float>(v));
            }
            delete back;
        }
    }
    jclass bc = e_->FindClass("java/lang/Boolean");
    jmethodID bv = e_->GetStaticMethodID(bc, "valueOf", "(Z)Ljava/lang/Boolean;");
    for (bool v : {true, false}) {
        Any value(v);
        jobject o = nullptr;
        ASSERT_EQ(toJavaObject(e_, &o, &value), 0);
        EXPECT_EQ(text(o), v ? "true" : "false");
        jobject java = e_->CallStaticObjectMethod(bc, bv, v ? JNI_TRUE : JNI_FALSE);
        ASSERT_FALSE(e_->ExceptionCheck());
        EXPECT_TRUE(e_->IsSameObject(o, java));
        Any* back = nullptr;
        ASSERT_EQ(toCObject(e_, o, &back), 0);
        EXPECT_TRUE(*back == value);
        delete back;
    }
}

TEST_F(ValuesTest, NullTextAndNullObjectGiveNull) {
    Any nullText(static_cast<const char*>(nullptr));
    jobject o = reinterpret_cast<jobject>(1);
    EXPECT_EQ(toJavaObject(e_, &o, &nullText), 0);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(toJavaObject(e_, &o, nullptr), 0);
    EXPECT_EQ(o, nullptr);
    Any* a = reinterpret_cast<Any*>(1);
    EXPECT_EQ(toCObject(e_, nullptr, &a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(makeObjectFromAny(e_, nullptr), nullptr);
    Any null;
    EXPECT_EQ(makeObjectFromAny(e_, &null), nullptr);
    EXPECT_EQ(unmakeObjectFromAny(e_, nullptr), nullptr);
    EXPECT_EQ(unmakeAttributes(e_, nullptr), nullptr);
    EXPECT_EQ(unmakeAcl(e_, nullptr), nullptr);
    EXPECT_EQ(unmakeDirNameEntry(e_, nullptr), nullptr);
    // The text attribute of a null text comes back as no value at all.
    jobject attr = makeObjectFromAny(e_, &nullText);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(callInt(attr, "getType"), 7);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(unmakeObjectFromAny(e_, attr), nullptr);
}

// Texts: outside the BMP unchanged, invalid UTF-8 replaced, both ways.
TEST_F(ValuesTest, TextsCrossAsStandardUtf8) {
    struct Case {
        const char* in;
        const char* back;
    } cases[] = {
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Any v(c.in);
        v.setMtsType(9);
        jobject attr = makeObjectFromAny(e_, &v);
        ASSERT_NE(attr, nullptr);
        auto back = own(unmakeObjectFromAny(e_, attr));
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->getString(), c.back);
        EXPECT_EQ(back->getMtsType(), 9);
    }
}

// Attribute conversions: the plain pair keeps a text's subtype only; the
// subtype pair keeps it for every type, and an int64 date becomes a Date.
TEST_F(ValuesTest, AttributesKeepSubtypesAsEachConversionPromises) {
    struct Case {
        std::shared_ptr<Any> value;
        int type;  // Attribute.getType
    } cases[] = {
        {std::make_shared<Any>(true), 2},      {std::make_shared<Any>(5), 3},
        {std::make_shared<Any>(1LL << 40), 4}, {std::make_shared<Any>(0.5f), 5},
        {std::make_shared<Any>(1e300), 6},     {std::make_shared<Any>("t"), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        c.value->setMtsType(0x7FFE);
        jobject attr = makeObjectFromAny(e_, c.value.get());
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(callInt(attr, "getType"), c.type);
        jvmtest::expectNoException(e_);
        auto back = own(unmakeObjectFromAny(e_, attr));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getType(), c.value->getType());
        EXPECT_EQ(back->getMtsType(), c.type == 7 ? 0x7FFE : 0);
        Any expect(*c.value);
        expect.setMtsType(back->getMtsType());
        EXPECT_TRUE(*back == expect);

        jobject sub = nullptr;
        int rc = anyToJavaAttribute(e_, c.value.get(), &sub);
        if (c.type == 2) {  // booleans are not among its types
            EXPECT_EQ(rc, 18);
            EXPECT_EQ(sub, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        Any* kept = nullptr;
        jvmtest::expectNoException(e_);
        ASSERT_EQ(javaAttributeToAny(e_, sub, &kept), 0);
        ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(*kept == *c.value);
        delete kept;
    }
    Any date(1234567890123LL);
    date.setMtsType(Any::kMtsDate);
    jobject d = nullptr;
    ASSERT_EQ(anyToJavaAttribute(e_, &date, &d), 0);
    EXPECT_EQ(className(d), "java.util.Date");
    EXPECT_EQ(e_->CallLongMethod(d, _dateGetTime), 1234567890123LL);
    Any null;
    EXPECT_EQ(anyToJavaAttribute(e_, &null, &d), 18);
}

// An Attribute is read from its fields only when its class is exactly
// Attribute: a subclass answers through its own accessors. A text keeps
// the subtype it had, whether or not that is the constructor's own.
TEST_F(ValuesTest, AttributesAreReadAsTheirAccessorsAnswer) {
    jclass odd = jvmtest::loadClass(e_, "jtest.values.OddAttribute");
    ASSERT_NE(odd, nullptr) << jvmtest::takeException(e_);
    jobject o = e_->NewObject(odd, e_->GetMethodID(odd, "<init>", "()V"));
    ASSERT_NE(o, nullptr);
    auto viaAccessors = own(unmakeObjectFromAny(e_, o));
    ASSERT_NE(viaAccessors, nullptr);
    EXPECT_EQ(viaAccessors->getType(), 3);
    EXPECT_EQ(viaAccessors->getInt32(), 42);
    Any* kept = nullptr;
    ASSERT_EQ(javaAttributeToAny(e_, o, &kept), 0);
    auto keptOwned = own(kept);
    EXPECT_EQ(kept->getInt32(), 42);
    EXPECT_EQ(kept->getMtsType(), 9);
    // Likewise as a value of a plain Java set, which is read in a batch.
    jobject set = e_->NewObject(_JavaAttributesClass,
                                e_->GetMethodID(_JavaAttributesClass, "<init>", "()V"));
    ASSERT_NE(set, nullptr);
    e_->CallVoidMethod(set,
                       e_->GetMethodID(_JavaAttributesClass, "setAttribute",
                                       "(Ljava/lang/String;Lcom/quen/vantrel/Any;I)V"),
                       newJString(e_, "odd"), o, jint{0});
    jvmtest::expectNoException(e_);
    std::unique_ptr<Attributes> inSet(unmakeAttributes(e_, set));
    ASSERT_NE(inSet, nullptr);
    ASSERT_NE(inSet->getAttribute("odd"), nullptr);
    EXPECT_EQ(inSet->getAttribute("odd")->getInt32(), 42);

    for (int mts : {0, 1, 2}) {
        SCOPED_TRACE(mts);
        Any text("t");
        text.setMtsType(mts);
        jobject attr = makeObjectFromAny(e_, &text);
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(callInt(attr, "getMtsType"), mts);
        auto back = own(unmakeObjectFromAny(e_, attr));
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->getString(), "t");
        EXPECT_EQ(back->getMtsType(), mts);
    }
}

// The bridge makes an Attribute without running its constructors: it must
// be what the constructor of that type, then setMtsType, would have made,
// field for field, at the edges of every type, boxes shared where
// valueOf shares them.
TEST_F(ValuesTest, AttributesMadeByTheBridgeAreTheConstructorsOwn) {
    jclass ac = _AttributeClass;
    jclass objects = e_->FindClass("java/util/Objects");
    jmethodID equals = e_->GetStaticMethodID(objects, "equals",
                                             "(Ljava/lang/Object;Ljava/lang/Object;)Z");
    jmethodID getObject = e_->GetMethodID(ac, "getObject", "()Ljava/lang/Object;");
    jmethodID setMts = e_->GetMethodID(ac, "setMtsType", "(I)V");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::shared_ptr<Any> value;
        std::function<jobject()> construct;
    } cases[] = {
        {std::make_shared<Any>(true), [&] { return e_->NewObject(ac, e_->GetMethodID(ac, "<init>", "(Z)V"), JNI_TRUE); }},
        {std::make_shared<Any>(false), [&] { return e_->NewObject(ac, e_->GetMethodID(ac, "<init>", "(Z)V"), JNI_FALSE); }},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    jmethodID ci = e_->GetMethodID(ac, "<init>", "(I)V");
    for (int v : {-129, -128, -1, 0, 127, 128, INT32_MIN, INT32_MAX})
        all.push_back({std::make_shared<Any>(v), [=, this] { return e_->NewObject(ac, ci, v); }});
    jmethodID cl = e_->GetMethodID(ac, "<init>", "(J)V");
    for (long long v : {-129LL, -128LL, 127LL, 128LL, 1LL << 40, std::numeric_limits<long long>::min(),
                        std::numeric_limits<long long>::max()})
        all.push_back({std::make_shared<Any>(v),
                       [=, this] { return e_->NewObject(ac, cl, static_cast<jlong>(v)); }});
    jmethodID cf = e_->GetMethodID(ac, "<init>", "(F)V");
    for (float v : {0.0f, -0.0f, fnan, std::numeric_limits<float>::infinity()})
        all.push_back({std::make_shared<Any>(v), [=, this] { return e_->NewObject(ac, cf, v); }});
    jmethodID cd = e_->GetMethodID(ac, "<init>", "(D)V");
    for (double v : {0.0, -0.0, nan, -std::numeric_limits<double>::infinity(), 1e-310})
        all.push_back({std::make_shared<Any>(v), [=, this] { return e_->NewObject(ac, cd, v); }});
    jmethodID cs = e_->GetMethodID(ac, "<init>", "(Ljava/lang/String;)V");
    for (const char* v : {"", "t", "\xc3\xa9\xf0\x9f\x98\x80"})
        all.push_back({std::make_shared<Any>(v), [=, this] {
                           jstring s = newJString(e_, v);
                           return e_->NewObject(ac, cs, s);
                       }});
    all.push_back({std::make_shared<Any>(static_cast<const char*>(nullptr)),
                   [=, this] { return e_->NewObject(ac, cs, static_cast<jstring>(nullptr)); }});
    jvmtest::expectNoException(e_);
    for (const Case& c : all) {
        for (int mts : {-1, 0, 1, 5}) {  // -1: makeObjectFromAny, which sets none
            SCOPED_TRACE(std::to_string(c.value->getType()) + " subtype " + std::to_string(mts));
            ASSERT_EQ(e_->PushLocalFrame(32), 0);
            struct Frame {
                JNIEnv* e;
                ~Frame() { e->PopLocalFrame(nullptr); }
            } frame{e_};
            int type = c.value->getType();
            Any value(*c.value);
            if (mts >= 0) value.setMtsType(mts);
            jobject made = nullptr;
            if (mts < 0) {
                made = makeObjectFromAny(e_, &value);
            } else if (type == Any::kBool) {
                continue;  // not among anyToJavaAttribute's types
            } else {
                ASSERT_EQ(anyToJavaAttribute(e_, &value, &made), 0);
            }
            ASSERT_NE(made, nullptr);
            jobject built = c.construct();
            ASSERT_NE(built, nullptr);
            // The constructors give a text subtype 1; a converter sets the
            // value's own, a number's only when the subtype matters.
            if (mts >= 0 || type == Any::kString)
                e_->CallVoidMethod(built, setMts, static_cast<jint>(value.getMtsType()));
            jvmtest::expectNoException(e_);
            EXPECT_EQ(className(made), "com.quen.vantrel.Attribute");
            EXPECT_EQ(callInt(made, "getType"), callInt(built, "getType"));
            EXPECT_EQ(callInt(made, "getMtsType"), callInt(built, "getMtsType"));
            jobject a = e_->CallObjectMethod(made, getObject);
            jvmtest::expectNoException(e_);
            jobject b = e_->CallObjectMethod(built, getObject);
            jvmtest::expectNoException(e_);
            EXPECT_EQ(className(a), className(b));
            jboolean same = e_->CallStaticBooleanMethod(objects, equals, a, b);
            jvmtest::expectNoException(e_);
            EXPECT_TRUE(same) << text(a);
            bool shared = type == Any::kBool ||
                          ((type == Any::kInt32 || type == Any::kInt64) &&
                           (type == Any::kInt32 ? value.getInt32() : value.getInt64()) >= -128 &&
                           (type == Any::kInt32 ? value.getInt32() : value.getInt64()) <= 127);
            if (shared) {
                EXPECT_TRUE(e_->IsSameObject(a, b));
            }
            EXPECT_EQ(text(made), text(built));
            jvmtest::expectNoException(e_);
        }
    }
}

TEST_F(ValuesTest, SubtypeOutsideSixteenBitsIsRefused) {
    Any v("x");
    jobject attr = makeObjectFromAny(e_, &v);
    e_->CallVoidMethod(attr, _attrSetMtsType, 70000);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(unmakeObjectFromAny(e_, attr), nullptr);
    Any* out = nullptr;
    EXPECT_EQ(javaAttributeToAny(e_, attr, &out), 18);
    EXPECT_EQ(out, nullptr);
    e_->CallVoidMethod(attr, _attrSetMtsType, -1);
    jvmtest::expectNoException(e_);
    EXPECT_EQ(javaAttributeToAny(e_, attr, &out), 18);
}

TEST_F(ValuesTest, NullAttributeKeepsItsSubtypeThroughTheSubtypePair) {
    jobject attr =
        e_->NewObject(_AttributeClass,
                      e_->GetMethodID(_AttributeClass, "<init>", "(Ljava/lang/Object;)V"), nullptr);
    e_->CallVoidMethod(attr, _attrSetMtsType, 12);
    Any* out = nullptr;
    jvmtest::expectNoException(e_);
    ASSERT_EQ(javaAttributeToAny(e_, attr, &out), 0);
    EXPECT_EQ(out->getType(), Any::kNull);
    EXPECT_EQ(out->getMtsType(), 12);
    delete out;
}

TEST_F(ValuesTest, ArrayKeepsItsEmptySlot) {
    auto* arr = new AnyArray();
    arr->append(new Any(1));
    arr->append(nullptr);
    arr->append(new Any("z"));
    Any v(arr);
    jobject attr = makeObjectFromAny(e_, &v);
    ASSERT_NE(attr, nullptr);
    jobject list = call(attr, "getObject", "()Ljava/lang/Object;");
    EXPECT_EQ(className(list), "com.quen.vantrel.AttributeArray");
    EXPECT_EQ(text(list), "[1, null, z]");
    jobject plain = nullptr;
    ASSERT_EQ(toJavaObject(e_, &plain, &v), 0);
    EXPECT_EQ(text(plain), "[1, null, z]");
    jobject mid = call(plain, "get", "(I)Ljava/lang/Object;", 1);
    EXPECT_EQ(mid, nullptr);
}

TEST_F(ValuesTest, AttributeSetOrderAndNewestOfAName) {
    Attributes a;
    a.setAttribute("a", 1, 3);
    a.setAttribute("b", "two", 0);
    a.setAttribute("a", "newer", 5);  // a string always goes in front
    jobject j = _makeAttributes(e_, &a);
    ASSERT_NE(j, nullptr);
    // Native order is newest first; each name crosses once, with the value
    // a native lookup finds.
    EXPECT_EQ(text(j), "{a=newer, b=two}");
    jstring an = newJString(e_, "a");
    EXPECT_EQ(
        e_->CallIntMethod(
            j, e_->GetMethodID(_JavaAttributesClass, "getDisplayHint", "(Ljava/lang/String;)I"),
            an),
        5);
    jvmtest::expectNoException(e_);
    std::unique_ptr<Attributes> back(unmakeAttributes(e_, j));
    ASSERT_NE(back, nullptr);
    // Each Java name is put in front in turn: the last Java name comes first.
    ASSERT_NE(back->first(), nullptr);
    EXPECT_STREQ(back->first()->_name, "b");
    EXPECT_STREQ(back->first()->_next->_name, "a");
    EXPECT_STREQ(back->getStringAttribute("a"), "newer");
    EXPECT_EQ(back->size(), 2);

    // Through a value (tag 1001) both ways.
    Any held(Any::Held{}, new Attributes(a));
    jobject o = nullptr;
    ASSERT_EQ(toJavaObject(e_, &o, &held), 0);
    Any* v = nullptr;
    ASSERT_EQ(toCObject(e_, o, &v), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getType(), Attributes::kObjectId);
    delete v;
}

// Names whose 32-bit FNV-1a hashes collide ("costarring" and "liquid",
// "declinate" and "macallums") are still different names: in a short set
// each crosses with its own value, none taken for a repeat of the other.
TEST_F(ValuesTest, ShortSetNamesWithCollidingHashesAllCross) {
    Attributes a;
    a.setAttribute("costarring", 1, 0);
    a.setAttribute("liquid", 2, 0);
    a.setAttribute("declinate", 3, 0);
    a.setAttribute("macallums", 4, 0);
    jobject j = _makeAttributes(e_, &a);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(callInt(j, "size"), 4) << text(j);
    std::unique_ptr<Attributes> back(unmakeAttributes(e_, j));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size(), 4);
    int want = 1;
    for (const char* name : {"costarring", "liquid", "declinate", "macallums"}) {
        SCOPED_TRACE(name);
        const Any* v = back->getAttribute(name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->getInt32(), want++);
    }
}

// One value at a time to Java and back leaves no local reference behind
// but the one it returns: a caller converting a long list in a single
// native frame (alert arguments, a provider's user objects) deletes that
// one and must not overrun the frame (-Xcheck:jni reports it).
TEST_F(ValuesTest, SingleConversionsLeaveOnlyTheirResultInTheFrame) {
    std::vector<Any> values = {Any(7), Any(1000), Any(1LL << 40), Any(0.5f), Any(0.25),
                               Any(true), Any("text")};
    ASSERT_EQ(e_->PushLocalFrame(16), 0);
    for (int round = 0; round < 200; ++round) {
        for (const Any& value : values) {
            jobject j = makeObjectFromAny(e_, &value);
            ASSERT_NE(j, nullptr);
            std::unique_ptr<Any> back(unmakeObjectFromAny(e_, j));
            e_->DeleteLocalRef(j);
            ASSERT_NE(back, nullptr);
            ASSERT_EQ(back->getType(), value.getType());
        }
    }
    e_->PopLocalFrame(nullptr);
    jvmtest::expectNoException(e_);
}

// Plain Java sets another Java thread keeps adding to while the bridge
// reads them (a racy Java program): a read never crashes, never leaves an
// exception pending, and never pairs a name with another name's value.
TEST_F(ValuesTest, JavaSetWrittenByAnotherThreadIsReadWithoutTornPairs) {
    jclass rc = jvmtest::loadClass(e_, "jtest.values.RacingAttributes");
    ASSERT_NE(rc, nullptr) << jvmtest::takeException(e_);
    jobject racing = e_->NewObject(rc, e_->GetMethodID(rc, "<init>", "()V"));
    jvmtest::expectNoException(e_);
    ASSERT_NE(racing, nullptr);
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(e_->PushLocalFrame(8), 0);
        struct Frame {
            JNIEnv* e;
            ~Frame() { e->PopLocalFrame(nullptr); }
        } frame{e_};
        jobject set = call(racing, "next", "()Lcom/quen/vantrel/Attributes;");
        jvmtest::expectNoException(e_);
        std::unique_ptr<Attributes> back(unmakeAttributes(e_, set));
        // The racing Java map may throw mid-read: then the set is refused whole.
        if (!back) {
            ASSERT_FALSE(e_->ExceptionCheck());
            continue;
        }
        for (auto* a = back->first(); a; a = a->_next) {
            const Any* v = a->getValue();
            if (v) {
                ASSERT_STREQ(v->getString(), a->_name);
            }
        }
    }
    e_->CallVoidMethod(racing, e_->GetMethodID(rc, "stop", "()V"));
    jvmtest::expectNoException(e_);
}

// A Java set is read name by name with the value its getAttribute gives:
// a plain one (a name set twice keeps its place with the newer value) and
// a subclass that answers getAttribute its own way.
TEST_F(ValuesTest, JavaSetsAreReadAsTheirGetAttributeAnswers) {
    jclass odd = jvmtest::loadClass(e_, "jtest.values.OddAttributes");
    ASSERT_NE(odd, nullptr) << jvmtest::takeException(e_);
    jobject plain = e_->CallStaticObjectMethod(
        odd, e_->GetStaticMethodID(odd, "replaced", "()Lcom/quen/vantrel/Attributes;"));
    jvmtest::expectNoException(e_);
    ASSERT_NE(plain, nullptr);
    std::unique_ptr<Attributes> back(unmakeAttributes(e_, plain));
    ASSERT_NE(back, nullptr);
    std::vector<std::string> names;
    for (auto* a = back->first(); a; a = a->_next) names.push_back(a->_name);
    EXPECT_EQ(names, (std::vector<std::string>{"m", "a", "z"}));  // each put in front
    ASSERT_NE(back->getAttribute("a"), nullptr);
    EXPECT_EQ(back->getAttribute("a")->getType(), Any::kInt64);
    EXPECT_EQ(back->getAttribute("a")->getInt64(), 1LL << 40);
    EXPECT_STREQ(back->getStringAttribute("m"), "em");
    EXPECT_EQ(back->getAttribute("z")->getInt32(), 26);

    jobject sub = e_->NewObject(odd, e_->GetMethodID(odd, "<init>", "()V"));
    jvmtest::expectNoException(e_);
    ASSERT_NE(sub, nullptr);
    back.reset(unmakeAttributes(e_, sub));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size(), 2);
    EXPECT_STREQ(back->getStringAttribute("x"), "x!");
    EXPECT_STREQ(back->getStringAttribute("y"), "y!");
    jvmtest::expectNoException(e_);
}

// A peer's set of 100,000 entries, every seventh name set twice: each name
// crosses once, with its newest value and hint, and comes back whole. The
// conversion walks the set once (the figures are in bench/java_values_bench).
TEST_F(ValuesTest, LargeAttributeSetCrossesEachNameOnceWithItsNewestValue) {
    constexpr int kNames = 100000;
    Attributes a;
    for (int i = 0; i < kNames; ++i)
        a.addAttribute(("k" + std::to_string(i)).c_str(), new Any(i), 0);
    for (int i = 0; i < kNames; i += 7)
        a.addAttribute(("k" + std::to_string(i)).c_str(),
                       new Any(("new" + std::to_string(i)).c_str()), i % 5);
    ASSERT_EQ(a.size(), kNames + (kNames + 6) / 7);
    jobject j = _makeAttributes(e_, &a);
    ASSERT_NE(j, nullptr) << jvmtest::takeException(e_);
    EXPECT_EQ(callInt(j, "size"), kNames);
    ASSERT_FALSE(e_->ExceptionCheck());
    jmethodID hint =
        e_->GetMethodID(_JavaAttributesClass, "getDisplayHint", "(Ljava/lang/String;)I");
    for (int i : {0, 7, 13, 99995, 99999}) {
        jstring n = newJString(e_, ("k" + std::to_string(i)).c_str());
        EXPECT_EQ(e_->CallIntMethod(j, hint, n), i % 7 == 0 ? i % 5 : 0) << i;
        ASSERT_FALSE(e_->ExceptionCheck());
        e_->DeleteLocalRef(n);
    }
    std::unique_ptr<Attributes> back(unmakeAttributes(e_, j));
    ASSERT_NE(back, nullptr);
    std::vector<bool> met(kNames, false);
    int entries = 0;
    for (const Attributes::AttrList* e = back->first(); e; e = e->_next, ++entries) {
        ASSERT_EQ(e->_name[0], 'k');
        int i = std::stoi(e->_name + 1);
        ASSERT_TRUE(i >= 0 && i < kNames && !met[static_cast<size_t>(i)]) << e->_name;
        met[static_cast<size_t>(i)] = true;
        const Any* v = e->getValue();
        ASSERT_NE(v, nullptr) << e->_name;
        if (i % 7 == 0) {
            ASSERT_EQ(v->getType(), Any::kString) << e->_name;
            EXPECT_EQ(std::string(v->getString()), "new" + std::to_string(i));
        } else {
            ASSERT_EQ(v->getType(), Any::kInt32) << e->_name;
            EXPECT_EQ(v->getInt32(), i);
        }
    }
    EXPECT_EQ(entries, kNames);
}

// A set whose values throw when read, read from its value array (a plain
// set) or value by value (a subclass): each failure is taken where it
// happens, so no JNI call is made with an exception pending (which
// -Xcheck:jni reports) and none is left to the caller.
TEST_F(ValuesTest, ASetWhoseValuesThrowIsReadWithNoCallMadeWithAnExceptionPending) {
    jclass c = jvmtest::loadClass(e_, "jtest.values.ThrowingAttribute");
    ASSERT_NE(c, nullptr) << jvmtest::takeException(e_);
    for (const char* maker : {"plainSet", "subclassSet"}) {
        SCOPED_TRACE(maker);
        jobject set = e_->CallStaticObjectMethod(
            c, e_->GetStaticMethodID(c, maker, "(I)Lcom/quen/vantrel/Attributes;"), jint{20});
        ASSERT_EQ(jvmtest::takeException(e_), "");
        ASSERT_NE(set, nullptr);
        std::unique_ptr<Attributes> back(unmakeAttributes(e_, set));
        EXPECT_FALSE(e_->ExceptionCheck());
        e_->DeleteLocalRef(set);
    }
}

// Whether the collector let the object behind `weak` go; full collections
// are asked for until it has, or until it plainly will not.
bool collected(JNIEnv* e, jweak weak) {
    jclass sys = e->FindClass("java/lang/System");
    jmethodID gc = e->GetStaticMethodID(sys, "gc", "()V");
    for (int i = 0; i < 50 && !e->IsSameObject(weak, nullptr); ++i) e->CallStaticVoidMethod(sys, gc);
    return e->IsSameObject(weak, nullptr) == JNI_TRUE;
}

// A thread that never returns to Java (a service thread) converts set after
// set: each conversion, over several batches of entries, leaves the frames
// as it found them, so what the caller's own frame held is let go with it.
TEST_F(ValuesTest, SetConversionsLeaveTheCallersFramesAsTheyFoundThem) {
    Attributes a;
    for (int i = 0; i < 40; ++i) {
        std::string n = "n" + std::to_string(i);
        if (i % 2) a.setAttribute(n.c_str(), i, 0);
        else a.setAttribute(n.c_str(), ("v" + std::to_string(i)).c_str(), 0);
    }
    ASSERT_EQ(e_->PushLocalFrame(16), 0);
    jobject mine = e_->NewObject(_ObjectClass, e_->GetMethodID(_ObjectClass, "<init>", "()V"));
    ASSERT_NE(mine, nullptr);
    jweak weak = e_->NewWeakGlobalRef(mine);
    jobject j = _makeAttributes(e_, &a);
    ASSERT_NE(j, nullptr) << jvmtest::takeException(e_);
    std::unique_ptr<Attributes> back(unmakeAttributes(e_, j));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size(), 40);
    e_->PopLocalFrame(nullptr);
    EXPECT_TRUE(collected(e_, weak)) << "a conversion left a frame of its own open";
    e_->DeleteWeakGlobalRef(weak);
}

TEST_F(ValuesTest, AclTextBothWays) {
    Acl acl("u`alice@d/u``` `A`bob@d/u`read");
    jobject j = makeAcl(e_, &acl);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(text(j), acl.getText());
    std::unique_ptr<Acl> back(unmakeAcl(e_, j));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->getText(), acl.getText());
    Acl none(nullptr);
    jobject n = makeAcl(e_, &none);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(unmakeAcl(e_, n), nullptr);
}

TEST_F(ValuesTest, NameEntryWithExpressionsCrossesBothWays) {
    int err = 0;
    std::unique_ptr<DirName> name(
        DirName::createFromString("//<host()>:id=\"7\",n=<1+2>/Asset:k=\"v\"", &err));
    ASSERT_NE(name, nullptr) << err;
    jobject j = _makeDirName(e_, name.get());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(text(j), "//<host()>:id=\"7\",n=<1+2>/Asset:k=\"v\"");
    auto entries =
        static_cast<jobjectArray>(call(j, "getEntries", "()[Lcom/quen/vantrel/DirNameEntry;"));
    jvmtest::expectNoException(e_);
    ASSERT_EQ(e_->GetArrayLength(entries), 2);
    std::unique_ptr<DirNameEntry> first(
        unmakeDirNameEntry(e_, e_->GetObjectArrayElement(entries, 0)));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isClassExpression());
    EXPECT_STREQ(first->getClassName(), "host()");
    ASSERT_EQ(first->getAttributeCount(), 2);
    EXPECT_STREQ(first->getAttributeName(0), "id");
    EXPECT_STREQ(first->getStringAttributeValue("id"), "7");
    EXPECT_STREQ(first->getAttributeName(1), "n");
    EXPECT_TRUE(first->firstAttribute()->_next->_isExpression);
    EXPECT_STREQ(first->getAttributeValue(1)->getString(), "1+2");
    EXPECT_TRUE(*first == *name->get(0));
}

TEST_F(ValuesTest, CreateFromStringParsesOrThrows) {
    jmethodID m = e_->GetStaticMethodID(_DirNameClass, "createFromString",
                                        "(Ljava/lang/String;)Lcom/quen/vantrel/DirName;");
    ASSERT_NE(m, nullptr);
    jobject n = e_->CallStaticObjectMethod(_DirNameClass, m, newJString(e_, "/a:x=\"1\"/b:"));
    ASSERT_EQ(jvmtest::takeException(e_), "");
    EXPECT_EQ(text(n), "/a:x=\"1\"/b:");
    EXPECT_EQ(e_->CallBooleanMethod(n, e_->GetMethodID(_DirNameClass, "hasLeadingSlash", "()Z")),
              JNI_TRUE);

    jvmtest::expectNoException(e_);
    struct Case {
        jstring arg;
        int code;
    } cases[] = {{newJString(e_, "/a:x=\"1"), DirNameEntry::kUnmatchedQuote},
                 {newJString(e_, "/a:x=<1"), DirNameEntry::kUnmatchedAngle},
                 {nullptr, 24}};
    for (const Case& c : cases) {
        jvmtest::expectNoException(e_);
        jobject r = e_->CallStaticObjectMethod(_DirNameClass, m, c.arg);
        EXPECT_EQ(r, nullptr);
        jthrowable t = e_->ExceptionOccurred();
        ASSERT_NE(t, nullptr) << c.code;
        e_->ExceptionClear();
        EXPECT_TRUE(e_->IsInstanceOf(t, _DirectoryExceptionClass)) << className(t);
        EXPECT_EQ(
            e_->CallIntMethod(t, e_->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I")),
            c.code);
        jvmtest::expectNoException(e_);
    }
}

// Opaque Java objects: a plain Object and a map cross as serialized bytes;
// the values filter refuses a class that is none of the admitted ones.
TEST_F(ValuesTest, OpaqueObjectsAndTheValuesFilter) {
    jobject map = callStatic("jtest.values.Values", "sampleMap", "()Ljava/util/Map;");
    ASSERT_NE(map, nullptr);
    JavaObject* jo = nullptr;
    jvmtest::expectNoException(e_);
    ASSERT_EQ(opaqueJavaObjectToC(e_, map, &jo), 0);
    ASSERT_NE(jo, nullptr);
    std::unique_ptr<JavaObject> hold(jo);
    EXPECT_GT(jo->getLength(), 0u);
    jobject back = nullptr;
    ASSERT_EQ(cToOpaqueJavaObject(e_, jo, &back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(e_->CallBooleanMethod(
        map, e_->GetMethodID(e_->GetObjectClass(map), "equals", "(Ljava/lang/Object;)Z"), back));

    for (const char* maker : {"stranger", "uri", "mapWithStranger"}) {
        SCOPED_TRACE(maker);
        jobject s = callStatic("jtest.values.Values", maker, "()Ljava/lang/Object;");
        JavaObject* sj = nullptr;
        jvmtest::expectNoException(e_);
        ASSERT_EQ(opaqueJavaObjectToC(e_, s, &sj), 0);
        std::unique_ptr<JavaObject> sh(sj);
        jobject r = reinterpret_cast<jobject>(1);
        EXPECT_EQ(cToOpaqueJavaObject(e_, sj, &r), 17);
        EXPECT_EQ(r, nullptr);
    }
    // Bytes that are no stream at all.
    JavaObject junk("\xAC\xED\x00\x05garbage", 11);
    jobject r = nullptr;
    EXPECT_EQ(cToOpaqueJavaObject(e_, &junk, &r), 18);
    // None: no object.
    JavaObject empty(nullptr, 0);
    EXPECT_EQ(cToOpaqueJavaObject(e_, &empty, &r), 0);
    EXPECT_EQ(r, nullptr);
    JavaObject* nullObj = nullptr;
    ASSERT_EQ(opaqueJavaObjectToC(e_, nullptr, &nullObj), 0);
    ASSERT_NE(nullObj, nullptr);
    EXPECT_EQ(nullObj->getLength(), 0u);
    delete nullObj;
}

TEST_F(ValuesTest, ObjectOfClassObjectIsHeldAsJavaObject) {
    // A bare Object is not Serializable: no JavaObject, so a null result
    // with status 0 (the failure is logged).
    jobject plain = e_->AllocObject(_ObjectClass);
    Any* v = reinterpret_cast<Any*>(1);
    EXPECT_EQ(toCObject(e_, plain, &v), 0);
    EXPECT_EQ(v, nullptr);
}

TEST_F(ValuesTest, DateHooksRunThroughJava) {
    jclass lz = jvmtest::loadClass(e_, "jtest.values.Values$LongZone");
    ASSERT_NE(lz, nullptr) << jvmtest::takeException(e_);
    jobject impl = e_->NewObject(lz, e_->GetMethodID(lz, "<init>", "()V"));
    ASSERT_NE(impl, nullptr);
    installDateHooks(e_, impl);
    struct tm out;
    memset(&out, 0x55, sizeof out);
    char zone[12];
    memset(zone, 'x', sizeof zone);
    int offset = -1;
    // 2009-02-13 23:31:30 UTC, a Friday.
    ASSERT_EQ(_j_java_build_tm(true, nullptr, 1234567890L, &out, zone, &offset), 0);
    EXPECT_EQ(out.tm_year, 109);
    EXPECT_EQ(out.tm_mon, 1);
    EXPECT_EQ(out.tm_mday, 13);
    EXPECT_EQ(out.tm_hour, 23);
    EXPECT_EQ(out.tm_min, 31);
    EXPECT_EQ(out.tm_sec, 30);
    EXPECT_EQ(out.tm_wday, 5);
    EXPECT_EQ(offset, 0);
    EXPECT_STREQ(zone, "ABCDEFGHIJK");   // the first 11 of 20
    EXPECT_EQ(out.tm_yday, 0x55555555);  // left as it was

    struct tm in {};
    in.tm_year = 109;
    in.tm_mon = 1;
    in.tm_mday = 14;
    in.tm_hour = 0;
    in.tm_min = 31;
    in.tm_sec = 30;
    long seconds = 0;
    EXPECT_EQ(_j_java_build_time("Europe/Paris", &seconds, &in), 1234567890L);
    EXPECT_EQ(seconds, 1234567890L);
    // The script Date object calls them through its hooks.
    ASSERT_NE(_java_build_tm, nullptr);
}

}  // namespace
