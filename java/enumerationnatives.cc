/*
 * Connects Java objects to native enumerations, search filters and directory change helpers. Apart
 * from the close natives, which are handed the pointer, a call reads it from a long field of the
 * Java object, gives up if it is zero, converts the Java arguments and then calls the native
 * object. A conversion may raise a Java exception; the native then stops, frees what it has
 * converted and leaves the exception pending for its Java caller. Objects converted for append
 * pass into the enumeration, while those converted for a change report are lent for the length of
 * the call and deleted afterwards.
 */
#include "java/enumerationnatives.h"

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "dir/directoryspi.h"
#include "dir/searchhelper.h"
#include "java/classcache.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/values.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "runtime/log.h"

namespace {

// A long field of a class, looked up once; null (nothing pending) when the
// class or the field is missing.
jfieldID longField(JNIEnv* env, jclass cls, const char* name) {
    if (!cls) return nullptr;
    jfieldID f = env->GetFieldID(cls, name, "J");
    // A failed GetFieldID leaves a NoSuchFieldError pending, which would otherwise surface in Java
    // and make the JNI calls that follow illegal.
    if (!f) env->ExceptionClear();
    return f;
}

// A field that holds zero comes back as a null pointer, so callers need one test for a missing
// field, a null object and a closed or ended native object. T must be the type that was stored,
// since nothing checks the cast.
template <class T>
T* pointerIn(JNIEnv* env, jobject self, jfieldID f) {
    if (!self || !f) return nullptr;
    return reinterpret_cast<T*>(static_cast<intptr_t>(env->GetLongField(self, f)));
}

DirectoryEnumeration* enumerationOf(JNIEnv* env, jobject self) {
    // The static keeps the result of the first call for the life of the process, a null included:
    // if the lookup fails once, later calls return null without trying again.
    static jfieldID f = longField(env, _DirectoryEnumerationClass, "_nativePtr");
    return pointerIn<DirectoryEnumeration>(env, self, f);
}

ClassEnumeration* classEnumerationOf(JNIEnv* env, jobject self) {
    static jfieldID f = longField(env, _ClassEnumerationClass, "_nativePtr");
    return pointerIn<ClassEnumeration>(env, self, f);
}

const SearchHelper* helperOf(JNIEnv* env, jobject self) {
    static jfieldID f = longField(env, _SearchHelperClass, "nativePtr");
    return pointerIn<const SearchHelper>(env, self, f);
}

DirectoryChangeHelper* changeHelperOf(JNIEnv* env, jobject self) {
    // This class has no cached reference to use, so it is found here and its local reference
    // dropped. The field ID is not a reference and stays usable after that.
    static jfieldID f = [env] {
        jclass cls = env->FindClass("com/quen/vantrel/DirectoryChangeHelper");
        if (!cls) {
            env->ExceptionClear();
            return static_cast<jfieldID>(nullptr);
        }
        jfieldID id = longField(env, cls, "nativePtr");
        env->DeleteLocalRef(cls);
        return id;
    }();
    return pointerIn<DirectoryChangeHelper>(env, self, f);
}

// Whether the helper has attribute filters at all: without any, every
// candidate passes, even one with no attributes to look at.
bool hasAttributeFilters(const SearchHelper* helper) {
    // Asks the filter about nothing at all. This depends on attributesMatch accepting two nulls
    // when there is no filter and refusing them when there is one.
    return !helper->attributesMatch(nullptr, nullptr);
}

// The converted objects of one batch report, released together.
struct Batch {
    // The vectors own their elements and may hold nulls, which delete ignores. Pass a Batch by
    // reference: a copy would delete the same objects a second time.
    std::vector<DirNameEntry*> entries;
    std::vector<Attributes*> attributes;
    std::vector<Acl*> acls;
    ~Batch() {
        for (DirNameEntry* e : entries) delete e;
        for (Attributes* a : attributes) delete a;
        for (Acl* a : acls) delete a;
    }
};

// A null array counts as length 0, so callers must test an optional array itself before they let
// its length limit the others.
jsize lengthOf(JNIEnv* env, jobjectArray a) {
    return a ? env->GetArrayLength(a) : 0;
}

// Element i of `array` converted by `unmake`; false when Java threw (the
// exception stays pending for the Java caller).
template <class T>
bool convertAt(JNIEnv* env, jobjectArray array, jsize i, T* (*unmake)(JNIEnv*, jobject), T*& out) {
    out = nullptr;
    LocalRef element(env, env->GetObjectArrayElement(array, i));
    if (env->ExceptionCheck()) return false;
    // A null element is not a failure: out stays null and the result is true. Callers that need an
    // object must test for it.
    if (element) out = unmake(env, element.get());
    if (env->ExceptionCheck()) {
        // An object returned along with an exception is dropped here, so a false result comes with
        // a null out and the caller can store it as it is.
        delete out;
        out = nullptr;
        return false;
    }
    return true;
}

// Converts the first n elements of each given array (acls may be null).
bool convertBatch(JNIEnv* env, Batch& b, jsize n, jobjectArray entries, jobjectArray attributes,
                  jobjectArray acls) {
    for (jsize i = 0; i < n; ++i) {
        DirNameEntry* e = nullptr;
        Attributes* a = nullptr;
        Acl* acl = nullptr;
        bool ok = convertAt(env, entries, i, unmakeDirNameEntry, e);
        // Stored before ok is looked at, so that the batch already owns the object if a later
        // conversion of the same row fails. Nulls are stored too, which keeps index i the same row
        // in all the vectors.
        b.entries.push_back(e);
        // The short circuit matters: once a conversion has failed an exception is pending, and no
        // further conversion may run.
        ok = ok && convertAt(env, attributes, i, unmakeAttributes, a);
        b.attributes.push_back(a);
        if (acls) {
            ok = ok && convertAt(env, acls, i, unmakeAcl, acl);
            b.acls.push_back(acl);
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

jboolean DirectoryEnumeration_next(JNIEnv* env, jobject self) {
    DirectoryEnumeration* e = enumerationOf(env, self);
    // A zero native pointer looks like the end of the list, so a Java loop over it simply stops.
    return e && e->next() ? JNI_TRUE : JNI_FALSE;
}

jobject DirectoryEnumeration_getName(JNIEnv* env, jobject self) {
    DirectoryEnumeration* e = enumerationOf(env, self);
    return e ? _makeDirNameEntry(env, e->getName()) : nullptr;
}

jobject DirectoryEnumeration_getAttributes(JNIEnv* env, jobject self) {
    DirectoryEnumeration* e = enumerationOf(env, self);
    return e ? _makeAttributes(env, e->getAttributes()) : nullptr;
}

// Works on the pointer it is given and leaves the field of the Java object alone. The Java side
// must therefore clear that field and pass a given pointer once; zero deletes nothing.
void DirectoryEnumeration_close(JNIEnv*, jobject, jlong nativePtr) {
    delete reinterpret_cast<DirectoryEnumeration*>(static_cast<intptr_t>(nativePtr));
}

void DirectoryEnumeration_append(JNIEnv* env, jobject self, jobject entry, jobject attributes,
                                 jobject acl) {
    DirectoryEnumeration* e = enumerationOf(env, self);
    if (!e) return;
    std::unique_ptr<DirNameEntry> name(entry ? unmakeDirNameEntry(env, entry) : nullptr);
    // Tested after each conversion because the next one makes JNI calls, which are not allowed
    // while an exception is pending. The unique_ptrs free what was made so far.
    if (env->ExceptionCheck()) return;
    std::unique_ptr<Attributes> attrs(attributes ? unmakeAttributes(env, attributes) : nullptr);
    if (env->ExceptionCheck()) return;
    // The search's filter; an enumeration outside a search takes everything.
    auto* helper = static_cast<const SearchHelper*>(e->getFilter());
    // Filtering comes before the acl is converted, so a rejected entry costs no acl conversion.
    // The rejection is silent: Java gets neither a result nor an exception.
    if (helper && !helper->attributesMatch(name.get(), attrs.get())) return;
    std::unique_ptr<Acl> access(acl ? unmakeAcl(env, acl) : nullptr);
    if (env->ExceptionCheck()) return;
    // From here the enumeration owns all three objects. Arguments that were null in Java arrive as
    // null pointers.
    e->append(name.release(), attrs.release(), access.release());
}

jobject DirectoryEnumeration_getAcl(JNIEnv* env, jobject self) {
    DirectoryEnumeration* e = enumerationOf(env, self);
    return e ? makeAcl(env, e->getAcl()) : nullptr;
}

jboolean ClassEnumeration_next(JNIEnv* env, jobject self) {
    ClassEnumeration* e = classEnumerationOf(env, self);
    return e && e->next() ? JNI_TRUE : JNI_FALSE;
}

jstring ClassEnumeration_get(JNIEnv* env, jobject self) {
    ClassEnumeration* e = classEnumerationOf(env, self);
    return e ? newJString(env, e->getClass()) : nullptr;
}

void ClassEnumeration_close(JNIEnv*, jobject, jlong nativePtr) {
    delete reinterpret_cast<ClassEnumeration*>(static_cast<intptr_t>(nativePtr));
}

jboolean SearchHelper_classMatches(JNIEnv* env, jobject self, jstring className) {
    const SearchHelper* h = helperOf(env, self);
    if (!h || !className) return JNI_FALSE;
    JStringUtf8 name(env, className);
    return h->classMatches(name.c_str()) ? JNI_TRUE : JNI_FALSE;
}

jboolean SearchHelper_attributeMatches(JNIEnv* env, jobject self, jstring name, jobject value) {
    const SearchHelper* h = helperOf(env, self);
    if (!h) return JNI_FALSE;
    // Must come before the null test below: with no attribute filters even a null name or value
    // matches, while with filters a null is a mismatch.
    if (!hasAttributeFilters(h)) return JNI_TRUE;
    if (!name || !value) return JNI_FALSE;
    std::unique_ptr<Any> v(unmakeObjectFromAny(env, value));
    // A value that converts to nothing counts as a mismatch. If the conversion threw, Java sees
    // the exception and not this result.
    if (!v || env->ExceptionCheck()) return JNI_FALSE;
    JStringUtf8 n(env, name);
    return h->attributeMatches(n.c_str(), v.get()) ? JNI_TRUE : JNI_FALSE;
}

jboolean SearchHelper_shouldAddAttribute(JNIEnv* env, jobject self, jstring name) {
    const SearchHelper* h = helperOf(env, self);
    if (!h || !name) return JNI_FALSE;
    JStringUtf8 n(env, name);
    return h->shouldAddAttribute(n.c_str()) ? JNI_TRUE : JNI_FALSE;
}

void ExecProcess_start(JNIEnv*, jobject) {}

void ExecProcess_waitProcess(JNIEnv*, jobject) {}

namespace {

// The three objects of a single report, converted where given.
struct One {
    std::unique_ptr<DirNameEntry> entry;
    std::unique_ptr<Attributes> attributes;
    std::unique_ptr<Acl> acl;
    bool ok = true;
    // Each step runs only if the one before left no exception. If the attributes throw, for
    // example, the acl is skipped, ok becomes false and the entry already made is freed with the
    // object. A null argument leaves its pointer null and ok true.
    One(JNIEnv* env, jobject e, jobject a, jobject c) {
        if (e) entry.reset(unmakeDirNameEntry(env, e));
        if (!env->ExceptionCheck() && a) attributes.reset(unmakeAttributes(env, a));
        if (!env->ExceptionCheck() && c) acl.reset(unmakeAcl(env, c));
        ok = !env->ExceptionCheck();
    }
};

}  // namespace

void DirectoryChangeHelper_notifyDirectoryAdd(JNIEnv* env, jobject self, jobject entry,
                                              jobject attributes, jobject acl) {
    DirectoryChangeHelper* h = changeHelperOf(env, self);
    if (!h) return;
    One o(env, entry, attributes, acl);
    // The helper receives plain pointers that die with o when this native returns, so it has to
    // copy whatever it wants to keep.
    if (o.ok) h->notifyDirectoryAdd(o.entry.get(), o.attributes.get(), o.acl.get());
}

void DirectoryChangeHelper_notifyDirectoryDelete(JNIEnv* env, jobject self, jobject entry,
                                                 jobject attributes) {
    DirectoryChangeHelper* h = changeHelperOf(env, self);
    if (!h) return;
    // A delete report carries no acl, and the null makes One skip that conversion.
    One o(env, entry, attributes, nullptr);
    if (o.ok) h->notifyDirectoryDelete(o.entry.get(), o.attributes.get());
}

void DirectoryChangeHelper_notifyDirectoryModify(JNIEnv* env, jobject self, jobject entry,
                                                 jobject attributes, jobject acl) {
    DirectoryChangeHelper* h = changeHelperOf(env, self);
    if (!h) return;
    One o(env, entry, attributes, acl);
    if (o.ok) h->notifyDirectoryModified(o.entry.get(), o.attributes.get(), o.acl.get());
}

void DirectoryChangeHelper_close(JNIEnv*, jobject, jlong nativePtr) {
    delete reinterpret_cast<DirectoryChangeHelper*>(static_cast<intptr_t>(nativePtr));
}

void DirectoryChangeHelper_notifyDirectoryAddMulti(JNIEnv* env, jobject self, jobjectArray entries,
                                                   jobjectArray attributes, jobjectArray acls) {
    DirectoryChangeHelper* h = changeHelperOf(env, self);
    if (!h) return;
    if (!entries || !attributes) {
        log(0, "Logic Error: AddMulti was passed a null array");
        return;
    }
    jsize n = lengthOf(env, entries), na = lengthOf(env, attributes), nc = lengthOf(env, acls);
    // Different sizes are logged but do not stop the report; the common leading part still goes
    // out. With 5 entries, 3 attributes and no acls, n becomes 3. The test on acls keeps an
    // omitted array, whose length reads as 0, from counting as a mismatch.
    if (n != na || (acls && n != nc)) log(0, "Logic Error: AddMulti was passed different sized arrays");
    // Never past the end of the shortest array.
    n = std::min(n, na);
    if (acls) n = std::min(n, nc);
    if (n == 0) return;
    Batch b;
    // All or nothing: if one element throws, none of the batch is reported.
    if (!convertBatch(env, b, n, entries, attributes, acls)) return;
    // Without an acls array the helper gets a null pointer, not an array of nulls.
    h->notifyDirectoryAdd(n, b.entries.data(), b.attributes.data(), acls ? b.acls.data() : nullptr);
}

void DirectoryChangeHelper_notifyDirectoryModifyMulti(JNIEnv* env, jobject self,
                                                      jobjectArray entries,
                                                      jobjectArray attributes, jobjectArray acls) {
    DirectoryChangeHelper* h = changeHelperOf(env, self);
    if (!h) return;
    // Unlike AddMulti, the acls array is required here, so its length can go straight into the
    // minimum below: sizes 4, 4 and 2 report 2 changes.
    if (!entries || !attributes || !acls) {
        log(0, "Logic Error: ModifyMulti was passed a null array");
        return;
    }
    jsize n = lengthOf(env, entries), na = lengthOf(env, attributes), nc = lengthOf(env, acls);
    if (n != na || n != nc) log(0, "Logic Error: ModifyMulti was passed different sized arrays");
    n = std::min({n, na, nc});
    if (n == 0) return;
    Batch b;
    if (!convertBatch(env, b, n, entries, attributes, acls)) return;
    h->notifyDirectoryModified(n, b.entries.data(), b.attributes.data(), b.acls.data());
}

void DirectoryChangeHelper_notifyDirectoryDeleteMulti(JNIEnv* env, jobject self,
                                                      jobjectArray entries,
                                                      jobjectArray attributes) {
    DirectoryChangeHelper* h = changeHelperOf(env, self);
    if (!h) return;
    if (!entries || !attributes) {
        log(0, "Logic Error: DeleteMulti was passed a null array");
        return;
    }
    jsize n = lengthOf(env, entries), na = lengthOf(env, attributes);
    if (n != na) log(0, "Logic Error: DeleteMulti was passed different sized arrays");
    n = std::min(n, na);
    if (n == 0) return;
    Batch b;
    // A loop of its own in place of convertBatch, because a delete accepts no null elements: the
    // first null entry or attributes object is logged and the whole batch is dropped, including
    // the rows before it.
    for (jsize i = 0; i < n; ++i) {
        DirNameEntry* e = nullptr;
        Attributes* a = nullptr;
        bool ok = convertAt(env, entries, i, unmakeDirNameEntry, e);
        b.entries.push_back(e);
        if (!ok) return;
        if (!e) {
            log(0, "Logic Error: DirNameEntry was null in DeleteMulti call.");
            return;
        }
        ok = convertAt(env, attributes, i, unmakeAttributes, a);
        b.attributes.push_back(a);
        if (!ok) return;
        if (!a) {
            log(0, "Logic Error: Attributes was null in DeleteMulti call.");
            return;
        }
    }
    h->notifyDirectoryDelete(n, b.entries.data(), b.attributes.data());
}
