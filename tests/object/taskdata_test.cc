/*
 * Checks the wire form, defaults and text form of task records, and the wire form of uptime
 * records. A hand-built field list serves as the reference encoding; tests remove or replace
 * single fields in it, decode the result and inspect the object. Decoding depends on the
 * translators that the fixture registers for both record ids. Task fields 1 to 16 must be present,
 * while 17 to 19 fall back to defaults, and an uptime record needs its four fields.
 */
#include "object/taskdata.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/registry.h"
#include "object/textcopy.h"
#include "tests/object/record_util.h"

using namespace testutil;

namespace {

class TaskDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MessageBase::registerObjectXlator(kIdTaskData, TaskDataXlator);
        MessageBase::registerObjectXlator(kIdUptimeData, UptimeDataXlator);
    }
};

// A record's encoding with every field present and set.
Fields taskFields() {
    // The values are picked to tell cases apart. Field 16 is present but null, which is not the
    // same as missing, and field 18 is 0 so that a stored zero can be told from the default of 30.
    return {2000,
            {{1, str("id")},
             {2, str("name")},
             {3, str("/bin/true")},
             {4, str("root")},
             {5, str("host-only")},
             {6, str("/tmp/log")},
             {7, boolValue(true)},
             {8, boolValue(false)},
             {9, int32Value(42)},
             {10, int64Value(1700000000)},
             {11, int64Value(1700000100)},
             {12, int32Value(1)},
             {13, int32Value(2)},
             {14, int32Value(9)},
             {15, str("A=1")},
             {16, nullString()},
             {17, boolValue(true)},
             {18, int32Value(0)},
             {19, str("wf")}}};
}

// The cast is unchecked, so it is only for objects decoded under id 2000.
TaskData* asTask(const std::unique_ptr<Translatable>& t) {
    return static_cast<TaskData*>(t.get());
}

TEST_F(TaskDataTest, EncodesFieldsInNumberOrderAndRoundTrips) {
    std::string wire = taskFields().encoded();
    std::unique_ptr<Translatable> back(decode(2000, wire));
    ASSERT_NE(back, nullptr);
    TaskData* t = asTask(back);
    EXPECT_STREQ(t->taskId, "id");
    EXPECT_STREQ(t->command, "/bin/true");
    EXPECT_STREQ(t->env, "A=1");
    EXPECT_STREQ(t->getHostText(), "host-only");
    EXPECT_TRUE(t->waitForProcess);
    EXPECT_EQ(t->pid, 42);
    EXPECT_EQ(t->timeExited, 1700000100);
    EXPECT_EQ(t->exitSignal, 9);
    EXPECT_EQ(t->cannotStartWhy, nullptr);
    EXPECT_TRUE(t->canceled);
    EXPECT_EQ(t->daysToKeep, 0);  // the default is for a missing field only
    EXPECT_STREQ(t->workflowName, "wf");
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(toHex(encode(2000, t)), toHex(wire));

    // The copy constructor and clone must both carry every encoded field, which encoding them
    // again checks in one comparison. The clone belongs to the caller.
    std::unique_ptr<TaskData> copy(new TaskData(*t));
    EXPECT_EQ(encode(2000, copy.get()), wire);
    Translatable* cloned = nullptr;
    ASSERT_EQ(t->clone(nullptr, &cloned), 0);
    std::unique_ptr<Translatable> owned(cloned);
    EXPECT_EQ(encode(2000, cloned), wire);
}

TEST_F(TaskDataTest, FieldsOneToSixteenAreRequired) {
    Fields f = taskFields();
    for (int missing = 1; missing <= 16; missing++)
        EXPECT_EQ(decode(2000, f.without(missing)), nullptr) << "without field " << missing;
    // A required field of the wrong type refuses the record just as a missing one does; here the
    // pid arrives as a string.
    EXPECT_EQ(decode(2000, f.with(9, str("42"))), nullptr);
}

TEST_F(TaskDataTest, OptionalFieldsTakeTheirDefaultsWithoutDisturbingTheNext) {
    Fields f = taskFields();
    // Each optional field is tried absent and then with the wrong type, and both must give its
    // default. The other two columns show that the neighbours survive: without field 18,
    // daysToKeep is 30 while canceled stays true and the name stays "wf".
    const struct {
        std::string wire;
        bool canceled;
        int daysToKeep;
        const char* workflowName;
    } cases[] = {
        {f.without(17), false, 0, "wf"},   {f.with(17, int32Value(1)), false, 0, "wf"},
        {f.without(18), true, 30, "wf"},   {f.with(18, str("7")), true, 30, "wf"},
        {f.without(19), true, 0, nullptr}, {f.with(19, int32Value(1)), true, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Translatable> back(decode(2000, c.wire));
        ASSERT_NE(back, nullptr) << toHex(c.wire);
        EXPECT_EQ(asTask(back)->canceled, c.canceled) << toHex(c.wire);
        EXPECT_EQ(asTask(back)->daysToKeep, c.daysToKeep) << toHex(c.wire);
        EXPECT_STREQ(asTask(back)->workflowName, c.workflowName) << toHex(c.wire);
    }
    // A record that ends right after field 16 is still valid, and all three defaults apply
    // together.
    Fields only16{2000, {}};
    for (auto& fv : f.fields)
        if (fv.first <= 16) only16.fields.push_back(fv);
    std::unique_ptr<Translatable> back(decode(2000, only16.encoded()));
    ASSERT_NE(back, nullptr);
    EXPECT_FALSE(asTask(back)->canceled);
    EXPECT_EQ(asTask(back)->daysToKeep, 30);
    EXPECT_EQ(asTask(back)->workflowName, nullptr);
}

TEST_F(TaskDataTest, FreshRecordTextShowsDefaultsAndHidesTheHostText) {
    TaskData t;
    // The host text is set but has no key in the expected string, so any trace of it in the output
    // fails the comparison.
    t.setHostText("secret-of-the-host");
    // Keys do not follow the wire order: env comes fourth here but is field 15 in the encoding.
    std::string expected = R"({ "taskId" : null, "taskName" : null, "command" : null, )"
                           R"("env" : null, "user" : null, "logfile" : null, )"
                           R"("waitForProcess" : false, "disableLogFile" : false, "pid" : 0, )"
                           R"("timeStarted" : )" +
                           timeText(0) + R"(, "timeExited" : )" + timeText(0) +
                           R"(, "exitCondition" : 0, "exitStatus" : 0, "exitSignal" : 0, )"
                           R"("cannotStartWhy" : null, "canceled" : false, "daysToKeep" : 30, )"
                           R"("workflowName" : null })";
    EXPECT_EQ(text(t), expected);
}

TEST_F(TaskDataTest, UptimeValuesRoundTrip) {
    UptimeData u;
    u.int1 = 7;
    // These fractions are exact in binary floating point, so the values can be compared with plain
    // equality after the round trip.
    u.float2 = 0.5f;
    u.float3 = 1.5f;
    u.float4 = 2.5f;
    Fields f{
        2003,
        {{1, int32Value(7)}, {2, floatValue(0.5f)}, {3, floatValue(1.5f)}, {4, floatValue(2.5f)}}};
    EXPECT_EQ(toHex(encode(2003, &u)), toHex(f.encoded()));
    std::unique_ptr<Translatable> back(decode(2003, f.encoded()));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<UptimeData*>(back.get());
    EXPECT_EQ(d->int1, 7);
    EXPECT_EQ(d->float2, 0.5f);
    EXPECT_EQ(d->float3, 1.5f);
    EXPECT_EQ(d->float4, 2.5f);
    // The object itself reports -1, although its record travels under id 2003.
    EXPECT_EQ(d->getObjectID(), -1);
    for (int missing = 1; missing <= 4; missing++)
        EXPECT_EQ(decode(2003, f.without(missing)), nullptr) << "without field " << missing;
}

}  // namespace
