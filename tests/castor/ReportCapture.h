// Runs an operation that must fail its check and returns what it reported.
#pragma once

#include "castor/error.h"

#include <gtest/gtest.h>

#include <string>

namespace castortest {

// Expects f to report and abandon with castor::error from `function` with
// `message`, in the report's exact layout; returns the report.
template <class F> std::string expectReport(F f, const std::string& function, const std::string& message)
{
    testing::internal::CaptureStdout();
    bool raised = false;
    try {
        f();
    } catch (const castor::error& e) {
        raised = true;
        EXPECT_EQ(e.function(), function);
        EXPECT_EQ(e.message(), message);
        EXPECT_NE(e.header().find("castor/"), std::string::npos) << e.header();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), castor::errorreport(e.header(), e.line(), function, message));
        return castor::errorreport(e.header(), e.line(), function, message);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(raised) << "no report from " << function << ": " << message;
    return out;
}

} // namespace castortest
