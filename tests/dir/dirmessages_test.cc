// The directory protocol's codes, names, request-id rules, relayed form and
// answer pairing, and the layouts written and read byte for byte.

#include "dir/dirmessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coms/message.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/memcodec.h"
#include "object/registry.h"

namespace {

using P = DirProtocol;
namespace DM = DirMessages;

// gtest calls SetUp once, before the first test and not during static initialization, so
// Directory::init() has run by the time a test encodes or decodes an object.
class Env : public ::testing::Environment {
  public:
    void SetUp() override { Directory::init(); }
};
// The initializer registers the environment before main runs the tests. gtest takes ownership of
// the object, so nothing here may delete it; the pointer only exists to give the call a place at
// namespace scope.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// Spaces are dropped first, so the grouping in the fixtures is for the reader only: "02 ffff fff5"
// gives the five bytes 02 ff ff ff f5.
std::string unhex(const std::string& hex) {
    std::string out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    // The bound i + 1 leaves out a last unpaired digit without an error, so a fixture with an odd
    // number of digits comes out one digit short.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte of 0x80 or more does not turn into a negative
    // index. For 0x4d the two lookups are d[4] and d[13], giving "4d".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The frame an outgoing message holds: checks its header and gives its
// message type and payload.
struct Frame {
    // The type stays -1 when the frame is too short or does not start with 3. No test expects -1,
    // so a malformed frame fails at the type comparison.
    int type = -1;
    std::string payload;
};
// Takes ownership: the message is deleted here and the caller must not use it again. The nine
// header bytes are the leading 3, four bytes that are skipped unchecked, and the type.
Frame frameOf(Message* m) {
    std::string all;
    // A long message is spread over a chain of buffers, each filled only up to _used, so the frame
    // must be joined before the fixed offsets below mean anything.
    for (MessageBase::_Buffer* b = m->_firstBuffer; b != nullptr; b = b->_next)
        all.append(b->_data, b->_used);
    delete m;
    Frame f;
    if (all.size() < 9 || all[0] != 3) return f;
    // The type is big-endian in bytes 5 to 8: 00 00 27 62 is 10082. Read through a signed char,
    // the last byte of type 225 (e1) would be -31 and spoil the upper bits.
    const auto* u = reinterpret_cast<const unsigned char*>(all.data());
    f.type = (u[5] << 24) | (u[6] << 16) | (u[7] << 8) | u[8];
    f.payload = all.substr(9);
    return f;
}

// Gives the bytes the codec itself produces for one object, to build expected payloads and input.
// A codec failure is recorded against the running test, which still goes on with whatever was
// written.
std::string encoded(int id, const Translatable* t) {
    std::string out;
    EXPECT_TRUE(memcodec::encodeObject(id, t, out));
    return out;
}

// Tagged values of the fixtures.
std::string str(const char* s) {
    // The length is that of the text without its terminating zero. It follows the tag 06 as four
    // bytes, high byte first, so "cn" becomes 06 00 00 00 02 63 6e.
    size_t n = strlen(s);
    std::string out = unhex("06");
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    return out + s;
}
// An absent object is the single byte 08. An absent string is a different byte, 07, so the two
// cannot stand in for each other in a layout.
const std::string kNullObject = unhex("08");
// The tag 03 leads an eight-byte big-endian integer; 0x2a is 42. A four-byte integer has the tag
// 02, and a reader expecting one refuses the other.
const std::string kId42 = unhex("03 0000 0000 0000 002a");

// Checks the table in both directions, code to name and name back to codes, so that a shifted,
// missing or doubly used entry shows up. A new code must be added to this list too, or the gap
// check fails.
TEST(DirProtocolTest, EveryCodeHasItsNameAndOnlyItsOwn) {
    const std::vector<std::pair<int, const char*>> names = {
        {1, "M_RESOLVE"},
        {2, "M_SEARCH"},
        {3, "M_SEARCH_REPLY"},
        {4, "M_RESOLVE_REPLY"},
        {5, "M_ERROR_REPLY"},
        {6, "M_EXECUTE"},
        {7, "M_EXECUTE_REPLY"},
        {8, "M_GET_ATTRIBUTES"},
        {9, "M_GET_ATTRIBUTES_REPLY"},
        {10, "M_READ_REMOTE_FILE"},
        {11, "M_READ_REMOTE_FILE_REPLY"},
        {12, "M_READ_REMOTE_FILE_DATA"},
        {20, "M_WRITE_REMOTE_FILE"},
        {21, "M_WRITE_REMOTE_FILE_REPLY"},
        {22, "M_WRITE_REMOTE_FILE_DATA"},
        {23, "M_GET_ACL"},
        {24, "M_OPEN_LISTENER"},
        {25, "M_LISTENER_UPDATE"},
        {26, "M_OPEN_LISTENER_REPLY"},
        {27, "M_LIST"},
        {28, "M_LIST_REPLY"},
        {29, "M_EXEC_ERROR_REPLY"},
        {30, "M_PROXY_REGISTER"},
        {31, "M_INITIATE_ALERT_SERVER_SYNC"},
        {32, "M_INITIATE_ALERT_VIEWER_SYNC"},
        {33, "M_MARK_START_ALERT_SYNC"},
        {34, "M_MARK_END_ALERT_SYNC"},
        {35, "M_ALERT_UPDATE"},
        {36, "M_ALERT_CLEAR"},
        {37, "M_DEVICE_LOGIN_OK"},
        {40, "M_DOMAIN_ATTRIBUTES"},
        {41, "M_UPDATE_RULESETS"},
        {42, "M_REMOVE_RULESET"},
        {43, "M_SEARCH_PARTIAL_REPLY"},
        {44, "M_SEARCH_PARTIAL_REPLY_OK"},
        {45, "M_EVENT_DISPATCH"},
        {46, "M_NOTIFY_UNMANAGED"},
        {47, "M_EXECUTE_UPDATE"},
        {48, "M_STATS_UPLOAD"},
        {49, "M_EVENT_ACK"},
        {50, "M_CI_UPDATE"},
        {51, "M_CI_ACK"},
        {52, "M_SET_SECDATA"},
        {54, "M_EXECUTE_FAST"},
        {60, "M_GET_SECURITYOBJECT"},
        {61, "M_GET_SECURITYOBJECT_REPLY"},
        {62, "M_VERIFY_CERT"},
        {63, "M_VERIFY_CERT_REPLY"},
        {80, "M_RESOLVE_ENDPOINT"},
        {81, "M_SEARCH_ENDPOINT"},
        {82, "M_SEARCH_NO_PARTIAL"},
        {83, "M_VERIFY_CERT_REPLY"},
        {224, "M_OPEN_LISTENER2"},
        {225, "M_LISTENER_UPDATE2"},
    };
    // Collects the listed codes so that the last sweep can tell a gap, such as 13 to 19 or 53,
    // from a code that must have a name.
    std::set<int> assigned;
    for (const auto& [code, name] : names) {
        EXPECT_STREQ(P::name(code), name) << code;
        assigned.insert(code);
        // Back from the name: the codes 1 to 225 that carry it.
        std::set<int> carriers;
        for (int c = 1; c <= 225; c++)
            if (strcmp(P::name(c), name) == 0) carriers.insert(c);
        // A name belongs to one code, except that 63 and 83 share theirs. Looking up a code by
        // that name is therefore ambiguous, and the numbers have to be compared instead.
        std::set<int> expected = {code};
        if (code == 63 || code == 83) expected = {63, 83};
        EXPECT_EQ(carriers, expected) << name;
    }
    // The sweep goes one step past both ends, to -1 and 226, and takes in 0, where an off-by-one
    // in a bounds check would show.
    for (int c = -1; c <= 226; c++)
        if (assigned.count(c) == 0) {
            EXPECT_STREQ(P::name(c), "BAD-MESSAGE-ID") << c;
        }
    // Relayed codes have no names of their own: 10001 and 10082 give the fallback text just like
    // values far outside the range.
    for (int c : {10001, 10082, -10000, 1 << 24}) EXPECT_STREQ(P::name(c), "BAD-MESSAGE-ID");
}

TEST(DirProtocolTest, RequestIdIsSentAndReadWhereTheLayoutHasIt) {
    // The two sets differ on purpose: 31, 32, 41, 42, 46, 49, 51 and 61 are sent without an id but
    // read with one. Sending and reading must therefore ask separate questions, as one wrong
    // answer shifts every field that follows.
    const std::set<int> sentWithout = {31, 32, 33, 34, 35, 36, 40, 41,
                                       42, 45, 46, 48, 49, 50, 51, 61};
    const std::set<int> readWithout = {33, 34, 35, 36, 40, 45, 48, 50};
    for (int c = 1; c <= 225; c++) {
        // Unassigned codes have no layout, so nothing is expected of either answer for them.
        if (strcmp(P::name(c), "BAD-MESSAGE-ID") == 0) continue;
        EXPECT_EQ(P::sendsRequestId(c), sentWithout.count(c) == 0) << c;
        EXPECT_EQ(P::readsRequestId(c), readWithout.count(c) == 0) << c;
    }
}

TEST(DirProtocolTest, RelayedCodes) {
    // The relayed form is the code plus 10000, with one exception: a search, 2, becomes 10082 and
    // not 10002, the same as 82. A code without a relayed form gives -1, and so does one that is
    // already relayed, such as 10001.
    const std::vector<std::pair<int, int>> cases = {
        {1, 10001},   {2, 10082},   {6, 10006},   {8, 10008},    {20, 10020}, {23, 10023},
        {24, 10024},  {27, 10027},  {31, 10031},  {32, 10032},   {41, 10041}, {44, 10044},
        {46, 10046},  {80, 10080},  {81, 10081},  {82, 10082},   {224, 10224},
        // Answers, peer messages and requests that never go through a relay.
        {3, -1},      {5, -1},      {40, -1},     {42, -1},      {49, -1},    {51, -1},
        {61, -1},     {63, -1},     {225, -1},    {0, -1},       {10001, -1},
    };
    for (const auto& [code, relayed] : cases) EXPECT_EQ(P::relayedCode(code), relayed) << code;
}

TEST(DirProtocolTest, AnswersFitOnlyTheirRequests) {
    struct Case {
        int request;
        int answer;
        bool fits;
    };
    // The pairs that are easy to get wrong: an execute fails with 29 and not with 5; 82 takes the
    // whole reply 3 but not the partial 43; 225 answers 224 only, while 26 answers both listen
    // requests; 23 and 40 are answered under their own code; 62 takes 63 but not 83, in spite of
    // the shared name. A relayed code such as 10001 fits nothing until the offset is taken off.
    const Case cases[] = {
        {1, 4, true},     {1, 5, true},     {1, 7, false},    {1, 3, false},
        {2, 3, true},     {2, 43, true},    {2, 5, true},     {2, 4, false},
        {82, 43, false},  {82, 3, true},    {81, 43, true},   {80, 4, true},
        {6, 7, true},     {6, 29, true},    {6, 47, true},    {6, 5, false},
        {6, 26, false},   {8, 9, true},     {8, 28, false},   {10, 11, true},
        {20, 21, true},   {20, 5, true},    {23, 23, true},   {23, 5, true},
        {24, 26, true},   {24, 25, true},   {24, 225, false}, {224, 225, true},
        {224, 26, true},  {27, 28, true},   {31, 33, true},   {31, 35, true},
        {31, 36, true},   {32, 34, true},   {31, 5, false},   {40, 40, true},
        {43, 44, true},   {45, 49, true},   {50, 51, true},   {60, 61, true},
        {62, 63, true},   {62, 83, false},  {3, 3, false},    {5, 5, false},
        {25, 26, false},  {10001, 4, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(P::fits(c.request, c.answer), c.fits) << c.request << " -> " << c.answer;

    // Looks up an answer's role in the pairing of its request. It gives -1 both when the request
    // has no pairing and when the answer is not listed, so a missing entry fails the comparison
    // instead of reading through null.
    auto role = [](int request, int answer) {
        const P::Pairing* p = P::pairing(request);
        for (int i = 0; p != nullptr && i < p->count; i++)
            if (p->answers[i].code == answer) return static_cast<int>(p->answers[i].role);
        return -1;
    };
    EXPECT_EQ(role(2, 43), P::kPart);
    EXPECT_EQ(role(2, 3), P::kEnds);
    EXPECT_EQ(role(6, 47), P::kInterim);
    EXPECT_EQ(role(31, 34), P::kEnds);
    EXPECT_EQ(role(31, 33), P::kInterim);
    EXPECT_EQ(role(224, 225), P::kFollows);
    // 7 is itself an answer, so it has no pairing, and callers of pairing() must be ready for
    // null.
    EXPECT_EQ(P::pairing(7), nullptr);
}

// Requests this side builds, with null objects so that every byte is given.
TEST(DirMessagesTest, BuiltLayoutsAreByteExact) {
    struct Case {
        // The label is printed with a failed comparison, since the loop would otherwise give no
        // hint which message was wrong.
        const char* what;
        Message* m;
        int type;
        std::string payload;
    };
    // Two arguments that are both null still count: the message says 2 and carries two null
    // objects. With a count of 0 the array may be null itself.
    Any* noArgs[2] = {nullptr, nullptr};
    // A null first argument gives the plain form. With "a1" the asset id comes first, before the
    // request id, and the type is the relayed one. A listen request writes its 7 twice, as the
    // eight-byte request id and as the four-byte listener id, whereas an update to that listener
    // has request id 0 and the 7 only in the second field.
    const Case cases[] = {
        {"resolve", DM::resolve(nullptr, 42, nullptr, nullptr, nullptr, nullptr), 1,
         kId42 + kNullObject + kNullObject + kNullObject},
        {"search", DM::search(nullptr, 42, nullptr, nullptr, nullptr, "cn", nullptr), 2,
         kId42 + kNullObject + kNullObject + kNullObject + str("cn")},
        {"relayed search", DM::search("a1", 42, nullptr, nullptr, nullptr, "cn", nullptr), 10082,
         str("a1") + kId42 + kNullObject + kNullObject + kNullObject + str("cn")},
        {"search, no attribute list", DM::search(nullptr, 42, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr),
         2, kId42 + kNullObject + kNullObject + kNullObject + unhex("07")},
        {"execute, no arguments",
         DM::execute(nullptr, 42, nullptr, nullptr, "op", 0, nullptr), 6,
         kId42 + kNullObject + kNullObject + str("op") + unhex("02 0000 0000")},
        {"relayed execute, two null arguments",
         DM::execute("a1", 42, nullptr, nullptr, "op", 2, noArgs), 10006,
         str("a1") + kId42 + kNullObject + kNullObject + str("op") + unhex("02 0000 0002") +
             kNullObject + kNullObject},
        {"get attributes", DM::objectRequest(P::M_GET_ATTRIBUTES, nullptr, 42, nullptr, nullptr),
         8, kId42 + kNullObject + kNullObject},
        {"relayed list", DM::objectRequest(P::M_LIST, "a1", 42, nullptr, nullptr), 10027,
         str("a1") + kId42 + kNullObject + kNullObject},
        {"listen", DM::openListener(nullptr, 7, nullptr, nullptr, nullptr, false), 24,
         unhex("03 0000 0000 0000 0007") + kNullObject + kNullObject + unhex("02 0000 0007") +
             kNullObject},
        {"relayed listen, batches", DM::openListener("a1", 7, nullptr, nullptr, nullptr, true),
         10224,
         str("a1") + unhex("03 0000 0000 0000 0007") + kNullObject + kNullObject +
             unhex("02 0000 0007") + kNullObject},
        {"alert server sync", DM::alertServerSync(nullptr, "d", "a"), 31, str("d") + str("a")},
        {"relayed alert server sync", DM::alertServerSync("a1", "d", "a"), 10031,
         str("a1") + str("d") + str("a")},
        {"alert viewer sync", DM::alertViewerSync(nullptr, nullptr), 32, kNullObject},
        {"domain attributes", DM::domainAttributesRequest(), 40, unhex("02 0000 0000")},
        {"relayed rule sets, none", DM::updateRuleSets("a1", "d", "a", 0, nullptr), 10041,
         str("a1") + str("d") + str("a") + unhex("02 0000 0000")},
        {"remove rule set has no relayed form", DM::removeRuleSet("d", "a", "x", "y"), 42,
         str("d") + str("a") + str("x") + str("y")},
        {"partial ok", DM::partialReplyOk(nullptr, 42), 44, kId42},
        {"relayed partial ok", DM::partialReplyOk("a1", 42), 10044, str("a1") + kId42},
        {"relayed unmanaged", DM::notifyUnmanaged("a1", "d", "a"), 10046,
         str("a1") + str("d") + str("a")},
        {"event ack", DM::eventAck("d", "a", "g"), 49, str("d") + str("a") + str("g")},
        {"ci ack", DM::ciAck("4", "3", "1"), 51, str("4") + str("3") + str("1")},
        {"security object reply", DM::securityObjectReply(nullptr), 61, kNullObject},
        {"verify cert reply", DM::verifyCertReply(42, true), 63, kId42 + unhex("02 0000 0001")},
        {"verify cert refused", DM::verifyCertReply(42, false), 63,
         kId42 + unhex("02 0000 0000")},
        {"listener update", DM::listenerUpdate(7, P::kDeleted, nullptr, nullptr, nullptr), 25,
         unhex("03 0000 0000 0000 0000 02 0000 0007 02 0000 0002") + kNullObject +
             kNullObject + kNullObject},
        {"listener update 2 head", DM::beginListenerUpdate2(7, P::kAdded, 0), 225,
         unhex("03 0000 0000 0000 0000 02 0000 0007 02 0000 0000 02 0000 0000")},
    };
    for (const Case& c : cases) {
        // frameOf deletes the message, so each case can be looped over only once. Payloads are
        // compared as hex to keep a mismatch readable.
        Frame f = frameOf(c.m);
        EXPECT_EQ(f.type, c.type) << c.what;
        EXPECT_EQ(hex(f.payload), hex(c.payload)) << c.what;
    }
}

// Objects go through their translators in layout order.
TEST(DirMessagesTest, ObjectsAreWrittenInLayoutOrder) {
    DirectoryObject parent("Dparent", nullptr);
    std::unique_ptr<DirNameEntry> component(DirNameEntry::createFromString("Host:name=\"x\"", nullptr));
    ASSERT_NE(component, nullptr);
    // With real objects in the last two places, a swap of parent and component shows; the payload
    // of null objects in the test above would look the same either way.
    Frame f = frameOf(DM::resolve(nullptr, 42, nullptr, &parent, component.get(), nullptr));
    EXPECT_EQ(f.type, 1);
    EXPECT_EQ(hex(f.payload), hex(kId42 + kNullObject + encoded(kIdDirectoryObject, &parent) +
                                  encoded(kIdDirNameEntry, component.get())));
}

// Builds a message to read from payload bytes alone, without the nine-byte header. The caller owns
// the result.
Message* readable(const std::string& payload) {
    return new Message(payload.data(), payload.size());
}

// The relay reads the asset id and the requester's id of a relayed request and
// forwards the unread rest behind its own id: the agent sees the plain request.
TEST(DirMessagesTest, RelayForwardsTheUnreadRestUnchanged) {
    std::string big(3000, 'x');  // the written request spans several buffers
    Message* relayed = DM::search("a1", 42, nullptr, nullptr, nullptr, big.c_str(), nullptr);
    ASSERT_EQ(relayed->getType(), 10082);
    // The message was built for writing and must be switched before the first read. Reading then
    // starts at the payload, with the header already out of the way.
    ASSERT_EQ(relayed->switchToRead(), 0);
    char* asset = nullptr;
    long long origId = 0;
    // The fields must be consumed in layout order, asset id and then request id, so that what is
    // left is exactly the body shared with the plain request. The string is the caller's to free.
    ASSERT_EQ(relayed->readString(asset), 0);
    EXPECT_STREQ(asset, "a1");
    MessageBase::freeString(asset);
    ASSERT_EQ(DM::readRequestId(relayed, origId), 0);
    EXPECT_EQ(origId, 42);

    // 10082 less 10000 is 82. The null asset makes this a plain request, and 77 takes the place of
    // the requester's 42.
    Message* forwarded = DM::begin(relayed->getType() - P::kRelayOffset, nullptr, 77);
    forwarded->appendProxy(relayed);
    long long more;
    EXPECT_NE(relayed->readInt64(more), 0);  // nothing is left behind
    // The source is deleted before the forwarded message is looked at, so the forwarded one must
    // hold up without it.
    delete relayed;
    Frame f = frameOf(forwarded);
    // Only the payloads are compared: the direct search has type 2, while the relayed one arrives
    // as 82.
    Frame direct = frameOf(DM::search(nullptr, 77, nullptr, nullptr, nullptr, big.c_str(), nullptr));
    EXPECT_EQ(f.type, P::M_SEARCH_NO_PARTIAL);
    EXPECT_EQ(hex(f.payload), hex(direct.payload));

    // A received answer: its id read, the rest goes back behind the original.
    std::unique_ptr<Message> answer(readable(unhex("03 0000 0000 0000 004d 02 0000 000d")));
    // 0x4d is 77, the id the relay gave its own request. It is read off and replaced by the saved
    // 42, while the status behind it, 13, passes through without being decoded.
    long long id = 0;
    ASSERT_EQ(DM::readRequestId(answer.get(), id), 0);
    Message* back = DM::begin(P::M_ERROR_REPLY, nullptr, origId);
    back->appendProxy(answer.get());
    EXPECT_EQ(hex(frameOf(back).payload), hex(kId42 + unhex("02 0000 000d")));
}

// Writes both update forms and reads them back. In each, readRequestId has to come first, because
// the update readers start at the listener id behind it.
TEST(DirMessagesTest, ListenerUpdatesReadBackAsBuilt) {
    std::unique_ptr<DirNameEntry> entry(DirNameEntry::createFromString("Host:name=\"x\"", nullptr));
    Attributes attributes;
    attributes.addAttribute("k", new Any("v"), 0);
    Acl acl("everyone:Read");

    Frame f = frameOf(DM::listenerUpdate(9, P::kModified, entry.get(), &attributes, &acl));
    ASSERT_EQ(f.type, P::M_LISTENER_UPDATE);
    std::unique_ptr<Message> m(readable(f.payload));
    // Starts at -1 because the expected value is 0; otherwise a reader that left the id alone
    // would pass.
    long long id = -1;
    ASSERT_EQ(DM::readRequestId(m.get(), id), 0);
    EXPECT_EQ(id, 0);
    int listenerId = 0, kind = 0;
    DirNameEntry* e = nullptr;
    Attributes* a = nullptr;
    Acl* l = nullptr;
    ASSERT_EQ(DM::readListenerUpdate(m.get(), listenerId, kind, &e, &a, &l), 0);
    // The caller owns what the reader hands out. The pointers are wrapped before the checks, so
    // that a failing ASSERT, which leaves the test at once, does not leak them.
    std::unique_ptr<DirNameEntry> ge(e);
    std::unique_ptr<Attributes> ga(a);
    std::unique_ptr<Acl> gl(l);
    EXPECT_EQ(listenerId, 9);
    EXPECT_EQ(kind, P::kModified);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(*e == *entry);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(*a == attributes);
    EXPECT_NE(l, nullptr);

    // The count goes into the head before any change is written, so exactly as many writeChange
    // calls must follow as were announced, here 2.
    Message* b = DM::beginListenerUpdate2(9, P::kAdded, 2);
    DM::writeChange(b, entry.get(), &attributes, &acl);
    // Null attributes and a null list still take up their places in the change, and the reader
    // gives them back as null, which the loop below expects for the second entry.
    DM::writeChange(b, entry.get(), nullptr, nullptr);
    f = frameOf(b);
    ASSERT_EQ(f.type, P::M_LISTENER_UPDATE2);
    m.reset(readable(f.payload));
    int count = 0;
    ASSERT_EQ(DM::readRequestId(m.get(), id), 0);
    ASSERT_EQ(DM::readListenerUpdate2(m.get(), listenerId, kind, count), 0);
    EXPECT_EQ(listenerId, 9);
    EXPECT_EQ(kind, P::kAdded);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(DM::readChange(m.get(), &e, &a, &l), 0) << i;
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(a != nullptr, i == 0);
        EXPECT_EQ(l != nullptr, i == 0);
        delete e;
        delete a;
        delete l;
    }
    // The batch ends with the message.
    EXPECT_EQ(DM::readChange(m.get(), &e, &a, &l), 14);
    // The variable still held the address deleted in the last round, so null here shows that
    // readChange clears its outputs even when it fails.
    EXPECT_EQ(e, nullptr);
}

TEST(DirMessagesTest, SearchRepliesGiveTheirEntriesInOrder) {
    std::unique_ptr<DirNameEntry> x(DirNameEntry::createFromString("Host:name=\"x\"", nullptr));
    std::unique_ptr<DirNameEntry> y(DirNameEntry::createFromString("Host:name=\"y\"", nullptr));
    std::string ex = encoded(kIdDirNameEntry, x.get());
    std::string ey = encoded(kIdDirNameEntry, y.get());
    // A boolean is the tag 01 and one byte, so t and f are two bytes each.
    const std::string t = unhex("01 01"), f = unhex("01 00");

    // 3: more, then entry, attributes, list, more.
    std::unique_ptr<Message> m(readable(t + ex + kNullObject + kNullObject + t + ey +
                                        kNullObject + kNullObject + f));
    DirectoryEnumeration all;
    ASSERT_EQ(DM::readSearchReply(m.get(), &all), 0);
    ASSERT_EQ(all.getCount(), 2);
    // The enumeration starts before its first entry: next() must succeed before getName() can be
    // used.
    ASSERT_TRUE(all.next());
    EXPECT_TRUE(*all.getName() == *x);
    ASSERT_TRUE(all.next());
    EXPECT_TRUE(*all.getName() == *y);

    // 43: more and last, then entry, attributes, list, more and last.
    struct Part {
        std::string bytes;
        int entries;
        bool last;
    };
    // The flags stand before the first entry and again after each one. In the third case, t f
    // announces an entry, x follows, t f announces another, y follows, and f t ends the part and
    // marks it as the last: two entries, last is true. The second case is an empty part with more
    // parts to come.
    const Part parts[] = {
        {t + f + ex + kNullObject + kNullObject + f + f, 1, false},
        {f + f, 0, false},
        {t + f + ex + kNullObject + kNullObject + t + f + ey + kNullObject + kNullObject + f + t,
         2, true},
    };
    for (const Part& p : parts) {
        m.reset(readable(p.bytes));
        DirectoryEnumeration e;
        // Set to the opposite of the expected value, so the check holds only if the reader really
        // writes it.
        bool last = !p.last;
        ASSERT_EQ(DM::readSearchPartialReply(m.get(), &e, last), 0);
        EXPECT_EQ(e.getCount(), p.entries);
        EXPECT_EQ(last, p.last);
    }
}

TEST(DirMessagesTest, PeerRequestsAndRepliesRead) {
    // The status is a signed 32-bit value: ff ff ff f5 is -11.
    std::unique_ptr<Message> m(readable(kId42 + unhex("02 ffff fff5")));
    long long id = 0;
    int status = 0;
    ASSERT_EQ(DM::readRequestId(m.get(), id), 0);
    EXPECT_EQ(id, 42);
    ASSERT_EQ(DM::readStatus(m.get(), status), 0);
    EXPECT_EQ(status, -11);

    // The request id is taken to be read already, so the bytes start at the kind. The null string
    // 07 comes back as a null pointer, not as an empty text.
    m.reset(readable(unhex("02 0000 0003") + str("one") + unhex("07")));
    int kind = 0;
    char* first = nullptr;
    char* second = nullptr;
    ASSERT_EQ(DM::readSecurityObjectRequest(m.get(), kind, &first, &second), 0);
    EXPECT_EQ(kind, 3);
    EXPECT_STREQ(first, "one");
    EXPECT_EQ(second, nullptr);
    MessageBase::freeString(first);

    // Raw bytes have the tag 0e and a four-byte length. The length is handed out beside the
    // pointer and must be used with it, as the test does, instead of looking for a terminating
    // zero.
    m.reset(readable(unhex("0e 0000 0003 414243")));
    size_t length = 0;
    char* pem = nullptr;
    ASSERT_EQ(DM::readVerifyCert(m.get(), length, &pem), 0);
    EXPECT_EQ(std::string(pem, length), "ABC");
    MessageBase::freeBytes(pem);

    long long size = 0;
    // The value is 2 to the power of 32, which a size cut down to 32 bits would turn into 0.
    m.reset(readable(unhex("03 0000 0001 0000 0000")));
    ASSERT_EQ(DM::readFileSize(m.get(), size), 0);
    EXPECT_EQ(size, 1LL << 32);
    // The size field and the number of bytes carried are separate: 9 and 2 here, and the reader
    // accepts that they differ.
    m.reset(readable(unhex("03 0000 0000 0000 0009 0e 0000 0002 6869")));
    char* data = nullptr;
    ASSERT_EQ(DM::readFileData(m.get(), size, length, &data), 0);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(std::string(data, length), "hi");
    MessageBase::freeBytes(data);

    char* alertId = nullptr;
    m.reset(readable(str("A-1")));
    ASSERT_EQ(DM::readAlertClear(m.get(), &alertId), 0);
    EXPECT_STREQ(alertId, "A-1");
    MessageBase::freeString(alertId);

    // 48 with a null statistics object: the texts are handed out as sent.
    m.reset(readable(str("s1") + str("s2") + kNullObject));
    // A marker that is not null and is never dereferenced: the check for null below passes only if
    // the reader overwrites it.
    Translatable* stats = reinterpret_cast<Translatable*>(1);
    ASSERT_EQ(DM::readStatsUpload(m.get(), &first, &second, &stats), 0);
    EXPECT_STREQ(first, "s1");
    EXPECT_STREQ(second, "s2");
    EXPECT_EQ(stats, nullptr);
    MessageBase::freeString(first);
    MessageBase::freeString(second);

    DirectoryObject object("Dthing", nullptr);
    // Two objects in one message show that each call consumes exactly one and leaves the next in
    // place.
    m.reset(readable(encoded(kIdDirectoryObject, &object) + kNullObject));
    Translatable* t = nullptr;
    ASSERT_EQ(DM::readObjectReply(m.get(), kIdDirectoryObject, &t), 0);
    ASSERT_NE(t, nullptr);
    delete t;
    // A null object is a successful reply whatever id was asked for, so callers must test the
    // pointer as well as the return code.
    ASSERT_EQ(DM::readObjectReply(m.get(), kIdAttributes, &t), 0);
    EXPECT_EQ(t, nullptr);
}

// Feeds each reader input that is cut short, wrongly tagged or out of range, and expects the same
// code, 14. Outputs that would own memory must end up null, so that a caller has nothing to free
// after a failure.
TEST(DirMessagesTest, MalformedInputIsRefusedWithNothingHandedOut) {
    std::unique_ptr<DirNameEntry> x(DirNameEntry::createFromString("Host:name=\"x\"", nullptr));
    std::string ex = encoded(kIdDirNameEntry, x.get());
    Acl acl("x");
    std::string eacl = encoded(kIdAcl, &acl);
    const std::string t = unhex("01 01"), f = unhex("01 00");
    enum Reader {
        kId,
        kStatus,
        kSearch,
        kPartial,
        kUpdate,
        kUpdate2,
        kObject,
        kSecObj,
        kCert,
        kFileData,
        kAlertClear,
        kStats,
    };
    struct Case {
        const char* what;
        Reader reader;
        std::string bytes;
    };
    // Some inputs fail only after part of them was decoded: with the list missing, the entry and
    // the attributes have been read already and must be taken back. Others are well formed but
    // wrong in value: a count of ffffffff is -1, and a length of 7fffffff claims 2147483647 bytes
    // where one is present.
    const Case cases[] = {
        {"empty id", kId, ""},
        {"id as int32", kId, unhex("02 0000 002a")},
        {"cut id", kId, unhex("03 0000 00")},
        {"status as int64", kStatus, kId42},
        {"search without more", kSearch, ""},
        {"search more as int", kSearch, unhex("02 0000 0001")},
        {"search cut after entry", kSearch, t + ex + kNullObject + kNullObject},
        {"search entry of another id", kSearch,
         t + eacl + kNullObject + kNullObject + f},
        {"search entry cut", kSearch, t + ex.substr(0, ex.size() - 2)},
        {"part without last", kPartial, f},
        {"part cut after entry", kPartial, t + f + ex + kNullObject + kNullObject + f},
        {"update without kind", kUpdate, unhex("02 0000 0001")},
        {"update acl missing", kUpdate, unhex("02 0000 0001 02 0000 0000") + ex + kNullObject},
        {"batch of negative count", kUpdate2, unhex("02 0000 0001 02 0000 0000 02 ffff ffff")},
        {"batch without count", kUpdate2, unhex("02 0000 0001 02 0000 0000")},
        {"object of another id", kObject, ex},
        {"object as string", kObject, str("x")},
        {"security request cut", kSecObj, unhex("02 0000 0001") + str("a")},
        {"cert as string", kCert, str("PEM")},
        {"cert longer than the message", kCert, unhex("0e 7fff ffff 41")},
        {"file data without bytes", kFileData, kId42},
        {"file data size as int32", kFileData, unhex("02 0000 0001 0e 0000 0000")},
        {"alert clear as int", kAlertClear, unhex("02 0000 0001")},
        {"stats without object", kStats, str("a") + str("b")},
        {"stats of another object", kStats, str("a") + str("b") + ex},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Message> m(readable(c.bytes));
        // Starts as the success value, so a reader added to the enumeration without a branch in
        // the switch fails its cases.
        int rc = 0;
        switch (c.reader) {
            case kId: {
                long long id;
                rc = DM::readRequestId(m.get(), id);
                break;
            }
            case kStatus: {
                int s;
                rc = DM::readStatus(m.get(), s);
                break;
            }
            case kSearch: {
                DirectoryEnumeration e;
                rc = DM::readSearchReply(m.get(), &e);
                break;
            }
            case kPartial: {
                DirectoryEnumeration e;
                bool last;
                rc = DM::readSearchPartialReply(m.get(), &e, last);
                break;
            }
            case kUpdate: {
                int id, kind;
                // The pointers start as 1, not null, so that only a reader that clears them on its
                // failure path passes. The other branches with pointer outputs do the same.
                DirNameEntry* e = reinterpret_cast<DirNameEntry*>(1);
                Attributes* a = reinterpret_cast<Attributes*>(1);
                Acl* l = reinterpret_cast<Acl*>(1);
                rc = DM::readListenerUpdate(m.get(), id, kind, &e, &a, &l);
                EXPECT_TRUE(e == nullptr && a == nullptr && l == nullptr) << c.what;
                break;
            }
            case kUpdate2: {
                int id, kind, count;
                // Reads the head only. The changes of a batch are read one by one with readChange,
                // so a bad count has to be caught here, before a caller loops on it.
                rc = DM::readListenerUpdate2(m.get(), id, kind, count);
                break;
            }
            case kObject: {
                Translatable* o = reinterpret_cast<Translatable*>(1);
                rc = DM::readObjectReply(m.get(), kIdDirectoryObject, &o);
                EXPECT_EQ(o, nullptr) << c.what;
                break;
            }
            case kSecObj: {
                int kind;
                char* a = reinterpret_cast<char*>(1);
                char* b = reinterpret_cast<char*>(1);
                // In the cut case the first text is read before the second turns out to be
                // missing, so the reader has to give up a string it already holds.
                rc = DM::readSecurityObjectRequest(m.get(), kind, &a, &b);
                EXPECT_TRUE(a == nullptr && b == nullptr) << c.what;
                break;
            }
            case kCert: {
                size_t n;
                char* pem = reinterpret_cast<char*>(1);
                rc = DM::readVerifyCert(m.get(), n, &pem);
                EXPECT_EQ(pem, nullptr) << c.what;
                break;
            }
            case kFileData: {
                long long size;
                size_t n;
                char* data = reinterpret_cast<char*>(1);
                rc = DM::readFileData(m.get(), size, n, &data);
                EXPECT_EQ(data, nullptr) << c.what;
                break;
            }
            case kAlertClear: {
                char* id = reinterpret_cast<char*>(1);
                rc = DM::readAlertClear(m.get(), &id);
                EXPECT_EQ(id, nullptr) << c.what;
                break;
            }
            case kStats: {
                char* a = reinterpret_cast<char*>(1);
                char* b = reinterpret_cast<char*>(1);
                Translatable* t = reinterpret_cast<Translatable*>(1);
                rc = DM::readStatsUpload(m.get(), &a, &b, &t);
                EXPECT_TRUE(a == nullptr && b == nullptr && t == nullptr) << c.what;
                break;
            }
        }
        // One code covers a cut message, a wrong tag and a bad value alike, the same that
        // readChange gives at the end of a batch, so a caller cannot tell these apart by it.
        EXPECT_EQ(rc, 14) << c.what;
    }
}

}  // namespace
