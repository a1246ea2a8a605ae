#include <gtest/gtest.h>

#include "gopyh/handle.h"
#include "pyzel/exports.h"

using namespace vezor;

TEST(Registry, LookupErrorTexts) {
    std::string error;
    EXPECT_FALSE(gopyh::VarFromHandleTry(0, "x", &error));
    EXPECT_EQ(error, "gopy: nil handle");
    EXPECT_FALSE(gopyh::VarFromHandleTry(1LL << 40, "x", &error));
    EXPECT_EQ(error, "gopy: variable handle not registered: 1099511627776");
}
