#include "xpl/xutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/quenpattern.h"

namespace {

constexpr int kNotImplemented = 21;
constexpr int kMissingArguments = 48;
constexpr int kNotConvertible = 49;

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// The number of arguments present before the terminating null, up to `need`.
int present(Any** args, int need) {
    int n = 0;
    while (n < need && args[n] != nullptr) n++;
    return n;
}

// The string text of a value (subtype 1), or null when it has none.
Text stringOf(const Any* value) {
    char* text = nullptr;
    if (!value->convertToString(text)) return nullptr;
    return Text(text);
}

int filterList(Parser* parser, Any** result, Any** args) {
    if (present(args, 2) < 2) return kMissingArguments;
    AnyArray* list = nullptr;
    if (!args[0]->convertToArray(parser, &list) || list == nullptr) return kNotConvertible;
    // An Error reports the pattern's id too: only a pattern will do.
    const Any* p = args[1];
    if (p->isEncoded() || p->getType() != Any::kReference || p->getRef() == nullptr)
        return kNotConvertible;
    const auto* pattern = dynamic_cast<const QuenPattern*>(p->getRef()->get());
    if (pattern == nullptr) return kNotConvertible;

    auto* kept = new AnyArray();
    for (int i = 0; i < list->size(); i++) {
        const Any* element = list->get(i);
        if (element == nullptr) continue;
        Text text = stringOf(element);
        if (text != nullptr && pattern->matches(text.get())) kept->append(new Any(text.get()));
    }
    *result = new Any(static_cast<Translatable*>(kept));
    return 0;
}

// A new reference to the default set, or none.
Any* fallback(Attributes* defaultSet) {
    return defaultSet != nullptr ? new Any(static_cast<Translatable*>(defaultSet)) : nullptr;
}

int findIn(Parser* parser, Any** result, Any** args) {
    if (present(args, 3) < 3) return kMissingArguments;
    Attributes* attributes = nullptr;
    FunctionObject* listFunction = nullptr;
    FunctionObject* testFunction = nullptr;
    Attributes* defaultSet = nullptr;
    if (!args[0]->convertToAttributes(parser, &attributes) || attributes == nullptr)
        return kNotConvertible;
    if (!args[1]->convertToFunction(parser, &listFunction) || listFunction == nullptr)
        return kNotConvertible;
    if (!args[2]->convertToFunction(parser, &testFunction) || testFunction == nullptr)
        return kNotConvertible;
    if (args[3] != nullptr &&
        (!args[3]->convertToAttributes(parser, &defaultSet) || defaultSet == nullptr))
        return kNotConvertible;

    Location where("<builtin function>", 1, 1);
    // The functions are script values: a call may drop the last reference a
    // script held to them, so they are held here for the whole search.
    ObjRef holdList(listFunction);
    ObjRef holdTest(testFunction);
    ObjRef holdDefault(defaultSet);

    Any* made = nullptr;
    int status;
    {
        std::unique_ptr<Any> argument(new Any(static_cast<Translatable*>(attributes)));
        Any* callArgs[] = {argument.get(), nullptr};
        status = listFunction->call(parser, &where, &made, callArgs);
    }
    std::unique_ptr<Any> list(made);
    if (status != 0 || list == nullptr) {
        *result = fallback(defaultSet);
        return status;
    }
    AnyArray* array = nullptr;
    if (!list->convertToArray(parser, &array) || array == nullptr) return kNotConvertible;
    // `list` keeps the array alive while the test function runs.
    for (int i = 0; i < array->size(); i++) {
        const Any* element = array->get(i);
        // Empty slots are passed over, as by filterList: a test function
        // called without its argument could only fail.
        if (element == nullptr) continue;
        // A sharing copy: the test may replace the element in the array.
        std::unique_ptr<Any> argument(element->createReference());
        Any* callArgs[] = {argument.get(), nullptr};
        Any* answer = nullptr;
        status = testFunction->call(parser, &where, &answer, callArgs);
        std::unique_ptr<Any> verdict(answer);
        if (status != 0 || verdict == nullptr) return status;
        bool passed = false;
        if (verdict->convertToBool(parser, passed) && passed) {
            // A reference shares the object; any other element is copied.
            *result = argument.release();
            return 0;
        }
    }
    *result = fallback(defaultSet);
    return 0;
}

int versionNumber(Any** result, Any** args) {
    if (present(args, 1) < 1) return kMissingArguments;
    char* raw = nullptr;
    if (!args[0]->convertToString(raw)) return kNotConvertible;
    Text text(raw);
    const char* p = text != nullptr ? text.get() : "";
    if (strcmp(p, "trunk") == 0) {
        *result = new Any(999999);
        return 0;
    }
    while (*p != '\0' && (*p < '0' || *p > '9')) p++;
    // 32-bit arithmetic that wraps, as stored version numbers were computed.
    uint32_t total = 0;
    uint32_t part = 0;
    for (; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + static_cast<uint32_t>(*p - '0');
        } else if (*p == '.') {
            total = total * 100 + part;
            part = 0;
        }
    }
    *result = new Any(static_cast<int>(total * 100 + part));
    return 0;
}

int range(Parser* parser, Any** result, Any** args) {
    if (present(args, 2) < 2) return kMissingArguments;
    int from = 0;
    int to = 0;
    if (!args[0]->convertToInt32(parser, from) || !args[1]->convertToInt32(parser, to))
        return kNotConvertible;
    long long count = static_cast<long long>(to) - from + 1;
    if (count > XPrototype::kMaxRange) return kNotConvertible;
    auto* array = new AnyArray();
    for (long long v = from; v <= to; v++) array->append(new Any(static_cast<int>(v)));
    *result = new Any(static_cast<Translatable*>(array));
    return 0;
}

}  // namespace

char* X::toString(Parser*) {
    return strdup("");
}

int X::setField(Parser*, const char*, Any*) {
    return kNotImplemented;
}

int X::isEqual(const Principal*, bool*, const Translatable*) const {
    return 0;
}

int XPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                             Any** args) {
    *result = nullptr;
    Any* none[] = {nullptr};
    if (args == nullptr) args = none;
    if (strcmp(name, "filterList") == 0) return filterList(parser, result, args);
    if (strcmp(name, "findIn") == 0) return findIn(parser, result, args);
    if (strcmp(name, "versionNumber") == 0) return versionNumber(result, args);
    if (strcmp(name, "range") == 0) return range(parser, result, args);
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int XPrototype::construct(Parser*, Any**, Translatable** object) const {
    *object = new X();
    return 0;
}

int XXlator(MessageBase*, Translatable**, int) {
    return -1;
}
