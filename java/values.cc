#include "java/values.h"

#include <stdint.h>
#include <string.h>

#include <string_view>
#include <unordered_set>

#include "java/boxes.h"
#include "java/classcache.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/nameerror.h"
#include "java/marshal.h"
#include "java/namecache.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/javaobject.h"
#include "object/namehash.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "xpl/date.h"

jobject _vantrelImplObj = nullptr;

namespace {

constexpr int kMarshallError = 18;
constexpr int kIllegalArgument = 24;

// Members the converters call beyond the start's cache. Looked up once, on
// the first conversion, from classes the start cached (or the product's
// own, on the class path); the ids stay valid while the classes live, which
// is for the life of the process.
struct Ids {
    bool ok = false;
    jmethodID attrGetObject;
    jmethodID attrBool, attrInt, attrLong, attrFloat, attrDouble, attrString, attrObject;
    // The Any interface: every Attribute is one, and Java maps hand out Any.
    jclass anyIface;
    jmethodID anyType, anyMts, anyBool, anyInt, anyLong, anyFloat, anyDouble, anyString, anyObject;
    jclass attrArray;
    jmethodID attrArrayInit, attrArrayAdd;
    jmethodID attrsInit, attrsSet, attrsNames, attrsGet;
    jmethodID aclInit;
    jfieldID aclText;
    jmethodID dnInit, dnSetLeading, dnSetDomainLeading, dnAppend;
    jmethodID dneInit, dneSetClass, dneSetClassExpr, dneSetAttr, dneSetAttrExpr, dneIsClassExpr,
        dneGetClass, dneNames, dneGetAttr, dneIsAttrExpr, dneGetStringAttr;
    jmethodID thInit;
    // An Attribute's own fields, read in place of its accessors (a call into
    // Java each) when the object's class is exactly Attribute, and only when
    // a probe at the lookup showed the fields hold what the accessors give.
    jfieldID attrTypeField, attrValueField, attrMtsField;
    bool attrFields;
    // Attribute(String) gives subtype 1 (probed): a text of subtype 1 needs
    // no setMtsType call.
    bool stringCtorGivesPlain;
    // The typed constructors only store a type, the boxed value and a
    // subtype: an Attribute is allocated and those fields set (no call into
    // Java per value), once a probe showed that such an object matches a
    // constructed one field for field for every type.
    bool attrByFields;
    jmethodID objectEquals;
    // A Java Attributes of exactly that class keeps its values in the map
    // field "values", in the order of its names: its values are read as
    // one array (two calls into Java per set) in place of a getAttribute
    // call per name, once a probe showed the two agree.
    jfieldID attrsValuesField;
    jmethodID mapValues, collectionToArray;
    bool attrsByValues;
};

jclass globalClass(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (!local) return nullptr;
    auto g = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return g;
}

bool lookUp(JNIEnv* env, Ids& d) {
    if (!_AttributeClass || !_JavaAttributesClass || !_DirNameClass || !_DirNameEntryClass ||
        !_AclClass || !_BooleanClass || !_IntClass || !_LongClass || !_FloatClass ||
        !_DoubleClass || !_timeHelper)
        return false;
    auto m = [env](jclass c, const char* n, const char* s) { return env->GetMethodID(c, n, s); };
    jclass a = _AttributeClass;
    d.attrBool = m(a, "<init>", "(Z)V");
    d.attrInt = m(a, "<init>", "(I)V");
    d.attrLong = m(a, "<init>", "(J)V");
    d.attrFloat = m(a, "<init>", "(F)V");
    d.attrDouble = m(a, "<init>", "(D)V");
    d.attrString = m(a, "<init>", "(Ljava/lang/String;)V");
    d.attrObject = m(a, "<init>", "(Ljava/lang/Object;)V");
    d.attrGetObject = m(a, "getObject", "()Ljava/lang/Object;");
    if (env->ExceptionCheck()) return false;
    d.anyIface = globalClass(env, "com/quen/vantrel/Any");
    if (!d.anyIface) return false;
    jclass i = d.anyIface;
    d.anyType = m(i, "getType", "()I");
    d.anyMts = m(i, "getMtsType", "()I");
    d.anyBool = m(i, "getBoolean", "()Z");
    d.anyInt = m(i, "getInt32", "()I");
    d.anyLong = m(i, "getInt64", "()J");
    d.anyFloat = m(i, "getFloat", "()F");
    d.anyDouble = m(i, "getDouble", "()D");
    d.anyString = m(i, "getString", "()Ljava/lang/String;");
    d.anyObject = m(i, "getObject", "()Ljava/lang/Object;");
    if (env->ExceptionCheck()) return false;
    d.attrArray = globalClass(env, "com/quen/vantrel/AttributeArray");
    if (!d.attrArray) return false;
    d.attrArrayInit = m(d.attrArray, "<init>", "()V");
    d.attrArrayAdd = m(d.attrArray, "add", "(Lcom/quen/vantrel/Any;)Z");
    jclass at = _JavaAttributesClass;
    d.attrsInit = m(at, "<init>", "()V");
    d.attrsSet = m(at, "setAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/Any;I)V");
    d.attrsNames = m(at, "getAttributeNames", "()[Ljava/lang/String;");
    d.attrsGet = m(at, "getAttribute", "(Ljava/lang/String;)Lcom/quen/vantrel/Any;");
    d.aclInit = m(_AclClass, "<init>", "()V");
    if (env->ExceptionCheck()) return false;
    // The reflected field the start found, as a field id: the same field,
    // without a reflective call per access.
    d.aclText = _AclEncodedAclField
                    ? env->FromReflectedField(_AclEncodedAclField)
                    : env->GetFieldID(_AclClass, "encodedAcl", "Ljava/lang/String;");
    if (!d.aclText) return false;
    jclass dn = _DirNameClass;
    d.dnInit = m(dn, "<init>", "()V");
    d.dnSetLeading = m(dn, "setLeadingSlash", "(Z)V");
    d.dnSetDomainLeading = m(dn, "setDomainLeadingSlash", "(Z)V");
    d.dnAppend = m(dn, "append", "(Lcom/quen/vantrel/DirNameEntry;)V");
    jclass de = _DirNameEntryClass;
    d.dneInit = m(de, "<init>", "()V");
    d.dneSetClass = m(de, "setClassname", "(Ljava/lang/String;)V");
    d.dneSetClassExpr = m(de, "setClassnameExpression", "(Ljava/lang/String;)V");
    d.dneSetAttr = m(de, "setAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/Attribute;)V");
    d.dneSetAttrExpr = m(de, "setAttributeExpression", "(Ljava/lang/String;Ljava/lang/String;)V");
    d.dneIsClassExpr = m(de, "isClassExpression", "()Z");
    d.dneGetClass = m(de, "getClassname", "()Ljava/lang/String;");
    d.dneNames = m(de, "getAttributeNames", "()[Ljava/lang/String;");
    d.dneGetAttr = m(de, "getAttribute", "(Ljava/lang/String;)Lcom/quen/vantrel/Attribute;");
    d.dneIsAttrExpr = m(de, "isAttributeExpression", "(Ljava/lang/String;)Z");
    d.dneGetStringAttr = m(de, "getStringAttribute", "(Ljava/lang/String;)Ljava/lang/String;");
    d.thInit = m(_timeHelper, "<init>", "()V");
    return !env->ExceptionCheck();
}

// Whether an Attribute made by `ctor` with `arg` holds in its fields what
// its accessors answer; any failure (cleared) is a no.
template <class Arg>
bool fieldsMirrorAccessors(JNIEnv* env, const Ids& d, jmethodID ctor, Arg arg) {
    auto failed = [env] { return env->ExceptionCheck() ? (env->ExceptionClear(), true) : false; };
    LocalRef a(env, env->NewObject(_AttributeClass, ctor, arg));
    if (!a) return failed(), false;
    jint type = env->CallIntMethod(a.get(), _attrGetType);
    if (failed()) return false;
    jint mts = env->CallIntMethod(a.get(), _attrGetMtsType);
    if (failed()) return false;
    LocalRef object(env, env->CallObjectMethod(a.get(), d.attrGetObject));
    if (failed()) return false;
    LocalRef field(env, env->GetObjectField(a.get(), d.attrValueField));
    return type == env->GetIntField(a.get(), d.attrTypeField) &&
           mts == env->GetIntField(a.get(), d.attrMtsField) &&
           env->IsSameObject(object.get(), field.get());
}

// An Attribute of `type` over `value` (a local reference, kept) with the
// subtype, made by its fields alone; null with an exception pending.
jobject attributeByFields(JNIEnv* env, const Ids& d, int type, jobject value, int mts) {
    jobject r = env->AllocObject(_AttributeClass);
    if (!r) return nullptr;
    env->SetIntField(r, d.attrTypeField, type);
    if (value) env->SetObjectField(r, d.attrValueField, value);
    if (mts != 0) env->SetIntField(r, d.attrMtsField, mts);
    return r;
}

// Whether `made` (by attributeByFields) equals `built` (by a constructor)
// field for field, the value by its equals; any failure (cleared) is a no.
bool sameAttribute(JNIEnv* env, const Ids& d, jobject built, jobject made) {
    if (!built || !made) return env->ExceptionClear(), false;
    LocalRef a(env, env->GetObjectField(built, d.attrValueField));
    LocalRef b(env, env->GetObjectField(made, d.attrValueField));
    bool same = env->GetIntField(built, d.attrTypeField) == env->GetIntField(made, d.attrTypeField) &&
                env->GetIntField(built, d.attrMtsField) == env->GetIntField(made, d.attrMtsField) &&
                a && b && env->CallBooleanMethod(a.get(), d.objectEquals, b.get()) == JNI_TRUE;
    if (env->ExceptionCheck()) return env->ExceptionClear(), false;
    return same;
}

// The field-made form of each typed constructor against the constructor.
bool probeByFields(JNIEnv* env, const Ids& d, jstring text) {
    auto pair = [&](jobject built, int type, jobject box, int mts) {
        LocalRef b(env, built);
        LocalRef v(env, box);
        LocalRef m(env, v ? attributeByFields(env, d, type, v.get(), mts) : nullptr);
        return sameAttribute(env, d, b.get(), m.get());
    };
    const jint i = 1000;
    const jlong l = static_cast<jlong>(1) << 40;
    return pair(env->NewObject(_AttributeClass, d.attrInt, i), Any::kInt32, newInteger(env, i), 0) &&
           pair(env->NewObject(_AttributeClass, d.attrInt, jint{5}), Any::kInt32,
                newInteger(env, 5), 0) &&
           pair(env->NewObject(_AttributeClass, d.attrLong, l), Any::kInt64, newLong(env, l), 0) &&
           pair(env->NewObject(_AttributeClass, d.attrFloat, 0.25f), Any::kFloat,
                newFloat(env, 0.25f), 0) &&
           pair(env->NewObject(_AttributeClass, d.attrDouble, 0.5), Any::kDouble,
                newDouble(env, 0.5), 0) &&
           pair(env->NewObject(_AttributeClass, d.attrBool, JNI_TRUE), Any::kBool,
                newBoolean(env, true), 0) &&
           pair(env->NewObject(_AttributeClass, d.attrString, text), Any::kString,
                env->NewLocalRef(text), 1);
}

// The values of `attributes` (exactly an Attributes) as one array, in the
// order of `names`; null, nothing pending, when the counts differ or the
// copy threw, which only a writer on another thread makes so (the caller
// then asks name by name, as it would without this).
jobjectArray valuesInOrder(JNIEnv* env, const Ids& d, jobject attributes, jsize names) {
    auto failed = [env] { return env->ExceptionCheck() ? (env->ExceptionClear(), true) : false; };
    LocalRef map(env, env->GetObjectField(attributes, d.attrsValuesField));
    if (!map) return nullptr;
    LocalRef values(env, env->CallObjectMethod(map.get(), d.mapValues));
    if (failed() || !values) return nullptr;
    auto array = static_cast<jobjectArray>(env->CallObjectMethod(values.get(), d.collectionToArray));
    if (failed() || !array) return nullptr;
    if (env->GetArrayLength(array) == names) return array;
    env->DeleteLocalRef(array);
    return nullptr;
}

// Whether valuesInOrder answers what getAttribute answers, name by name,
// on a set of three; any failure (cleared) is a no.
bool probeValuesInOrder(JNIEnv* env, const Ids& d) {
    LocalRef set(env, env->NewObject(_JavaAttributesClass, d.attrsInit));
    if (!set) return env->ExceptionClear(), false;
    for (const char* name : {"b", "a", "c"}) {
        LocalRef n(env, env->NewStringUTF(name));
        LocalRef v(env, n ? env->NewObject(_AttributeClass, d.attrString, n.get()) : nullptr);
        if (!v) return env->ExceptionClear(), false;
        env->CallVoidMethod(set.get(), d.attrsSet, n.get(), v.get(), jint{0});
        if (env->ExceptionCheck()) return env->ExceptionClear(), false;
    }
    LocalRef names(env, env->CallObjectMethod(set.get(), d.attrsNames));
    if (env->ExceptionCheck() || !names) return env->ExceptionClear(), false;
    jsize n = env->GetArrayLength(names.as<jobjectArray>());
    LocalRef values(env, valuesInOrder(env, d, set.get(), n));
    if (env->ExceptionCheck() || !values || n != 3) return env->ExceptionClear(), false;
    for (jsize i = 0; i < n; ++i) {
        LocalRef name(env, env->GetObjectArrayElement(names.as<jobjectArray>(), i));
        LocalRef byName(env, env->CallObjectMethod(set.get(), d.attrsGet, name.get()));
        if (env->ExceptionCheck()) return env->ExceptionClear(), false;
        LocalRef inOrder(env, env->GetObjectArrayElement(values.as<jobjectArray>(), i));
        if (!byName || !env->IsSameObject(byName.get(), inOrder.get())) return false;
    }
    return true;
}

// Looks up the Attributes' value map and its probe; leaves nothing pending.
void probeAttributes(JNIEnv* env, Ids& d) {
    d.attrsValuesField = env->GetFieldID(_JavaAttributesClass, "values", "Ljava/util/Map;");
    if (!d.attrsValuesField) return env->ExceptionClear();
    jclass map = env->FindClass("java/util/Map");
    jclass collection = env->FindClass("java/util/Collection");
    if (!map || !collection) {
        env->ExceptionClear();
    } else {
        d.mapValues = env->GetMethodID(map, "values", "()Ljava/util/Collection;");
        d.collectionToArray = env->GetMethodID(collection, "toArray", "()[Ljava/lang/Object;");
        if (env->ExceptionCheck()) env->ExceptionClear();
        d.attrsByValues = d.mapValues && d.collectionToArray && probeValuesInOrder(env, d);
    }
    if (map) env->DeleteLocalRef(map);
    if (collection) env->DeleteLocalRef(collection);
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// Looks up the Attribute fields and probes them (and the String
// constructor's subtype); leaves nothing pending.
void probeAttribute(JNIEnv* env, Ids& d) {
    auto field = [env](const char* n, const char* sig) {
        jfieldID f = env->GetFieldID(_AttributeClass, n, sig);
        if (!f) env->ExceptionClear();
        return f;
    };
    d.attrTypeField = field("type", "I");
    d.attrValueField = field("value", "Ljava/lang/Object;");
    d.attrMtsField = field("mtsType", "I");
    LocalRef text(env, env->NewStringUTF("x"));
    if (!text) return env->ExceptionClear();
    d.attrFields = d.attrTypeField && d.attrValueField && d.attrMtsField &&
                   fieldsMirrorAccessors(env, d, d.attrInt, static_cast<jint>(1000)) &&
                   fieldsMirrorAccessors(env, d, d.attrLong, static_cast<jlong>(1) << 40) &&
                   fieldsMirrorAccessors(env, d, d.attrDouble, 0.5) &&
                   fieldsMirrorAccessors(env, d, d.attrBool, JNI_TRUE) &&
                   fieldsMirrorAccessors(env, d, d.attrString, text.get());
    LocalRef plain(env, env->NewObject(_AttributeClass, d.attrString, text.get()));
    jint mts = plain ? env->CallIntMethod(plain.get(), _attrGetMtsType) : 0;
    d.stringCtorGivesPlain = plain && !env->ExceptionCheck() && mts == 1;
    if (env->ExceptionCheck()) env->ExceptionClear();
    d.objectEquals = env->GetMethodID(_ObjectClass, "equals", "(Ljava/lang/Object;)Z");
    if (!d.objectEquals) env->ExceptionClear();
    d.attrByFields = d.attrFields && d.objectEquals && probeByFields(env, d, text.as<jstring>());
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// The ids, or null (logged, the lookup's exception cleared) when the
// product's classes lack one.
const Ids* ids(JNIEnv* env) {
    static const Ids* const cached = [env] {
        auto* d = new Ids{};
        // An exception the caller has pending is kept aside for the probe.
        jthrowable pending = env->ExceptionOccurred();
        if (pending) env->ExceptionClear();
        d->ok = lookUp(env, *d);
        if (d->ok) probeAttribute(env, *d);
        if (d->ok) probeAttributes(env, *d);
        if (!d->ok) {
            log(0, "Java: the value classes lack a member; values cannot cross");
            VEL_TEST_EXCEPTION(env);
        }
        if (pending) {
            env->Throw(pending);
            env->DeleteLocalRef(pending);
        }
        return d;
    }();
    return cached->ok ? cached : nullptr;
}

// ExceptionCheck first: it makes no local reference, and the converters
// test after every call.
// The accessors of a typed value: the Attribute class's own for an
// Attribute (a virtual call, cheaper than through the interface), the Any
// interface's for any other implementation.
struct Accessors {
    jmethodID type, mts, getBool, getInt, getLong, getFloat, getDouble, getString, getObject;
};

const Accessors& accessorsFor(JNIEnv* env, const Ids* d, jobject value) {
    static const Accessors viaInterface{d->anyType,   d->anyMts,    d->anyBool,
                                        d->anyInt,    d->anyLong,   d->anyFloat,
                                        d->anyDouble, d->anyString, d->anyObject};
    static const Accessors viaClass{_attrGetType,   _attrGetMtsType, _attrGetBoolean,
                                    _attrGetInt32,  _attrGetInt64,   _attrGetFloat,
                                    _attrGetDouble, _attrGetString,  d->attrGetObject};
    return env->IsInstanceOf(value, _AttributeClass) ? viaClass : viaInterface;
}

bool pending(JNIEnv* env) {
    return env->ExceptionCheck() && VEL_TEST_EXCEPTION(env) != 0;
}

// A subtype from Java inside the 16 bits a value holds, else false (logged).
bool subtypeFits(int mts) {
    if (mts >= 0 && mts < 0xFFFF) return true;
    log(0, "Java: subtype %d is outside the 16 bits a value holds; value refused", mts);
    return false;
}

// The array of a tag-1030 value, decoded first when it is held encoded.
const AnyArray* arrayOf(const Any* value) {
    if (!value->isEncoded()) return value->getArray();
    Translatable* o = nullptr;
    return value->getObject(&o) ? static_cast<const AnyArray*>(o) : nullptr;
}

// newAttribute by fields: the box (or text) the constructor would store,
// then the object around it. With `inFrame` the box's reference is left to
// the caller's local frame (one call fewer per value).
jobject newAttributeByFields(JNIEnv* env, const Ids* d, const Any* value, bool withSubtype,
                             bool inFrame) {
    int type = value->getType();
    jobject box = nullptr;
    switch (type) {
        case Any::kBool:
            box = newBoolean(env, value->getBool());
            break;
        case Any::kInt32:
            box = newInteger(env, static_cast<jint>(value->getInt32()));
            break;
        case Any::kInt64:
            box = newLong(env, static_cast<jlong>(value->getInt64()));
            break;
        case Any::kFloat:
            box = newFloat(env, static_cast<jfloat>(value->getFloat()));
            break;
        case Any::kDouble:
            box = newDouble(env, static_cast<jdouble>(value->getDouble()));
            break;
        case Any::kString: {
            const char* text = value->getString();
            box = newJString(env, text);
            if (text && !box) return nullptr;  // out of memory, pending
            // Attribute(String) takes a null text as it is.
            jobject r = attributeByFields(env, *d, type, box, value->getMtsType());
            if (box && !inFrame) env->DeleteLocalRef(box);
            return r;
        }
        default:
            return nullptr;
    }
    if (!box) return nullptr;  // out of memory, pending
    jobject r = attributeByFields(env, *d, type, box, withSubtype ? value->getMtsType() : 0);
    if (!inFrame) env->DeleteLocalRef(box);
    return r;
}

jobject newAttribute(JNIEnv* env, const Ids* d, const Any* value, bool withSubtype,
                     bool inFrame = false) {
    if (d->attrByFields) return newAttributeByFields(env, d, value, withSubtype, inFrame);
    jobject r = nullptr;
    switch (value->getType()) {
        case Any::kBool:
            r = env->NewObject(_AttributeClass, d->attrBool,
                               value->getBool() ? JNI_TRUE : JNI_FALSE);
            break;
        case Any::kInt32:
            r = env->NewObject(_AttributeClass, d->attrInt, static_cast<jint>(value->getInt32()));
            break;
        case Any::kInt64:
            r = env->NewObject(_AttributeClass, d->attrLong, static_cast<jlong>(value->getInt64()));
            break;
        case Any::kFloat:
            r = env->NewObject(_AttributeClass, d->attrFloat,
                               static_cast<jfloat>(value->getFloat()));
            break;
        case Any::kDouble:
            r = env->NewObject(_AttributeClass, d->attrDouble,
                               static_cast<jdouble>(value->getDouble()));
            break;
        case Any::kString: {
            const char* text = value->getString();
            LocalRef s(env, newJString(env, text));
            if (text && !s) return nullptr;  // out of memory, pending
            r = env->NewObject(_AttributeClass, d->attrString, s.get());
            // The constructor gives subtype 1 already.
            if (r && value->getMtsType() == 1 && d->stringCtorGivesPlain) return r;
            break;
        }
        default:
            return nullptr;
    }
    if (r && (withSubtype || value->getType() == Any::kString)) {
        env->CallVoidMethod(r, _attrSetMtsType, static_cast<jint>(value->getMtsType()));
        if (env->ExceptionCheck()) {
            env->DeleteLocalRef(r);
            return nullptr;
        }
    }
    return r;
}

jobject wrapObject(JNIEnv* env, const Ids* d, jobject inner) {
    jobject r = env->NewObject(_AttributeClass, d->attrObject, inner);
    if (inner) env->DeleteLocalRef(inner);
    return r;
}

// The names of a set met so far, walking it newest first. A peer's set may
// hold any number of entries, so past a few the names go into a hash set:
// the walk stays linear. A short set compares with the names before it,
// which costs less than the keyed hash; a plain hash of each name is
// compared first, so that names sharing a prefix ("name1", "name12") are
// told apart without a text comparison. At most kShort names: a peer
// cannot make these hashes collide more than kShort times per name.
class NameSet {
  public:
    explicit NameSet(const Attributes* set) {
        int n = set->size();
        _hashed = n > kShort;
        if (_hashed) _names.reserve(static_cast<size_t>(n));
    }
    // True when `a`'s name is met for the first time.
    bool insert(const Attributes::AttrList* a) {
        if (_hashed) return _names.insert(std::string_view(a->_name)).second;
        uint32_t h = plainHash(a->_name);
        for (int i = 0; i < _count; ++i)
            if (_hashes[i] == h && strcmp(_seen[i], a->_name) == 0) return false;
        // The set's size bounds the names; a short set never fills this.
        if (_count < kShort) {
            _hashes[_count] = h;
            _seen[_count++] = a->_name;
        }
        return true;
    }

  private:
    static constexpr int kShort = 16;
    static uint32_t plainHash(const char* s) {
        uint32_t h = 2166136261u;  // FNV-1a
        for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
        return h;
    }
    bool _hashed;
    int _count = 0;
    uint32_t _hashes[kShort];
    const char* _seen[kShort];
    std::unordered_set<std::string_view, NameHash> _names;
};

// One name of a Java String[] as UTF-8; false at an exception.
bool nameAt(JNIEnv* env, jobjectArray names, jsize i, jstring* out) {
    *out = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    return !env->ExceptionCheck();
}

// The local references a conversion makes per entry of a set, released a
// batch of entries at a time: a frame costs two JNI calls per batch where
// deleting each reference costs one per reference. Every entry must make
// at most kPerEntry references that outlive it.
class FrameBatch {
  public:
    explicit FrameBatch(JNIEnv* env) : _env(env) {}
    ~FrameBatch() { close(); }
    FrameBatch(const FrameBatch&) = delete;
    FrameBatch& operator=(const FrameBatch&) = delete;

    // Before each entry: a frame with room for it. False when none can be
    // had (an exception is pending).
    bool next() {
        if (_open && ++_entries < kBatch) return true;
        close();
        _open = _env->PushLocalFrame(kBatch * kPerEntry) == 0;
        _entries = 0;
        return _open;
    }
    // Releases the references of the current batch.
    void close() {
        if (_open) _env->PopLocalFrame(nullptr);
        _open = false;
    }

  private:
    static constexpr int kBatch = 16;
    static constexpr int kPerEntry = 8;
    JNIEnv* _env;
    bool _open = false;
    int _entries = 0;
};

}  // namespace

int toJavaObject(JNIEnv* env, jobject* out, const Any* value) {
    *out = nullptr;
    if (!value) return 0;
    const Ids* d = ids(env);
    if (!d) return kMarshallError;
    int tag = value->getType();
    if (value->isEncoded() && tag != Attributes::kObjectId && tag != Any::kArray)
        return _complexToJavaObject(env, out, value);
    switch (tag) {
        case Any::kBool:
            *out = newBoolean(env, value->getBool());
            break;
        case Any::kInt32:
            *out = newInteger(env, static_cast<jint>(value->getInt32()));
            break;
        case Any::kInt64:
            *out = newLong(env, static_cast<jlong>(value->getInt64()));
            break;
        case Any::kFloat:
            *out = newFloat(env, static_cast<jfloat>(value->getFloat()));
            break;
        case Any::kDouble:
            *out = newDouble(env, static_cast<jdouble>(value->getDouble()));
            break;
        case Any::kString:
            *out = newJString(env, value->getString());
            break;
        case Attributes::kObjectId: {
            Translatable* o = nullptr;
            if (!value->getObject(&o) || !o) return kMarshallError;
            *out = _makeAttributes(env, static_cast<const Attributes*>(o));
            return *out ? 0 : kMarshallError;
        }
        case Any::kArray: {
            const AnyArray* a = arrayOf(value);
            if (!a) return value->isEncoded() ? kMarshallError : 0;
            jobject list = env->NewObject(d->attrArray, d->attrArrayInit);
            if (!list) return VEL_TEST_EXCEPTION(env);
            for (int i = 0; i < a->size(); i++) {
                const Any* e = a->get(i);
                jobject v = e ? makeObjectFromAny(env, e) : nullptr;
                env->CallBooleanMethod(list, _arrayListAdd, v);
                if (v) env->DeleteLocalRef(v);
                if (int rc = VEL_TEST_EXCEPTION(env)) {
                    env->DeleteLocalRef(list);
                    return rc;
                }
            }
            *out = list;
            return 0;
        }
        default:
            return _complexToJavaObject(env, out, value);
    }
    // The scalars run no Java code: a value made leaves nothing pending.
    if (*out) return 0;
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    return 0;
}

namespace {

// makeObjectFromAny; with `inFrame` a scalar may leave one more local
// reference to the caller's frame.
jobject makeValue(JNIEnv* env, const Any* value, bool inFrame) {
    if (!value) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    int tag = value->getType();
    if (value->isEncoded() && tag != Any::kArray) tag = -1;
    switch (tag) {
        case Any::kNull:
            return nullptr;
        case Any::kBool:
        case Any::kInt32:
        case Any::kInt64:
        case Any::kFloat:
        case Any::kDouble:
        case Any::kString: {
            // Made, it leaves nothing pending; not made, an exception is.
            jobject r = newAttribute(env, d, value, false, inFrame);
            if (!r) pending(env);
            return r;
        }
        case Any::kArray: {
            const AnyArray* a = arrayOf(value);
            jobject list = env->NewObject(d->attrArray, d->attrArrayInit);
            if (!list) {
                VEL_TEST_EXCEPTION(env);
                return nullptr;
            }
            for (int i = 0; a && i < a->size(); i++) {
                const Any* e = a->get(i);
                jobject v = e ? makeObjectFromAny(env, e) : nullptr;
                env->CallBooleanMethod(list, d->attrArrayAdd, v);
                if (v) env->DeleteLocalRef(v);
                if (pending(env)) {
                    env->DeleteLocalRef(list);
                    return nullptr;
                }
            }
            jobject r = wrapObject(env, d, list);
            return pending(env) ? nullptr : r;
        }
        default: {
            jobject inner = nullptr;
            toJavaObject(env, &inner, value);
            jobject r = wrapObject(env, d, inner);
            return pending(env) ? nullptr : r;
        }
    }
}

}  // namespace

jobject makeObjectFromAny(JNIEnv* env, const Any* value) {
    return makeValue(env, value, false);
}

int anyToJavaAttribute(JNIEnv* env, const Any* value, jobject* out) {
    *out = nullptr;
    if (!value) return 0;
    const Ids* d = ids(env);
    if (!d) return kMarshallError;
    int tag = value->isEncoded() ? -1 : value->getType();
    switch (tag) {
        case Any::kInt64:
            if (value->getMtsType() == Any::kMtsDate) {
                *out =
                    env->NewObject(_DateClass, _dateCreate, static_cast<jlong>(value->getInt64()));
                break;
            }
            [[fallthrough]];
        case Any::kInt32:
        case Any::kFloat:
        case Any::kDouble:
        case Any::kString:
            *out = newAttribute(env, d, value, true);
            break;
        default:
            log(0, "Logic error: anyToJavaAttributes was passed a non-primative type");
            return kMarshallError;
    }
    if (int rc = VEL_TEST_EXCEPTION(env)) {
        if (*out) env->DeleteLocalRef(*out);
        *out = nullptr;
        return rc;
    }
    return 0;
}

int toCObject(JNIEnv* env, jobject object, Any** out) {
    *out = nullptr;
    log(_debug_java, 2, 0, 0, "Java: toCObject: called, object = %p", static_cast<void*>(object));
    if (!object) return 0;
    const Ids* d = ids(env);
    if (!d) return kMarshallError;
    if (_debug_java <= 2) {
        LocalRef cls(env, env->GetObjectClass(object));
        LocalRef n(env, env->CallObjectMethod(cls.get(), _getClassNameMethod));
        if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
        log(_debug_java, 2, 0, 0, "Java: toCObject: classname = %s",
            jstringToUtf8(env, n.as<jstring>()).c_str());
    }
    // The boxes and String are final: an instance test is a test of the
    // exact class, and their values are read without a call into Java.
    switch (boxKind(env, object)) {
        case BoxKind::kBoolean:
            *out = new Any(booleanValue(env, object));
            break;
        case BoxKind::kInteger:
            *out = new Any(static_cast<int>(intValue(env, object)));
            break;
        case BoxKind::kLong:
            *out = new Any(static_cast<long long>(longValue(env, object)));
            break;
        case BoxKind::kDouble:
            *out = new Any(static_cast<double>(doubleValue(env, object)));
            break;
        case BoxKind::kFloat:
            *out = new Any(static_cast<float>(floatValue(env, object)));
            break;
        case BoxKind::kString: {
            JStringUtf8 s(env, static_cast<jstring>(object));
            *out = new Any(s.c_str());
            return 0;
        }
        case BoxKind::kOther: {
            LocalRef cls(env, env->GetObjectClass(object));
            auto is = [&](jclass c) { return c && env->IsSameObject(cls.get(), c); };
            if (is(_ObjectClass)) {
                JavaObject* jo = nullptr;
                opaqueJavaObjectToC(env, object, &jo);
                if (jo) *out = new Any(Any::Held{}, jo);
                return 0;
            }
            if (is(_JavaAttributesClass)) {
                Attributes* a = unmakeAttributes(env, object);
                // A set that could not be read is not an empty one.
                if (!a) return kMarshallError;
                *out = new Any(Any::Held{}, a);
                return 0;
            }
            LocalRef n(env, env->CallObjectMethod(cls.get(), _getClassNameMethod));
            if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
            std::string name = jstringToUtf8(env, n.as<jstring>());
            return _complexToCObject(env, object, out, name.c_str());
        }
    }
    // A box's value is read from its field, or by a call into Java where
    // the box lacks one: only that call can leave an exception.
    if (boxesReadByCall(env)) {
        if (int rc = VEL_TEST_EXCEPTION(env)) {
            delete *out;
            *out = nullptr;
            return rc;
        }
    }
    return 0;
}

namespace {

// Whether `value` is exactly an Attribute whose fields may be read in place
// of its accessors (a subclass may override them). With `inFrame` the
// references made are left to the caller's local frame.
bool readsByFields(JNIEnv* env, const Ids* d, jobject value, bool inFrame) {
    if (!d->attrFields) return false;
    jclass c = env->GetObjectClass(value);
    bool exact = env->IsSameObject(c, _AttributeClass);
    if (!inFrame) env->DeleteLocalRef(c);
    return exact;
}

// unmakeObjectFromAny of exactly an Attribute, from its fields: what its
// accessors would answer, without a call into Java. The value field holds
// the box of the type's own class (its constructors make it so), so it is
// read as that box.
Any* unmakeFromFields(JNIEnv* env, jobject attribute, const Ids* d, bool inFrame) {
    int type = env->GetIntField(attribute, d->attrTypeField);
    log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: type = %d", type);
    if (type == Any::kNull) return new Any();
    jobject value = env->GetObjectField(attribute, d->attrValueField);
    // With `inFrame` a scalar's box stays with the caller's frame; an
    // object's is released here, as its conversion may make many more.
    bool scalar = type >= Any::kBool && type <= Any::kString;
    LocalRef v(env, value);
    if (inFrame && scalar) v.release();
    switch (type) {
        case Any::kBool:
            return value ? new Any(booleanValue(env, value)) : nullptr;
        case Any::kInt32:
            return value ? new Any(static_cast<int>(intValue(env, value))) : nullptr;
        case Any::kInt64:
            return value ? new Any(static_cast<long long>(longValue(env, value))) : nullptr;
        case Any::kFloat:
            return value ? new Any(static_cast<float>(floatValue(env, value))) : nullptr;
        case Any::kDouble:
            return value ? new Any(static_cast<double>(doubleValue(env, value))) : nullptr;
        case Any::kString: {
            if (!value) {
                log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: string is null");
                return nullptr;
            }
            int mts = env->GetIntField(attribute, d->attrMtsField);
            if (!subtypeFits(mts)) return nullptr;
            JStringUtf8 text(env, static_cast<jstring>(value));
            auto* r = new Any(text.c_str());
            r->setMtsType(mts);
            return r;
        }
        default: {
            Any* r = nullptr;
            int rc = toCObject(env, value, &r);
            if (rc == 0) return r;
            log(_debug_java, 2, 0, 0,
                "Java: unmakeObjectFromAny: Unable to convert java object to any, error = %d", rc);
            return nullptr;
        }
    }
}

// unmakeObjectFromAny; with `inFrame` an Attribute read by its fields
// leaves up to two more local references to the caller's frame.
Any* unmakeValue(JNIEnv* env, jobject attribute, bool inFrame) {
    log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: called, obj = %p",
        static_cast<void*>(attribute));
    if (!attribute) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    if (readsByFields(env, d, attribute, inFrame) && !boxesReadByCall(env))
        return unmakeFromFields(env, attribute, d, inFrame);
    const Accessors& c = accessorsFor(env, d, attribute);
    int type = env->CallIntMethod(attribute, c.type);
    if (pending(env)) return nullptr;
    log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: type = %d", type);
    Any* r = nullptr;
    switch (type) {
        case Any::kNull:
            return new Any();
        case Any::kBool:
            r = new Any(env->CallBooleanMethod(attribute, c.getBool) == JNI_TRUE);
            break;
        case Any::kInt32: {
            int v = env->CallIntMethod(attribute, c.getInt);
            log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: t_int32 = %d", v);
            r = new Any(v);
            break;
        }
        case Any::kInt64: {
            long long v = env->CallLongMethod(attribute, c.getLong);
            log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: t_int64 = %lld", v);
            r = new Any(v);
            break;
        }
        case Any::kFloat:
            r = new Any(static_cast<float>(env->CallFloatMethod(attribute, c.getFloat)));
            break;
        case Any::kDouble:
            r = new Any(static_cast<double>(env->CallDoubleMethod(attribute, c.getDouble)));
            break;
        case Any::kString: {
            LocalRef s(env, env->CallObjectMethod(attribute, c.getString));
            if (pending(env)) return nullptr;
            if (!s) {
                log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: string is null");
                return nullptr;
            }
            int mts = env->CallIntMethod(attribute, c.mts);
            if (pending(env) || !subtypeFits(mts)) return nullptr;
            JStringUtf8 text(env, s.as<jstring>());
            log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: string = %s", text.c_str());
            r = new Any(text.c_str());
            r->setMtsType(mts);
            return r;
        }
        default: {
            LocalRef o(env, env->CallObjectMethod(attribute, c.getObject));
            if (pending(env)) return nullptr;
            log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: is not a basic type, object = %p",
                static_cast<void*>(o.get()));
            int rc = toCObject(env, o.get(), &r);
            if (rc == 0) {
                log(_debug_java, 2, 0, 0, "Java: unmakeObjectFromAny: toCObject succeeds.");
                return r;
            }
            log(_debug_java, 2, 0, 0,
                "Java: unmakeObjectFromAny: Unable to convert java object to any, error = %d", rc);
            return nullptr;
        }
    }
    if (pending(env)) {
        delete r;
        return nullptr;
    }
    return r;
}

}  // namespace

Any* unmakeObjectFromAny(JNIEnv* env, jobject attribute) {
    return unmakeValue(env, attribute, false);
}

int javaAttributeToAny(JNIEnv* env, jobject attribute, Any** out) {
    *out = nullptr;
    if (!attribute) return 0;
    const Ids* d = ids(env);
    if (!d) return kMarshallError;
    const Accessors& c = accessorsFor(env, d, attribute);
    int type = env->CallIntMethod(attribute, c.type);
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    int mts = env->CallIntMethod(attribute, c.mts);
    if (int rc = VEL_TEST_EXCEPTION(env)) return rc;
    if (type < Any::kNull || type > Any::kString) {
        log(0, "Logic error: javaAttributesToAny was passed a non-primative type");
        return kMarshallError;
    }
    if (!subtypeFits(mts)) return kMarshallError;
    Any* r = nullptr;
    switch (type) {
        case Any::kNull:
            r = new Any();
            break;
        case Any::kBool:
            r = new Any(env->CallBooleanMethod(attribute, c.getBool) == JNI_TRUE);
            break;
        case Any::kInt32:
            r = new Any(static_cast<int>(env->CallIntMethod(attribute, c.getInt)));
            break;
        case Any::kInt64:
            r = new Any(static_cast<long long>(env->CallLongMethod(attribute, c.getLong)));
            break;
        case Any::kFloat:
            r = new Any(static_cast<float>(env->CallFloatMethod(attribute, c.getFloat)));
            break;
        case Any::kDouble:
            r = new Any(static_cast<double>(env->CallDoubleMethod(attribute, c.getDouble)));
            break;
        default: {
            LocalRef s(env, env->CallObjectMethod(attribute, c.getString));
            if (env->ExceptionCheck()) break;  // reported below
            JStringUtf8 text(env, s.as<jstring>());
            r = new Any(text.c_str());
            break;
        }
    }
    if (int rc = VEL_TEST_EXCEPTION(env)) {
        delete r;
        return rc;
    }
    r->setMtsType(mts);
    *out = r;
    return 0;
}

jobject _makeAttributes(JNIEnv* env, const Attributes* attributes) {
    if (!attributes) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    jobject r = env->NewObject(_JavaAttributesClass, d->attrsInit);
    if (pending(env) || !r) return nullptr;
    NameSet seen(attributes);
    FrameBatch frames(env);
    for (const Attributes::AttrList* a = attributes->first(); a; a = a->_next) {
        // Several entries may share a name; lookups find the newest, which
        // comes first. Setting the name again in Java would put an older
        // value in its place.
        if (!seen.insert(a)) continue;
        bool ok = frames.next();
        if (ok) {
            // Each maker gives null with an exception pending when it fails,
            // and a value may be null (a null value): only then is a test due.
            jstring name = newJName(env, a->_name);
            jobject value = name ? makeValue(env, a->getValue(), true) : nullptr;
            ok = name && (value || !pending(env));
            if (ok) {
                env->CallVoidMethod(r, d->attrsSet, name, value, static_cast<jint>(a->_hint));
                ok = !pending(env);
            }
        }
        if (!ok) {
            frames.close();
            VEL_TEST_EXCEPTION(env);
            env->DeleteLocalRef(r);
            return nullptr;
        }
    }
    return r;
}

jobject makeAttributes(JNIEnv* env, const Attributes* attributes) {
    return _makeAttributes(env, attributes);
}

Attributes* unmakeAttributes(JNIEnv* env, jobject object) {
    log(_debug_java, 2, 0, 0, "Java: unmakeAttributes, %p", static_cast<void*>(object));
    if (!object) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    LocalRef names(env, env->CallObjectMethod(object, d->attrsNames));
    if (pending(env)) return nullptr;
    auto* r = new Attributes();
    jsize n = names ? env->GetArrayLength(names.as<jobjectArray>()) : 0;
    // A subclass may answer getAttribute its own way: only exactly an
    // Attributes is read from its value map.
    auto byMap = [&]() -> jobjectArray {
        if (!d->attrsByValues || n == 0) return nullptr;
        LocalRef cls(env, env->GetObjectClass(object));
        return env->IsSameObject(cls.get(), _JavaAttributesClass)
                   ? valuesInOrder(env, *d, object, n)
                   : nullptr;
    };
    LocalRef values(env, byMap());
    FrameBatch frames(env);
    for (jsize i = 0; i < n; i++) {
        if (!frames.next()) break;
        // Inside the array's bounds: the read cannot throw.
        auto js = static_cast<jstring>(env->GetObjectArrayElement(names.as<jobjectArray>(), i));
        JStringName name(env, js);
        log(_debug_java, 2, 0, 0, "Java: unmakeAttributes: i = %d, field = %s", static_cast<int>(i),
            name.c_str() ? name.c_str() : "(null)");
        // Only the call into Java may throw: the array reads are in bounds.
        jobject value = values ? env->GetObjectArrayElement(values.as<jobjectArray>(), i)
                               : env->CallObjectMethod(object, d->attrsGet, js);
        if (!values && env->ExceptionCheck()) break;
        Any* v = value ? unmakeValue(env, value, true) : nullptr;
        // A value made leaves nothing pending; a failed one may.
        if (!v && env->ExceptionCheck()) break;
        if (!name.c_str()) {
            delete v;
            continue;
        }
        r->addAttribute(name.c_str(), v, 0);
    }
    frames.close();
    if (pending(env)) {
        delete r;
        return nullptr;
    }
    return r;
}

jobject makeAcl(JNIEnv* env, const Acl* acl) {
    if (!acl) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    jobject r = env->NewObject(_AclClass, d->aclInit);
    if (pending(env) || !r) return nullptr;
    LocalRef text(env, newJString(env, acl->getText()));
    env->SetObjectField(r, d->aclText, text.get());
    if (pending(env)) {
        env->DeleteLocalRef(r);
        return nullptr;
    }
    return r;
}

Acl* unmakeAcl(JNIEnv* env, jobject acl) {
    if (!acl) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    LocalRef text(env, env->GetObjectField(acl, d->aclText));
    if (pending(env) || !text) return nullptr;
    JStringUtf8 t(env, text.as<jstring>());
    return new Acl(t.c_str());
}

jobject _makeDirNameEntry(JNIEnv* env, const DirNameEntry* entry) {
    if (!entry) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    jobject r = env->NewObject(_DirNameEntryClass, d->dneInit);
    if (pending(env) || !r) return nullptr;
    auto fail = [&] {
        env->DeleteLocalRef(r);
        return nullptr;
    };
    {
        LocalRef cls(env, newJString(env, entry->getClassName()));
        env->CallVoidMethod(r, entry->isClassExpression() ? d->dneSetClassExpr : d->dneSetClass,
                            cls.get());
        if (pending(env)) return fail();
    }
    for (const DirNameEntry::AttrList* a = entry->firstAttribute(); a; a = a->_next) {
        LocalRef name(env, newJString(env, a->_name));
        if (a->_isExpression) {
            const char* text =
                a->_value && !a->_value->isEncoded() && a->_value->getType() == Any::kString
                    ? a->_value->getString()
                    : nullptr;
            LocalRef expr(env, newJString(env, text));
            env->CallVoidMethod(r, d->dneSetAttrExpr, name.get(), expr.get());
        } else {
            LocalRef value(env, makeObjectFromAny(env, a->_value));
            if (pending(env)) return fail();
            env->CallVoidMethod(r, d->dneSetAttr, name.get(), value.get());
        }
        if (pending(env)) return fail();
    }
    return r;
}

jobject makeDirNameEntry(JNIEnv* env, const DirNameEntry* entry) {
    return _makeDirNameEntry(env, entry);
}

jobject _makeDirName(JNIEnv* env, const DirName* name) {
    if (!name) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    jobject r = env->NewObject(_DirNameClass, d->dnInit);
    if (pending(env) || !r) return nullptr;
    env->CallVoidMethod(r, d->dnSetLeading, name->isAbsolute() ? JNI_TRUE : JNI_FALSE);
    if (!env->ExceptionCheck())
        env->CallVoidMethod(r, d->dnSetDomainLeading, name->isDoubleSlash() ? JNI_TRUE : JNI_FALSE);
    for (const DirName::NameList* n = name->firstNode(); n && !env->ExceptionCheck();
         n = n->_next) {
        // A node without an entry (a peer sent none) has nothing to append.
        if (!n->_entry) continue;
        LocalRef e(env, _makeDirNameEntry(env, n->_entry));
        if (!e) {
            env->DeleteLocalRef(r);
            return nullptr;
        }
        env->CallVoidMethod(r, d->dnAppend, e.get());
    }
    if (pending(env)) {
        env->DeleteLocalRef(r);
        return nullptr;
    }
    return r;
}

jobject makeDirName(JNIEnv* env, const DirName* name) {
    return _makeDirName(env, name);
}

DirNameEntry* unmakeDirNameEntry(JNIEnv* env, jobject entry) {
    if (!entry) return nullptr;
    const Ids* d = ids(env);
    if (!d) return nullptr;
    LocalRef cls(env, env->CallObjectMethod(entry, d->dneGetClass));
    if (pending(env)) return nullptr;
    jboolean isExpr = env->CallBooleanMethod(entry, d->dneIsClassExpr);
    if (pending(env)) return nullptr;
    JStringUtf8 clsText(env, cls.as<jstring>());
    auto* r = new DirNameEntry(clsText.c_str());
    r->setClassExpression(isExpr == JNI_TRUE);
    LocalRef names(env, env->CallObjectMethod(entry, d->dneNames));
    if (pending(env)) {
        delete r;
        return nullptr;
    }
    jsize n = names ? env->GetArrayLength(names.as<jobjectArray>()) : 0;
    for (jsize i = 0; i < n; i++) {
        jstring js = nullptr;
        if (!nameAt(env, names.as<jobjectArray>(), i, &js)) break;
        LocalRef nameRef(env, js);
        JStringName name(env, js);
        if (!name.c_str()) continue;
        LocalRef attr(env, env->CallObjectMethod(entry, d->dneGetAttr, js));
        if (env->ExceptionCheck()) break;
        jboolean expr = env->CallBooleanMethod(entry, d->dneIsAttrExpr, js);
        if (env->ExceptionCheck()) break;
        if (expr == JNI_TRUE) {
            LocalRef t(env, env->CallObjectMethod(entry, d->dneGetStringAttr, js));
            if (env->ExceptionCheck()) break;
            JStringUtf8 text(env, t.as<jstring>());
            r->setAttributeExpression(name.c_str(), text.c_str() ? text.c_str() : "");
        } else {
            Any* v = attr ? unmakeObjectFromAny(env, attr.get()) : nullptr;
            if (env->ExceptionCheck()) {
                delete v;
                break;
            }
            r->addAttribute(name.c_str(), v, false);
        }
    }
    if (pending(env)) {
        delete r;
        return nullptr;
    }
    return r;
}

// --- dates through Java

namespace {

// The calling thread's own environment: the one the virtual machine has for
// it, else one from attaching it. Never another thread's.
JNIEnv* ownEnv() {
    JNIEnv* env = nullptr;
    if (_thisVM && _thisVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK)
        return env;
    return velJniAttach();
}

void buildTmHook(bool utc, const char* zone, time_t seconds, struct tm* out, char* abbreviation,
                 int* offsetMinutes) {
    _j_java_build_tm(utc, zone, static_cast<long>(seconds), out, abbreviation, offsetMinutes);
}

void buildTimeHook(const char* zone, time_t* seconds, struct tm* in) {
    long s = static_cast<long>(*seconds);
    _j_java_build_time(zone, &s, in);
    *seconds = static_cast<time_t>(s);
}

}  // namespace

void installDateHooks(JNIEnv* env, jobject vantrelImpl) {
    if (!env || !vantrelImpl) return;
    jobject g = env->NewGlobalRef(vantrelImpl);
    jobject old = _vantrelImplObj;
    _vantrelImplObj = g;
    _java_build_tm = buildTmHook;
    _java_build_time = buildTimeHook;
    if (old) env->DeleteGlobalRef(old);
}

long _j_java_build_tm(bool flag, const char* timeZone, long seconds, struct tm* out, char* zoneOut,
                      int* offsetOut) {
    JNIEnv* env = ownEnv();
    if (!env || !_vantrelImplObj || !out || env->ExceptionCheck()) return -1;
    if (env->PushLocalFrame(8) != 0) {
        VEL_TEST_EXCEPTION(env);
        return -1;
    }
    long rc = -1;
    jstring zone = newJString(env, timeZone);
    jobject h =
        env->CallObjectMethod(_vantrelImplObj, _vantrelImplBuildTm, flag ? JNI_TRUE : JNI_FALSE,
                              zone, static_cast<jlong>(seconds) * 1000);
    if (VEL_TEST_EXCEPTION(env) == 0 && h) {
        out->tm_hour = env->GetIntField(h, _timeHelperHour);
        out->tm_min = env->GetIntField(h, _timeHelperMin);
        out->tm_sec = env->GetIntField(h, _timeHelperSec);
        out->tm_year = env->GetIntField(h, _timeHelperYear);
        out->tm_mon = env->GetIntField(h, _timeHelperMon);
        out->tm_mday = env->GetIntField(h, _timeHelperDay);
        out->tm_wday = env->GetIntField(h, _timeHelperDow);
        if (offsetOut) *offsetOut = env->GetIntField(h, _timeHelperOfs);
        auto wall = static_cast<jstring>(env->GetObjectField(h, _timeHelperWall));
        if (zoneOut) {
            std::string w = jstringToUtf8(env, wall);
            size_t n = w.size() < 11 ? w.size() : 11;
            memcpy(zoneOut, w.data(), n);
            zoneOut[n] = '\0';
        }
        rc = 0;
    }
    env->PopLocalFrame(nullptr);
    return rc;
}

long _j_java_build_time(const char* timeZone, long* secondsOut, const struct tm* in) {
    JNIEnv* env = ownEnv();
    if (!env || !_vantrelImplObj || !in || env->ExceptionCheck()) return -1;
    const Ids* d = ids(env);
    if (!d) return -1;
    if (env->PushLocalFrame(8) != 0) {
        VEL_TEST_EXCEPTION(env);
        return -1;
    }
    long result = -1;
    jobject h = env->NewObject(_timeHelper, d->thInit);
    if (VEL_TEST_EXCEPTION(env) == 0 && h) {
        env->SetIntField(h, _timeHelperHour, in->tm_hour);
        env->SetIntField(h, _timeHelperMin, in->tm_min);
        env->SetIntField(h, _timeHelperSec, in->tm_sec);
        env->SetIntField(h, _timeHelperYear, in->tm_year);
        env->SetIntField(h, _timeHelperMon, in->tm_mon);
        env->SetIntField(h, _timeHelperDay, in->tm_mday);
        jstring zone = newJString(env, timeZone);
        jlong s = env->CallLongMethod(_vantrelImplObj, _vantrelImplBuildTime, zone, h);
        if (VEL_TEST_EXCEPTION(env) == 0) {
            result = static_cast<long>(s);
            if (secondsOut) *secondsOut = result;
        }
    }
    env->PopLocalFrame(nullptr);
    return result;
}

extern "C" JNIEXPORT jobject JNICALL Java_com_quen_vantrel_DirName_createFromString(JNIEnv* env,
                                                                                    jclass,
                                                                                    jstring text) {
    velSetEnv(env);
    int status = 0;
    DirName* name = nullptr;
    if (!text) {
        status = kIllegalArgument;
    } else {
        JStringUtf8 t(env, text);
        name = DirName::createFromString(t.c_str(), &status);
        if (!name && status == 0) status = kMarshallError;
    }
    if (status != 0) {
        delete name;
        // The reason and the place, not the bare "error".
        std::string why = text ? nameFormatMessage(JStringUtf8(env, text).c_str(), status)
                               : std::string(DirError::getErrorDescription(status));
        jobject e = makeExtDirectoryException(env, status, why.c_str(),
                                              DirError::getErrorDescription(status), 0, nullptr);
        if (e) {
            env->Throw(static_cast<jthrowable>(e));
            env->DeleteLocalRef(e);
        }
        return nullptr;
    }
    jobject r = _makeDirName(env, name);
    delete name;
    return r;
}
