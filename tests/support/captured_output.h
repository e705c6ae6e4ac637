// What a call of skarpel's code says on standard output and standard error,
// captured around the call, with what it returned.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

struct Output {
    int result;
    std::string out, err;
};

inline Output capture(const std::function<int()>& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = call();
    std::fflush(stdout);
    std::fflush(stderr);
    return {result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

}  // namespace testsupport
