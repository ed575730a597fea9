#pragma once

// A test program that runs a virtual machine fails at its end when
// -Xcheck:jni warned at all while it ran: also outside any test's own check
// (the machine's start, a thread still at work after a test ended).

#include <gtest/gtest.h>

#include "tests/java/jnicheck.h"

namespace jnicheck {

class NoWarningsAtEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_EQ(warnings().load(), 0)
            << "-Xcheck:jni warned in this program (its text and the native stack are on "
               "standard error)";
    }
};

inline ::testing::Environment* const kNoWarningsAtEnd =
    ::testing::AddGlobalTestEnvironment(new NoWarningsAtEnd);

}  // namespace jnicheck
