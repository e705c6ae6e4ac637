// What a request from outside to end the program does at each point of the
// program's run, delivered as the system delivers it.  Each case runs in a
// process of its own (a death test), since a request may end it and the
// object takes over the process's signals; the child's exit code tells what
// it found.
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

constexpr int kCallerWayOut = 7;
constexpr int kFound = 0;
constexpr int kNotFound = 1;

// Whether the condition holds within five seconds.
bool eventually(const std::function<bool()>& condition) {
    const auto give_up_at = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up_at) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void end_by_caller() { ::_exit(kCallerWayOut); }

class EndRequestsBySignal : public ::testing::TestWithParam<int> {};

TEST_P(EndRequestsBySignal, AtOnceTheCallersWayOutEndsTheProgram) {
    EXPECT_EXIT(
        {
            platform::EndRequests requests(end_by_caller);
            ::kill(::getpid(), GetParam());
            std::this_thread::sleep_for(5s);
            ::_exit(kNotFound);
        },
        testing::ExitedWithCode(kCallerWayOut), "");
}

TEST_P(EndRequestsBySignal, DeferredTheRequestIsOnlyNotedAndRefusingIsTooLate) {
    EXPECT_EXIT(
        {
            platform::EndRequests requests(end_by_caller);
            requests.defer();
            ::kill(::getpid(), GetParam());
            const bool noted = eventually([&] { return requests.requested(); });
            const bool refused = requests.refuse_from_here(end_by_caller);
            ::_exit(noted && !refused ? kFound : kNotFound);
        },
        testing::ExitedWithCode(kFound), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndRequestsBySignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(EndRequests, RefusedTheProgramGoesOnAndIsNotAskedToEnd) {
    EXPECT_EXIT(
        {
            platform::EndRequests requests(end_by_caller);
            requests.defer();
            std::atomic<int> refusals{0};
            const bool refusing = requests.refuse_from_here([&] { ++refusals; });
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGINT);
            const bool both = eventually([&] { return refusals == 2; });
            ::_exit(refusing && both && !requests.requested() ? kFound : kNotFound);
        },
        testing::ExitedWithCode(kFound), "");
}

// Disarmed, or once the object is gone, the request ends the program as the
// system would have.
TEST(EndRequests, DisarmedOrGoneTheSystemEndsTheProgram) {
    EXPECT_EXIT(
        {
            platform::EndRequests requests(end_by_caller);
            requests.defer();
            requests.disarm();
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(5s);
            ::_exit(kNotFound);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            { platform::EndRequests requests(end_by_caller); }
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(5s);
            ::_exit(kNotFound);
        },
        testing::KilledBySignal(SIGINT), "");
}

// Disarming is the end of refusing too: a refused program that disarms
// before its last step ends at a later request.
TEST(EndRequests, DisarmedAfterRefusingTheSystemEndsTheProgram) {
    EXPECT_EXIT(
        {
            platform::EndRequests requests(end_by_caller);
            requests.defer();
            requests.refuse_from_here([] { ::_exit(kNotFound); });
            requests.disarm();
            ::kill(::getpid(), SIGHUP);
            std::this_thread::sleep_for(5s);
            ::_exit(kNotFound);
        },
        testing::KilledBySignal(SIGHUP), "");
}

// A request ignored when the program started (nohup) stays ignored.
TEST(EndRequests, ARequestIgnoredAtTheStartStaysIgnored) {
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            platform::EndRequests requests(end_by_caller);
            ::kill(::getpid(), SIGHUP);
            std::this_thread::sleep_for(200ms);
            requests.disarm();
            ::kill(::getpid(), SIGHUP);
            std::this_thread::sleep_for(200ms);
            ::_exit(kFound);
        },
        testing::ExitedWithCode(kFound), "");
}

}  // namespace
