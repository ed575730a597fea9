// The session's queries end to end over a local provider: the search filter
// built from the last name component and applied by the provider, failures
// of the resolution and of the provider, and the attribute, access-list and
// class queries.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/resolutioncache.h"
#include "dir/searchhelper.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "tests/dir/fakenet.h"
#include "tests/dir/spifixture.h"

namespace {

using fakenet::LocalProvider;

std::unique_ptr<DirName> nameOf(const char* text) {
    int status = 0;
    std::unique_ptr<DirName> name(DirName::createFromString(text, &status));
    EXPECT_NE(name, nullptr) << text << ": " << status;
    return name;
}

// What the provider holds: a class and a name attribute (string or integer)
// and a port.
struct Stored {
    const char* cls;
    const char* id;  // also the entry's own id attribute
    std::function<Any*()> name;
};

const std::vector<Stored>& stored() {
    static const std::vector<Stored> s = {
        {"host", "h1", [] { return new Any("web-1"); }},
        {"host", "h2", [] { return new Any(5); }},
        {"host", "h3", [] { return new Any("a"); }},
        {"host", "h4", [] { return new Any("b"); }},
        {"host", "h5", [] { return new Any("5"); }},
        {"asset", "x1", [] { return new Any("a"); }},
    };
    return s;
}

// A local provider that searches `stored()` as providers do: the class, then
// the attribute filters, returning the attributes the caller asked for.
struct SearchingProvider : LocalProvider {
    int searches = 0;
    std::string parent;
    SearchingProvider() {
        onSearch = [this](SearchHelper* helper, DirectoryObject* from, DirNameEntry*, const char*,
                          DirectoryEnumeration* result) {
            searches++;
            parent = fakenet::orEmpty(from ? from->name : nullptr);
            for (const Stored& s : stored()) {
                DirNameEntry entry(s.cls, "id", s.id);
                Attributes all;
                all.addAttribute("name", s.name(), 0);
                all.setAttribute("port", 22, 0);
                if (!helper->classMatches(s.cls) || !helper->attributesMatch(&entry, &all))
                    continue;
                auto* kept = new Attributes();
                if (helper->shouldAddAttribute("name")) kept->addAttribute("name", s.name(), 0);
                if (helper->shouldAddAttribute("port")) kept->setAttribute("port", 22, 0);
                result->append(new DirNameEntry(entry), kept, new Acl("u`o@d/u"));
            }
            return 0;
        };
    }
};

struct Session {
    Directory d;
    explicit Session(DirectorySPI* provider) { d._provider = provider; }
};

// "id[attribute names]" of each result, in order.
std::string found(DirectoryEnumeration* e) {
    std::string out;
    for (auto* r = e->first(); r != nullptr; r = r->_next) {
        if (!out.empty()) out += " ";
        out += r->_name->getStringAttributeValue("id");
        out += "[";
        char** keys = r->_attributes->getKeys();
        std::vector<std::string> names;
        for (char** k = keys; k && *k; k++) names.insert(names.begin(), *k);
        r->_attributes->freeKeys(keys);
        for (size_t i = 0; i < names.size(); i++) out += (i ? "," : "") + names[i];
        out += "]";
    }
    return out;
}

TEST(QueriesTest, SearchFiltersAsTheLastComponentSays) {
    struct Case {
        const char* name;
        // An integer filter on name, added to the parsed component.
        bool intFive;
        const char* attributes;
        const char* want;
    };
    const Case cases[] = {
        // A pattern matches whole string values; an integer never matches it.
        {"/host:name=<web-.*>", false, nullptr, "h1[name,port]"},
        {"/host:name=<.*>", false, nullptr,
         "h1[name,port] h3[name,port] h4[name,port] h5[name,port]"},
        // Two filters on one name are alternatives.
        {"/host:name=\"a\",name=\"b\"", false, nullptr, "h3[name,port] h4[name,port]"},
        // The string 5 accepts the integer 5 through its text; the integer 5
        // accepts only what equals it as a value.
        {"/host:name=\"5\"", false, nullptr, "h2[name,port] h5[name,port]"},
        {"/host:", true, nullptr, "h2[name,port]"},
        // Class pattern, every attribute; the attribute list chooses them, a
        // list of blanks and commas chooses all.
        {"/<ho.*>:", false, "name, port",
         "h1[name,port] h2[name,port] h3[name,port] h4[name,port] h5[name,port]"},
        {"/<as.*>:", false, "port", "x1[port]"},
        {"/<as.*>:", false, " , ,", "x1[name,port]"},
        // A filter on the entry's own attribute.
        {"/asset:id=\"x1\"", false, "name", "x1[name]"},
    };
    for (const Case& c : cases) {
        SearchingProvider provider;
        Session s(&provider);
        auto name = nameOf(c.name);
        if (c.intFive) name->get(0)->addAttribute("name", new Any(5), false);
        int status = -1;
        std::unique_ptr<DirectoryEnumeration> result(s.d.search(name.get(), c.attributes, &status));
        ASSERT_EQ(status, 0) << c.name;
        ASSERT_NE(result, nullptr) << c.name;
        EXPECT_EQ(found(result.get()), c.want) << c.name;
        EXPECT_EQ(result->getDirectory(), &s.d);
        EXPECT_EQ(spifix::text(result->getBaseName()), spifix::text(name.get()));
        EXPECT_EQ(result->getFilter(), nullptr) << "the helper lived on the search's stack";
    }
}

TEST(QueriesTest, AnUncompilablePatternIsTenWithNoProviderCall) {
    for (const char* text : {"/<[>:", "/host:name=<(>"}) {
        SearchingProvider provider;
        Session s(&provider);
        auto name = nameOf(text);
        int status = -1;
        EXPECT_EQ(s.d.search(name.get(), nullptr, &status), nullptr) << text;
        EXPECT_EQ(status, 10) << text;
        EXPECT_EQ(provider.searches, 0) << text;
    }
}

TEST(QueriesTest, SearchResolvesToTheParentAndReportsFailures) {
    SearchingProvider provider;
    int resolveCode = 0;
    std::vector<std::string> resolved;
    provider.onResolve = [&](const Endpoint*, DirectoryObject*, DirNameEntry* component,
                             DirectoryObject*& out) {
        resolved.push_back(spifix::text(component));
        if (resolveCode == 0) out = new DirectoryObject("Ggroup", nullptr);
        return resolveCode;
    };
    Session s(&provider);
    auto name = nameOf("/group:name=\"g\"/host:name=\"a\"");
    int status = -1;
    std::unique_ptr<DirectoryEnumeration> ok(s.d.search(name.get(), nullptr, &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(resolved, std::vector<std::string>{"group:name=\"g\""});  // not the last one
    EXPECT_EQ(provider.parent, "Ggroup");
    EXPECT_EQ(found(ok.get()), "h3[name,port]");

    resolveCode = 23;
    EXPECT_EQ(s.d.search(name.get(), nullptr, &status), nullptr);
    EXPECT_EQ(status, 23);
    EXPECT_EQ(provider.searches, 1);

    // A provider failure: its status, and the cached steps from that parent
    // go (the cache drops them for 9, "No Service Provider").
    resolveCode = 0;
    DirectoryObject parent("Ggroup", nullptr), elsewhere("Gother", nullptr), child("Hc", nullptr);
    DirNameEntry step("host", "name", "c");
    new Directory::CacheEntry(&parent, &step, &child);
    new Directory::CacheEntry(&elsewhere, &step, &child);
    provider.onSearch = [](SearchHelper*, DirectoryObject*, DirNameEntry*, const char*,
                           DirectoryEnumeration* result) {
        result->append(new DirNameEntry("host"), nullptr, nullptr);  // released with the failure
        return 9;
    };
    EXPECT_EQ(s.d.search(name.get(), nullptr, &status), nullptr);
    EXPECT_EQ(status, 9);
    std::unique_ptr<DirectoryObject> gone(Directory::CacheEntry::lookup(&parent, &step));
    std::unique_ptr<DirectoryObject> kept(Directory::CacheEntry::lookup(&elsewhere, &step));
    EXPECT_EQ(gone, nullptr);
    EXPECT_NE(kept, nullptr);
    Directory::CacheEntry::notifyError(&elsewhere, 9);
}

TEST(QueriesTest, AttributesAclAndClassesOfTheResolvedObject) {
    LocalProvider provider;
    int code = 0;
    std::vector<std::string> asked;
    provider.onResolve = [](const Endpoint*, DirectoryObject*, DirNameEntry* component,
                            DirectoryObject*& out) {
        out = new DirectoryObject(component->getStringAttributeValue("name"), nullptr);
        return 0;
    };
    // Each answers with a result even when it fails: a failed query must not
    // keep (or leak) it.
    provider.onGetAttributes = [&](DirectoryObject* o, Attributes*& out) {
        asked.push_back(std::string("attributes ") + o->name);
        out = new Attributes();
        out->setAttribute("os", "linux", 0);
        return code;
    };
    provider.onGetAcl = [&](DirectoryObject* o, Acl*& out) {
        asked.push_back(std::string("acl ") + o->name);
        out = new Acl("u`o@d/u");
        return code;
    };
    provider.onList = [&](DirectoryObject* o, ClassEnumeration* out) {
        asked.push_back(std::string("list ") + o->name);
        out->append("host");
        out->append("asset");
        return code;
    };
    Session s(&provider);
    auto name = nameOf("/group:name=\"g\"/host:name=\"h\"");

    int status = -1;
    std::unique_ptr<Attributes> attributes(s.d.getAttributes(name.get(), &status));
    ASSERT_EQ(status, 0);
    ASSERT_NE(attributes, nullptr);
    EXPECT_STREQ(attributes->getStringAttribute("os"), "linux");
    std::unique_ptr<Acl> acl(s.d.getAcl(name.get(), &status));
    ASSERT_EQ(status, 0);
    ASSERT_NE(acl, nullptr);
    EXPECT_STREQ(acl->getText(), "u`o@d/u");
    std::unique_ptr<ClassEnumeration> classes(s.d.list(name.get(), &status));
    ASSERT_EQ(status, 0);
    ASSERT_NE(classes, nullptr);
    ASSERT_TRUE(classes->next());
    EXPECT_STREQ(classes->getClass(), "host");
    ASSERT_TRUE(classes->next());
    EXPECT_STREQ(classes->getClass(), "asset");
    // The object itself, both components resolved.
    EXPECT_EQ(asked, (std::vector<std::string>{"attributes h", "acl h", "list h"}));

    code = 23;
    EXPECT_EQ(s.d.getAttributes(name.get(), &status), nullptr);
    EXPECT_EQ(status, 23);
    EXPECT_EQ(s.d.getAcl(name.get(), &status), nullptr);
    EXPECT_EQ(status, 23);
    EXPECT_EQ(s.d.list(name.get(), &status), nullptr);
    EXPECT_EQ(status, 23);

    // Nothing serves a session without a provider.
    Directory none;
    EXPECT_EQ(none.getAttributes(name.get(), &status), nullptr);
    EXPECT_EQ(status, 9);
}

TEST(QueriesTest, TheSessionHasNoScriptMembers) {
    Directory d;
    Any* result = nullptr;
    for (const char* member : {"search", "getAttributes", "", "execute"})
        EXPECT_EQ(d.callMemberFn(nullptr, &result, &d, member, nullptr), 21) << member;
    EXPECT_EQ(result, nullptr);
}

}  // namespace
