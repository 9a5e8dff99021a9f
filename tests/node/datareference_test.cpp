/*
 * Tests DataReference<T>, which binds a target variable, a callback, or both to one CAN id.
 * Construction zeroes the target and calls back once with the zero value. readFromCan decodes a
 * frame, stores it, and marks a change when a type-specific test finds it differs from the
 * previous frame. The change reaches the target and then the callback through update,
 * takePendingValue, or takeDelivery with deliverTaken. write and writeCan encode values into
 * frames, drawing consecutive message codes and the node id from a TarvexMetadata key. Requests
 * fall due more than 20 s after a request or an accepted frame. Self-published references instead
 * compare their target with the last received value.
 */
#include "node/datareference.h"

#include "codec/tarvexmetadata.h"
#include "log/clock.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"
#include "tests/support/movableclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace Zelk;
using Zelk::Test::RecordingWriter;
using Zelk::Test::ScopedLogger;
using Zelk::Test::MovableClock;

// Log lines print this id as "(301, 11bit)", which the expected messages rely on.
can_Id_t const kId(301, BIT11);
// Written frames carry the key's node id (kOwnNode); received frames are built with kSender, so
// the two can be told apart.
unsigned char const kOwnNode = 7;
unsigned char const kSender = 9;

float const kInf = std::numeric_limits<float>::infinity();
float const kNaN = std::numeric_limits<float>::quiet_NaN();

// A subscription as the receiver makes it: target and callback, plus the registry key.
template <typename T>
struct Subscriber
{
    T target{};
    std::vector<T> calls;
    // Declared after target and calls, so the constructor's zeroing and its first callback already
    // land in them; calls[0] is therefore always the zero value.
    DataReference<T> ref{false, [this](T const& v) { calls.push_back(v); }, &target};
    // A fresh key accepts message code 1 without logging a gap, which is why code starts at 0 and
    // is incremented before each frame.
    TarvexMetadata key{kId, kOwnNode};
    unsigned char code = 0; // message code of the last frame fed in

    // Consecutive codes 1, 2, 3… keep the key from reporting lost packets between test frames.
    void receive(T const& value) { ref.readFromCan(key, writeToCan(kId, value, ++code, kSender)); }

    // The value the reference holds now; leaves target, calls and pending state as they were.
    T held()
    {
        // Remembered because markChanged below forces a pending value; without restoring only in
        // that case, a reference with no change would be left looking changed.
        bool const wasPending = ref.hasChanged();
        ref.markChanged();
        auto pending = ref.takePendingValue();
        T const keep = target;
        // deliver writes the target and calls back, so the target is saved first and put back
        // afterwards, and the extra callback entry is popped.
        pending->deliver();
        T const value = target;
        target = keep;
        calls.pop_back();
        if (wasPending)
            pending->restore();
        return value;
    }
};

class DataReferenceTest : public ::testing::Test
{
protected:
    MovableClock m_clock;
    RecordingWriter m_log;
    ScopedLogger m_installed{&m_log};
};

// ---- construction ----------------------------------------------------------------

template <typename T> T sample();
// Each sample is non-zero, so the construction tests can see the constructor overwrite it with
// T().
template <> int sample<int>() { return 7; }
template <> float sample<float>() { return 2.5f; }
template <> double sample<double>() { return 2.5; }
template <> bool sample<bool>() { return true; }
template <> char4 sample<char4>() { return char4{{'w', 'x', 'y', 'z'}}; }
template <> std::string sample<std::string>() { return "hello"; }
template <> std::vector<float> sample<std::vector<float>>() { return {1.0f, 2.0f}; }

template <typename T>
class DataReferenceConstruction : public DataReferenceTest
{
};

using ValueTypes = ::testing::Types<int, float, double, bool, char4, std::string, std::vector<float>>;
// The empty name-generator argument keeps gtest's default names; leaving it out passes
// nothing to the macro's "...", which is not standard C++17.
TYPED_TEST_SUITE(DataReferenceConstruction, ValueTypes, );

// Construction delivers T() directly: target and callback get it, no pending value remains, and a
// request is due because none has been made.
TYPED_TEST(DataReferenceConstruction, ZeroesTargetAndCallsCallbackOnceWithZero)
{
    using T = TypeParam;
    T target = sample<T>();
    std::vector<T> calls;
    DataReference<T> ref(false, [&](T const& v) { calls.push_back(v); }, &target);

    EXPECT_EQ(target, T());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], T());
    EXPECT_TRUE(ref.needRequest());
    EXPECT_FALSE(ref.hasChanged());
    EXPECT_FALSE(ref.isSelfPublished());
    EXPECT_EQ(ref.takePendingValue(), nullptr);
}

TYPED_TEST(DataReferenceConstruction, TargetOnlyAndCallbackOnlyForms)
{
    using T = TypeParam;
    T target = sample<T>();
    DataReference<T> withTarget(true, &target);
    EXPECT_EQ(target, T());
    // The first constructor argument alone decides isSelfPublished.
    EXPECT_TRUE(withTarget.isSelfPublished());

    int calls = 0;
    DataReference<T> withCallback(false, typename DataReference<T>::Callback([&](T const&) { ++calls; }));
    EXPECT_EQ(calls, 1);
    TarvexMetadata key(kId, kOwnNode);
    // With no target there is nothing to encode, so write returns no frames and leaves the key's
    // counter untouched; the first increase still yields 1.
    EXPECT_TRUE(withCallback.write(key).empty()) << "no target, nothing to send";
    EXPECT_EQ(key.increaseMessageCode(), 1) << "no code used";
}

TEST_F(DataReferenceTest, CallbackThrowingAtConstructionLeavesTheConstructorAfterZeroing)
{
    int target = 7;
    auto throwing = [](int const&) { throw std::runtime_error("no"); };
    // The target is zeroed before the callback runs, so a throwing callback still leaves 0 behind.
    EXPECT_THROW(DataReference<int>(false, throwing, &target), std::runtime_error);
    EXPECT_EQ(target, 0);
}

// ---- request timing --------------------------------------------------------------

TEST_F(DataReferenceTest, NeedsARequestUntilRequestedWhateverTheClock)
{
    // The pointer cast selects the target-pointer constructor with no target.
    DataReference<int> ref(false, static_cast<int*>(nullptr));
    EXPECT_TRUE(ref.needRequest());
    // A reference never requested stays due even when the clock jumps backwards.
    Clock::shift(-1000);
    EXPECT_TRUE(ref.needRequest());
    ref.requested();
    EXPECT_FALSE(ref.needRequest());
}

TEST_F(DataReferenceTest, RequestIsDueOnlyAfterMoreThanTwentySeconds)
{
    struct Case { std::time_t elapsed; bool due; };
    // Due only beyond 20 s: exactly 20 s is not due, and a clock set back by 5 s after the request
    // is not due either.
    Case const cases[] = {{0, false}, {1, false}, {20, false}, {21, true}, {22, true}, {3600, true}, {-5, false}};
    for (Case const& c : cases) {
        DataReference<float> ref(false, static_cast<float*>(nullptr));
        ref.requested();
        Clock::shift(c.elapsed);
        EXPECT_EQ(ref.needRequest(), c.due) << "elapsed " << c.elapsed;
    }
}

TEST_F(DataReferenceTest, RequestTimingAtAGivenReadingIgnoresTheClock)
{
    struct Case { std::time_t elapsed; bool due; };
    Case const cases[] = {{0, false}, {20, false}, {21, true}, {-5, false}};
    // needRequestAt compares the given readings only; the large value just keeps the cases away
    // from zero.
    std::time_t const requestedAt = 1000000;
    for (Case const& c : cases) {
        DataReference<float> ref(false, static_cast<float*>(nullptr));
        // Reading 0 is still due, because a never-requested reference is due at any reading.
        EXPECT_TRUE(ref.needRequestAt(0)) << "never requested";
        ref.requestedAt(requestedAt);
        Clock::shift(-3600); // the clock has no say
        EXPECT_EQ(ref.needRequestAt(requestedAt + c.elapsed), c.due) << "elapsed " << c.elapsed;
    }
}

TEST_F(DataReferenceTest, AcceptedFramePostponesTheNextRequest)
{
    Subscriber<int> s;
    s.ref.requested();
    Clock::shift(15);
    // An accepted frame restarts the 20 s window: 35 s after the request, but only 20 s after the
    // frame, nothing is due.
    s.receive(5); // 15 s after the request
    Clock::shift(20);
    EXPECT_FALSE(s.ref.needRequest()) << "20 s after the frame";
    Clock::shift(1);
    EXPECT_TRUE(s.ref.needRequest()) << "21 s after the frame";
}

TEST_F(DataReferenceTest, FrameWithoutChangeAndWithCodeGapStillCountsAsActivity)
{
    Subscriber<int> s;
    s.ref.requested();
    Clock::shift(15);
    // Value 0 equals the stored zero value and code 200 leaves a gap, yet the frame is still taken
    // as activity.
    s.ref.readFromCan(s.key, writeToCan(kId, 0, 200, kSender)); // same value, wrong code
    Clock::shift(20);
    EXPECT_FALSE(s.ref.needRequest());
}

TEST_F(DataReferenceTest, ClockSetBackDelaysTheRequestByThatAmount)
{
    DataReference<int> ref(false, static_cast<int*>(nullptr));
    ref.requested();
    Clock::shift(-10);
    // Net shift is 20 s, exactly the limit, so not yet due; the next second makes it due.
    Clock::shift(30); // 30 s passed since the clock was set back: 20 s on the wall
    EXPECT_FALSE(ref.needRequest());
    Clock::shift(1);
    EXPECT_TRUE(ref.needRequest());
}

// ---- change tests ----------------------------------------------------------------

template <typename T>
struct ChangeCase
{
    T first;
    T second;
    bool changed; // the second frame marks a change
};

// Feeds `first`, delivers it, feeds `second` and reports whether a change waits.
template <typename T>
void expectChanges(std::vector<ChangeCase<T>> const& cases)
{
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Subscriber<T> s;
        s.receive(cases[i].first);
        // Delivering the first value clears its pending change, so hasChanged below reflects only
        // the second frame.
        s.ref.update();
        s.receive(cases[i].second);
        EXPECT_EQ(s.ref.hasChanged(), cases[i].changed) << "case " << i;
    }
}

TEST_F(DataReferenceTest, IntChangeTest)
{
    // Received ints mark any difference, 5 to 6 included, and INT_MAX to INT_MIN is a change.
    expectChanges<int>({{5, 5, false}, {5, 6, true}, {5, 0, true}, {INT_MAX, INT_MIN, true}, {-1, -1, false}});
}

TEST_F(DataReferenceTest, FloatChangeTestUsesAbsoluteEpsilon)
{
    float const eps = std::numeric_limits<float>::epsilon();
    // A float changes only when the difference exceeds epsilon (2^-23). NaN to NaN and equal
    // infinities are not changes; NaN to a number, or a number to NaN, is.
    expectChanges<float>({
        {1.0f, 1.0f, false},
        {0.0f, 0.0000001f, false},                        // below 2^-23
        {1.0f, std::nextafter(1.0f, 2.0f), false},        // exactly 2^-23
        {2.0f, std::nextafter(2.0f, 3.0f), true},         // 2^-22
        {0.0f, 2 * eps, true},
        {1000.0f, 1000.5f, true},
        {1.0f, kNaN, true},
        {kNaN, kNaN, false},
        {kNaN, 1.0f, true},                               // the number after a NaN
        {kInf, kInf, false},
        {-kInf, -kInf, false},
        {kInf, -kInf, true},
        {1.0f, kInf, true},
        {kInf, 1.0f, true},
        {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), true},
    });
}

TEST_F(DataReferenceTest, DoubleChangeTestUsesAbsoluteEpsilon)
{
    // Doubles travel as floats: only values a float carries can arrive.
    expectChanges<double>({
        {0.0, 1e-20, false},   // below 2^-52
        {0.0, 1e-15, true},
        {1.0, 1.0, false},
        {1.0, std::nextafter(1.0f, 2.0f), true},
        {1.0, std::nan(""), true},
        {std::nan(""), std::nan(""), false},
        {std::nan(""), 1.0, true},
        {HUGE_VAL, HUGE_VAL, false},
        {HUGE_VAL, -HUGE_VAL, true},
    });
}

TEST_F(DataReferenceTest, BoolChar4AndStringChangeTests)
{
    expectChanges<bool>({{false, false, false}, {false, true, true}, {true, false, true}, {true, true, false}});
    expectChanges<char4>({
        {char4{{'a', 'b', 'c', 'd'}}, char4{{'a', 'b', 'c', 'd'}}, false},
        {char4{{'a', 'b', 'c', 'd'}}, char4{{'a', 'b', 'c', 'e'}}, true},
        {char4{{'a', 'b', 'c', 'd'}}, char4{{'b', 'b', 'c', 'd'}}, true},
    });
    expectChanges<std::string>({
        {"", "abc", true},
        {"abc", "abc", false},
        {"abc", "abcd", true},
        {"abc", "abd", true},
        {"abcde", "", true},
    });
}

TEST_F(DataReferenceTest, FirstFrameComparesWithTheZeroValue)
{
    Subscriber<int> s;
    // The first frame is compared with the zero value stored at construction, so 0 marks nothing
    // and 3 marks a change.
    s.receive(0);
    EXPECT_FALSE(s.ref.hasChanged());
    s.receive(3);
    EXPECT_TRUE(s.ref.hasChanged());
}

TEST_F(DataReferenceTest, UnchangedFrameKeepsAPendingChangePending)
{
    Subscriber<int> s;
    // The second, equal frame does not clear the change the first one marked, so update still
    // delivers 5.
    s.receive(5);
    s.receive(5);
    EXPECT_TRUE(s.ref.hasChanged());
    s.ref.update();
    EXPECT_EQ(s.target, 5);
}

// ---- what a sequence of frames delivers -----------------------------------------

struct VectorSubscriber : Subscriber<std::vector<float>>
{
    void element(unsigned char index, float value)
    {
        // The index travels in the frame, alongside the next message code, so each element frame
        // is also gap-free.
        ref.readFromCan(key, writeToCan(kId, value, index, ++code, kSender));
    }
};

// Equal, with any NaN equal to any NaN.
template <typename F>
std::enable_if_t<std::is_floating_point_v<F>, bool> same(F a, F b)
{
    // NaN never equals itself, so delivered lists holding NaNs need this comparison.
    return a == b || (std::isnan(a) && std::isnan(b));
}
template <typename T>
bool same(std::vector<T> const& a, std::vector<T> const& b)
{
    // The four-iterator std::equal also requires equal lengths.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](T const& x, T const& y) { return same(x, y); });
}

// Frames received one by one with a pass of run() after each, and what the passes
// deliver after the subscription's zero value.
template <typename T>
struct DeliveryCase
{
    std::vector<T> received;
    std::vector<T> delivered;
};

template <typename T>
void expectDeliveries(std::vector<DeliveryCase<T>> const& cases)
{
    using ::testing::PrintToString;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Subscriber<T> s;
        for (T const& value : cases[i].received) {
            s.receive(value);
            s.ref.update();
        }
        // Skips calls[0], the zero value delivered by the constructor.
        std::vector<T> const delivered(s.calls.begin() + 1, s.calls.end());
        EXPECT_TRUE(same(delivered, cases[i].delivered))
            << "case " << i << ": received " << PrintToString(cases[i].received) << ", delivered "
            << PrintToString(delivered) << ", expected " << PrintToString(cases[i].delivered);
        // The target and the last callback value must agree after every pass of update.
        EXPECT_TRUE(same(s.target, s.calls.back())) << "case " << i << ": the target holds the last delivery";
    }
}

float const kNextAboveOne = std::nextafter(1.0f, 2.0f); // 1 + 2^-23: no change from 1
float const kNextAboveTwo = std::nextafter(2.0f, 3.0f); // 2 + 2^-22: a change from 2

TEST_F(DataReferenceTest, FloatSequencesDeliverNaNsAndTheValuesAroundThem)
{
    float const otherNaN = -std::nanf("1"); // another sign and payload
    // Repeats of a value deliver nothing, NaN after any NaN is no change, and any number after a
    // NaN is delivered even when it is within epsilon of the earlier number or of zero. In the
    // last case the step from 1 to kNextAboveOne is stored silently, and after the NaN it is
    // delivered.
    expectDeliveries<float>({
        {{1.0f, kNaN, 2.0f, 3.0f}, {1.0f, kNaN, 2.0f, 3.0f}},
        {{1.0f, kNaN, 2.0f, 2.0f, 2.0f}, {1.0f, kNaN, 2.0f}},  // a publisher that keeps sending 2
        {{kNaN}, {kNaN}},                                     // from the zero value
        {{kNaN, kNaN, otherNaN, kNaN}, {kNaN}},               // NaN after NaN, of any sign or payload
        {{1.0f, kNaN, 1.0f}, {1.0f, kNaN, 1.0f}},
        {{kNaN, 0.0f}, {kNaN, 0.0f}},                         // back to the zero value
        {{kNaN, 0.0000001f}, {kNaN, 0.0000001f}},             // closer to zero than epsilon
        {{kNaN, kInf, kNaN, -kInf}, {kNaN, kInf, kNaN, -kInf}},
        {{kInf, kInf, -kInf, -kInf}, {kInf, -kInf}},
        {{1.0f, kInf, 1.0f, -kInf}, {1.0f, kInf, 1.0f, -kInf}},
        {{0.0000001f}, {}},                                   // below epsilon
        {{1.0f, kNextAboveOne, 1.0f}, {1.0f}},                // a difference equal to epsilon
        {{2.0f, kNextAboveTwo}, {2.0f, kNextAboveTwo}},
        {{1.0f, kNextAboveOne, kNaN, kNextAboveOne}, {1.0f, kNaN, kNextAboveOne}},
    });
}

TEST_F(DataReferenceTest, DoubleSequencesDeliverNaNsAndTheValuesAroundThem)
{
    // Doubles travel as floats: only values a float carries can arrive.
    double const notANumber = std::nan("");
    // 2^-52 is exactly representable as a float, so it survives transport. From the zero value a
    // difference of exactly epsilon delivers nothing, while 2 * epsilon does.
    double const epsilon = std::ldexp(1.0, -52);
    expectDeliveries<double>({
        {{1.0, notANumber, 2.0, 3.0}, {1.0, notANumber, 2.0, 3.0}},
        {{1.0, notANumber, 2.0, 2.0}, {1.0, notANumber, 2.0}},
        {{notANumber, notANumber, -notANumber}, {notANumber}},
        {{notANumber, 0.0}, {notANumber, 0.0}},
        {{notANumber, epsilon}, {notANumber, epsilon}},
        {{HUGE_VAL, HUGE_VAL, -HUGE_VAL}, {HUGE_VAL, -HUGE_VAL}},
        {{1.0, HUGE_VAL, notANumber, 1.0}, {1.0, HUGE_VAL, notANumber, 1.0}},
        {{epsilon}, {}},                                      // a difference equal to epsilon
        {{2 * epsilon}, {2 * epsilon}},
    });
}

TEST_F(DataReferenceTest, VectorElementSequencesDeliverNaNsAndTheValuesAroundThem)
{
    using V = std::vector<float>;
    using Frames = std::vector<std::pair<unsigned char, float>>; // index, value
    struct Case { Frames received; std::vector<V> delivered; };
    // Each element follows the float rules on its own. A repeated NaN at index 0 delivers once; a
    // frame for index 2 grows an empty vector to three elements with zeros before the NaN.
    Case const cases[] = {
        {{{0, 1.0f}, {0, kNaN}, {0, 2.0f}, {0, 3.0f}}, {{1.0f}, {kNaN}, {2.0f}, {3.0f}}},
        {{{0, 1.0f}, {1, 5.0f}, {0, kNaN}, {0, kNaN}, {0, 2.0f}, {0, 2.0f}},
         {{1.0f}, {1.0f, 5.0f}, {kNaN, 5.0f}, {2.0f, 5.0f}}},
        {{{2, kNaN}}, {{0.0f, 0.0f, kNaN}}},                   // grown with a NaN
        {{{0, kNaN}, {1, kNaN}, {0, 1.0f}}, {{kNaN}, {kNaN, kNaN}, {1.0f, kNaN}}},
        {{{0, kInf}, {0, kInf}, {0, -kInf}, {0, kNaN}}, {{kInf}, {-kInf}, {kNaN}}},
        {{{0, 1.0f}, {0, kNextAboveOne}, {0, kNaN}, {0, 1.0f}}, {{1.0f}, {kNaN}, {1.0f}}},
    };
    using ::testing::PrintToString;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        VectorSubscriber s;
        for (auto const& [index, value] : cases[i].received) {
            s.element(index, value);
            // Each element frame is delivered before the next arrives, so every delivered vector
            // shows one step.
            s.ref.update();
        }
        std::vector<V> const delivered(s.calls.begin() + 1, s.calls.end());
        EXPECT_TRUE(same(delivered, cases[i].delivered))
            << "case " << i << ": delivered " << PrintToString(delivered) << ", expected "
            << PrintToString(cases[i].delivered);
    }
}

// ---- delivery --------------------------------------------------------------------

TEST_F(DataReferenceTest, UpdateDeliversAChangeOnce)
{
    Subscriber<int> s;
    s.receive(5);
    s.ref.update();
    EXPECT_EQ(s.target, 5);
    // Expected calls are the construction's 0 and then 5; the equal frame that follows adds
    // nothing.
    EXPECT_EQ(s.calls, (std::vector<int>{0, 5}));

    s.receive(5);
    s.ref.update();
    EXPECT_EQ(s.calls, (std::vector<int>{0, 5})) << "no change, no delivery";
}

TEST_F(DataReferenceTest, ChangeIsJudgedAgainstThePreviousFrameNotTheDelivery)
{
    Subscriber<int> s;
    s.receive(5);
    // 0 differs from the previous frame 5, so a change is pending and 0 is delivered again, even
    // though the last delivery was already 0.
    s.receive(0); // equals the value delivered at construction
    s.ref.update();
    EXPECT_EQ(s.calls, (std::vector<int>{0, 0}));
    EXPECT_EQ(s.target, 0);
}

TEST_F(DataReferenceTest, NonChangingFramesAreStoredAllTheSame)
{
    Subscriber<float> creep;
    // Each step of 1e-7 is below epsilon relative to the previous frame, so no change is marked.
    // The stored value still creeps to 5e-7, more than epsilon away from the delivered 0, because
    // every frame is kept.
    for (int i = 1; i <= 5; ++i)
        creep.receive(i * 0.0000001f);
    EXPECT_FALSE(creep.ref.hasChanged());
    EXPECT_EQ(creep.held(), 5 * 0.0000001f);

    Subscriber<float> nan;
    nan.receive(1.0f);
    nan.ref.update();
    nan.receive(kNaN);
    EXPECT_TRUE(nan.ref.hasChanged());
    nan.ref.update();
    // A NaN following a NaN marks nothing, but it is still stored in place of the earlier one.
    nan.receive(kNaN);
    EXPECT_FALSE(nan.ref.hasChanged()) << "a NaN after a NaN";
    EXPECT_TRUE(std::isnan(nan.held()));
    nan.receive(2.0f);
    EXPECT_TRUE(nan.ref.hasChanged()) << "the first number after a NaN";
    EXPECT_EQ(nan.held(), 2.0f);
}

TEST_F(DataReferenceTest, DoubleArrivesWithSinglePrecision)
{
    Subscriber<double> s;
    s.receive(0.1);
    s.ref.update();
    // The value is encoded as a float, so the double target receives 0.1f widened, not 0.1.
    EXPECT_EQ(s.target, static_cast<double>(0.1f));
    EXPECT_EQ(s.target, 0.10000000149011612);
}

TEST_F(DataReferenceTest, ThrowingCallbackLeavesTheValuePending)
{
    int target = 0;
    std::vector<int> calls;
    bool fail = true;
    DataReference<int> ref(false, [&](int const& v) {
        calls.push_back(v);
        // Only non-zero values throw while fail is set, so the construction call with 0 succeeds.
        if (v != 0 && fail)
            throw std::runtime_error("callback");
    }, &target);
    TarvexMetadata key(kId, kOwnNode);

    ref.readFromCan(key, writeToCan(kId, 5, 1, kSender));
    // update writes the target and then calls back; the throw leaves the change pending, so the
    // next update retries it.
    EXPECT_THROW(ref.update(), std::runtime_error);
    EXPECT_EQ(target, 5) << "the target is written before the callback";
    EXPECT_TRUE(ref.hasChanged());

    EXPECT_THROW(ref.update(), std::runtime_error);
    // The new frame replaces the pending 5, so once fail is cleared the retry delivers 6. The
    // calls are 0 from construction, 5 and 5 from the two failed attempts, then 6.
    ref.readFromCan(key, writeToCan(kId, 6, 2, kSender));
    fail = false;
    ref.update();
    EXPECT_EQ(calls, (std::vector<int>{0, 5, 5, 6}));
    EXPECT_FALSE(ref.hasChanged());
}

// The two ways an owner takes a changed value and delivers it later: a copy of its own
// (takePendingValue), or the reference's delivery copy (takeDelivery, deliverTaken).
template <typename T>
class Taking
{
public:
    Taking(DataReference<T>& ref, bool deliveryCopy) : m_ref(ref), m_deliveryCopy(deliveryCopy) {}

    bool take()
    {
        // The delivery-copy path keeps the taken value inside the reference; the other path hands
        // an owned PendingValue to m_pending.
        if (m_deliveryCopy)
            return m_ref.takeDelivery();
        m_pending = m_ref.takePendingValue();
        return m_pending != nullptr;
    }
    void deliver() { m_deliveryCopy ? m_ref.deliverTaken() : m_pending->deliver(); }
    // For the delivery copy, putting a failed delivery back is simply marking the reference
    // changed again.
    void restore() { m_deliveryCopy ? m_ref.markChanged() : m_pending->restore(); }

private:
    DataReference<T>& m_ref;
    bool m_deliveryCopy;
    // Filled only by take() on the pending-value path; deliver and restore use it there, so take
    // must come first.
    std::unique_ptr<TypelessDataReference::PendingValue> m_pending;
};

TEST_F(DataReferenceTest, PendingValueIsACopyDeliveredTargetFirst)
{
    for (bool const deliveryCopy : {false, true}) {
        SCOPED_TRACE(deliveryCopy ? "delivery copy" : "pending value");
        std::string target;
        std::vector<std::string> seenInCallback;
        DataReference<std::string> ref(false, [&](std::string const& v) {
            seenInCallback.push_back(target + "|" + v);
        }, &target);
        TarvexMetadata key(kId, kOwnNode);
        Taking<std::string> taking(ref, deliveryCopy);

        ref.readFromCan(key, writeToCan(kId, std::string("abc"), 1, kSender));
        ASSERT_TRUE(taking.take());
        // Taking clears the pending change, so neither form of taking finds anything until a new
        // change arrives.
        EXPECT_FALSE(ref.hasChanged());
        EXPECT_EQ(ref.takePendingValue(), nullptr);
        EXPECT_FALSE(ref.takeDelivery());

        // This frame marks a new change, but the value already taken stays "abc".
        ref.readFromCan(key, writeToCan(kId, std::string("xyz"), 2, kSender)); // arrives before delivery
        taking.deliver();
        EXPECT_EQ(target, "abc");
        // The callback sees the target already holding "abc", so the target is written before the
        // callback runs.
        EXPECT_EQ(seenInCallback.back(), "abc|abc");
        EXPECT_TRUE(ref.hasChanged());
    }
}

TEST_F(DataReferenceTest, RestoredValueIsDeliveredAgainWithItsLatestValue)
{
    for (bool const deliveryCopy : {false, true}) {
        SCOPED_TRACE(deliveryCopy ? "delivery copy" : "pending value");
        Subscriber<int> s;
        Taking<int> taking(s.ref, deliveryCopy);
        s.receive(5);
        ASSERT_TRUE(taking.take());
        // Restoring marks the change again. The equal frame that follows keeps it pending, and the
        // single delivery then sends 5 once.
        taking.restore(); // its delivery failed
        EXPECT_TRUE(s.ref.hasChanged());
        s.ref.readFromCan(s.key, writeToCan(kId, 5, ++s.code, kSender));
        ASSERT_TRUE(taking.take());
        taking.deliver();
        EXPECT_EQ(s.calls, (std::vector<int>{0, 5}));
    }
}

TEST_F(DataReferenceTest, DeliveryCopyFollowsStringsAndVectorsOfEveryLength)
{
    Subscriber<std::string> text;
    Taking<std::string> takingText(text.ref, true);
    // The delivery copy tracks lengths that grow, shrink, and drop to empty; every value is
    // delivered because each differs from the one before.
    for (std::string const value : {"a", "abcde", "", "xy"}) {
        text.receive(value);
        ASSERT_TRUE(takingText.take()) << value;
        takingText.deliver();
    }
    EXPECT_EQ(text.calls, (std::vector<std::string>{"", "a", "abcde", "", "xy"}));
    EXPECT_EQ(text.target, "xy");

    Subscriber<std::vector<float>> vector;
    Taking<std::vector<float>> takingVector(vector.ref, true);
    // Index 1 grows the vector to {0, 1}; the next frame, at index 3, grows it to {0, 1, 0, 2}.
    vector.ref.readFromCan(vector.key, writeToCan(kId, 1.0f, 1, 1, kSender));
    ASSERT_TRUE(takingVector.take());
    takingVector.deliver();
    vector.ref.readFromCan(vector.key, writeToCan(kId, 2.0f, 3, 2, kSender));
    ASSERT_TRUE(takingVector.take());
    takingVector.deliver();
    EXPECT_EQ(vector.calls, (std::vector<std::vector<float>>{{}, {0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 2.0f}}));
    EXPECT_EQ(vector.target, (std::vector<float>{0.0f, 1.0f, 0.0f, 2.0f}));
}

// ---- frames that are not taken, message codes -------------------------------------

TEST_F(DataReferenceTest, FrameOfAnotherTypeChangesNothing)
{
    // Discards earlier log lines so that only the line produced by this frame is counted.
    m_log.drain();
    Subscriber<float> s;
    s.ref.requested();
    // 21 s makes a request due; a dropped frame must not postpone it.
    Clock::shift(21);
    s.ref.readFromCan(s.key, writeToCan(kId, 42, 1, kSender)); // an int frame
    std::vector<LogEntry> const log = m_log.drain();
    EXPECT_FALSE(s.ref.hasChanged());
    EXPECT_TRUE(s.ref.needRequest()) << "a dropped frame is no activity";
    // The key still expects code 1, so the dropped frame consumed no code.
    EXPECT_TRUE(s.key.checkMessageCode(1)) << "the key's counter did not move";
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, L_ERROR);
    EXPECT_EQ(log[0].message, "Expected data type 2, but got 3 on ID (301, 11bit), ignoring.");
}

TEST_F(DataReferenceTest, CodeGapIsLoggedAndTheValueTaken)
{
    Subscriber<int> s;
    m_log.drain();
    s.ref.readFromCan(s.key, writeToCan(kId, 1, 1, kSender));
    // Codes 2 and 3 never arrived, so the key logs two lost packets and still takes the value.
    s.ref.readFromCan(s.key, writeToCan(kId, 2, 4, kSender));
    s.ref.update();
    EXPECT_EQ(s.target, 2);
    auto const lines = m_log.drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, L_INFO);
    EXPECT_EQ(lines[0].message, "Lost 2 packets on ID (301, 11bit)");
    EXPECT_EQ(s.key.increaseMessageCode(), 5) << "the counter follows the frame";
}

// ---- vectors ---------------------------------------------------------------------

TEST_F(DataReferenceTest, VectorGrowsToTheIndexWithZeros)
{
    VectorSubscriber s;
    // A frame for index 2 of an empty vector fills indexes 0 and 1 with zeros.
    s.element(2, 1.5f);
    EXPECT_TRUE(s.ref.hasChanged());
    s.ref.update();
    EXPECT_EQ(s.target, (std::vector<float>{0.0f, 0.0f, 1.5f}));

    // Compared with the stored 0 at index 0, the difference is below epsilon, so nothing is
    // marked.
    s.element(0, 0.0000001f); // below 2^-23: not taken
    EXPECT_FALSE(s.ref.hasChanged());
    EXPECT_EQ(s.held(), (std::vector<float>{0.0f, 0.0f, 1.5f}));

    s.element(3, 0.0f); // growth is a change even for zero
    EXPECT_TRUE(s.ref.hasChanged());
    s.ref.update();
    EXPECT_EQ(s.target.size(), 4u);

    s.element(1, 2.0f);
    // Both frames arrive before update, so a single delivery carries both elements.
    s.element(2, kNaN);
    s.ref.update();
    ASSERT_EQ(s.target.size(), 4u);
    EXPECT_EQ(s.target[1], 2.0f);
    EXPECT_TRUE(std::isnan(s.target[2])) << "a NaN element is taken";
    s.element(2, 1.5f);
    EXPECT_TRUE(s.ref.hasChanged()) << "and so is the number after it";
    s.ref.update();
    EXPECT_EQ(s.target, (std::vector<float>{0.0f, 2.0f, 1.5f, 0.0f}));

    // 255 is the largest index an unsigned char carries, giving 256 elements; later frames for
    // lower indexes leave the size alone.
    s.element(255, 1.0f);
    EXPECT_EQ(s.held().size(), 256u);
    s.element(1, 2.0f);
    EXPECT_EQ(s.held().size(), 256u) << "never shrinks";
}

TEST_F(DataReferenceTest, VectorFrameOfAnotherTypeIsDropped)
{
    VectorSubscriber s;
    m_log.drain();
    // An int frame sent to a float vector is dropped with one log line and leaves the key's
    // expected code at 1.
    s.ref.readFromCan(s.key, writeToCan(kId, 3, 2, 1, kSender)); // indexed int frame
    EXPECT_FALSE(s.ref.hasChanged());
    EXPECT_EQ(m_log.drain().size(), 1u);
    EXPECT_TRUE(s.key.checkMessageCode(1));
}

TEST_F(DataReferenceTest, VectorWriteGivesOneFramePerElementWithConsecutiveCodes)
{
    std::vector<float> target;
    DataReference<std::vector<float>> ref(true, &target);
    TarvexMetadata key(kId, kOwnNode);

    EXPECT_TRUE(ref.write(key).empty());
    // Checked on a copy so that the check itself does not use a code from key.
    EXPECT_EQ(TarvexMetadata(key).increaseMessageCode(), 1) << "an empty vector uses no code";

    target = {1.0f, 2.0f, 3.0f};
    std::vector<can_t> const frames = ref.write(key);
    ASSERT_EQ(frames.size(), 3u);
    for (unsigned char i = 0; i < 3; ++i) {
        // Element i is sent at index i with code i + 1 and the key's own node id.
        can_t const expected = writeToCan(kId, target[i], i, static_cast<unsigned char>(i + 1), kOwnNode);
        EXPECT_EQ(std::memcmp(&frames[i], &expected, sizeof(can_t)), 0) << "element " << int(i);
    }

    std::vector<float> big(257, 0.5f);
    // writeCan encodes the given vector, not the target, and continues the key's codes after the
    // three already used.
    std::vector<can_t> const many = ref.writeCan(key, big);
    ASSERT_EQ(many.size(), 257u);
    EXPECT_EQ(many[255].msg.aero.serviceCode, 255);
    // The index is an unsigned char, so element 256 is sent at index 0.
    EXPECT_EQ(many[256].msg.aero.serviceCode, 0) << "index modulo 256";
    EXPECT_EQ(many[0].msg.aero.messageCode, 4);
    // Codes start at 4 and wrap like the index: element 251 gets 4 + 251 = 255, and element 252
    // gets 0.
    EXPECT_EQ(many[251].msg.aero.messageCode, 255);
    EXPECT_EQ(many[252].msg.aero.messageCode, 0);
}

// ---- writing scalars -------------------------------------------------------------

TEST_F(DataReferenceTest, IntWriteIsOneFrameWithTheNextCodeAndTheKeysNodeId)
{
    int target = 0;
    DataReference<int> ref(false, &target);
    TarvexMetadata key(kId, kOwnNode);
    // Four codes are used up, so write takes code 5 and the next increase returns 6.
    for (int i = 0; i < 4; ++i)
        key.increaseMessageCode();
    target = -2;

    std::vector<can_t> const frames = ref.write(key);
    ASSERT_EQ(frames.size(), 1u);
    unsigned char const expected[16] = {0x00, 0x00, 0x01, 0x2D, kOwnNode, 3, 0, 5,
                                        0xFF, 0xFF, 0xFF, 0xFE, 8, 0, 0, 0};
    // The whole frame, header and data alike, must match the expected bytes.
    EXPECT_EQ(std::memcmp(&frames[0], expected, sizeof expected), 0);
    EXPECT_EQ(key.increaseMessageCode(), 6);
}

TEST_F(DataReferenceTest, EachScalarTypeWritesItsOwnFrame)
{
    struct Case { char const* name; std::vector<can_t> frames; unsigned char dataType; unsigned char dlc; };
    TarvexMetadata key(kId, kOwnNode);
    int i = 1;
    float f = 1.0f;
    double d = 0.1;
    bool b = true;
    char4 c{};
    std::string s; // the constructors zero every target before writeCan runs
    // All the temporary references share one key, so codes run 1 to 6 in case order. double is
    // sent as AS_FLOAT, and each type has its own data length.
    Case const cases[] = {
        {"int", DataReference<int>(false, &i).writeCan(key, 1), AS_LONG, 8},
        {"float", DataReference<float>(false, &f).writeCan(key, 1.0f), AS_FLOAT, 8},
        {"double", DataReference<double>(false, &d).writeCan(key, 0.1), AS_FLOAT, 8},
        {"bool", DataReference<bool>(false, &b).writeCan(key, true), AS_UCHAR, 5},
        {"char4", DataReference<char4>(false, &c).writeCan(key, char4{{'a', 'b', 'c', 'd'}}), AS_CHAR4, 8},
        {"string", DataReference<std::string>(false, &s).writeCan(key, "abcde"), AS_STRING, 9},
    };
    unsigned char code = 0;
    for (Case const& k : cases) {
        ASSERT_EQ(k.frames.size(), 1u) << k.name;
        EXPECT_EQ(k.frames[0].msg.aero.dataType, k.dataType) << k.name;
        EXPECT_EQ(k.frames[0].dlc, k.dlc) << k.name;
        EXPECT_EQ(k.frames[0].msg.aero.messageCode, ++code) << k.name;
        EXPECT_EQ(k.frames[0].msg.aero.nodeId, kOwnNode) << k.name;
    }
}

TEST_F(DataReferenceTest, WriteUsesTheTargetNotTheReceivedValue)
{
    Subscriber<int> s;
    s.receive(5);
    // write encodes the target, so the local value 11 is sent, not the received 5.
    s.target = 11;
    std::vector<can_t> const frames = s.ref.write(s.key);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(getIntFromCan(frames[0]), 11);
}

TEST_F(DataReferenceTest, OverlongStringIsRefusedWithoutUsingACode)
{
    std::string target;
    DataReference<std::string> ref(false, &target);
    TarvexMetadata key(kId, kOwnNode);
    target = "abcdef";
    // "abcde" fits in a string frame, as the previous test shows, but six characters throw before
    // any code is taken, so the key still yields 1.
    EXPECT_THROW(ref.write(key), std::invalid_argument);
    EXPECT_EQ(key.increaseMessageCode(), 1);
}

TEST_F(DataReferenceTest, WriteFollowsANodeIdChangeAndKeepsCounting)
{
    float target = 1.0f;
    DataReference<float> ref(false, &target);
    TarvexMetadata key(kId, 255);
    EXPECT_EQ(ref.write(key)[0].msg.aero.nodeId, 255);
    // write reads the node id from the key every time, while the key's counter goes on from 1 to
    // 2.
    key.setNodeId(42);
    can_t const frame = ref.write(key)[0];
    EXPECT_EQ(frame.msg.aero.nodeId, 42);
    EXPECT_EQ(frame.msg.aero.messageCode, 2);
}

// ---- self-published references ---------------------------------------------------

template <typename T>
bool selfPublishedMoved(T const& received, T const& target)
{
    // Builds a self-published reference and feeds it `received`, element by element with codes
    // 1..n for vectors. It then sets the variable to `target` and reports whether hasChanged
    // compares the two as moved.
    T variable{};
    DataReference<T> ref(true, &variable);
    TarvexMetadata key(kId, kOwnNode);
    if constexpr (std::is_same_v<T, std::vector<float>>) {
        for (std::size_t i = 0; i < received.size(); ++i)
            ref.readFromCan(key, writeToCan(kId, received[i], static_cast<unsigned char>(i),
                                            static_cast<unsigned char>(i + 1), kSender));
    } else {
        ref.readFromCan(key, writeToCan(kId, received, 1, kSender));
    }
    variable = target;
    return ref.hasChanged();
}

TEST_F(DataReferenceTest, SelfPublishedIntComparesTargetWithWrappingDifference)
{
    struct Case { int value; int target; bool moved; };
    Case const cases[] = {
        {0, 0, false}, {0, 1, false}, {0, -1, false}, {0, 2, true}, {0, -2, true},
        {100, 98, true}, {INT_MAX, INT_MIN, false}, {INT_MIN, INT_MAX, false}, {INT_MIN, 0, true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(selfPublishedMoved<int>(c.value, c.target), c.moved) << c.value << " vs " << c.target;
}

TEST_F(DataReferenceTest, SelfPublishedOtherTypes)
{
    float const eps = std::numeric_limits<float>::epsilon();
    EXPECT_FALSE(selfPublishedMoved<float>(1.0f, 1.0f + eps));
    EXPECT_TRUE(selfPublishedMoved<float>(0.0f, 2 * eps));
    EXPECT_TRUE(selfPublishedMoved<float>(1.0f, kNaN));
    EXPECT_FALSE(selfPublishedMoved<float>(kInf, kInf));
    EXPECT_TRUE(selfPublishedMoved<double>(1.0, 1.0 + 1e-9));
    EXPECT_FALSE(selfPublishedMoved<double>(1.0, 1.0));
    EXPECT_TRUE(selfPublishedMoved<bool>(true, false));
    EXPECT_FALSE(selfPublishedMoved<bool>(true, true));
    EXPECT_TRUE(selfPublishedMoved<std::string>("abc", "abd"));
    EXPECT_FALSE(selfPublishedMoved<std::string>("abc", "abc"));

    // char4 reads as one number, the first character least significant.
    char4 const zero{{0, 0, 0, 0}};
    // {1,0,0,0} differs by 1 and is not moved, {2,0,0,0} differs by 2, and {0,1,0,0} differs by
    // 256. 'a' to 'b' in the least significant place is a difference of 1.
    EXPECT_FALSE(selfPublishedMoved<char4>(zero, char4{{1, 0, 0, 0}}));
    EXPECT_TRUE(selfPublishedMoved<char4>(zero, char4{{2, 0, 0, 0}}));
    EXPECT_TRUE(selfPublishedMoved<char4>(zero, char4{{0, 1, 0, 0}}));
    EXPECT_FALSE(selfPublishedMoved<char4>(char4{{'a', 'b', 'c', 'd'}}, char4{{'b', 'b', 'c', 'd'}}));

    using V = std::vector<float>;
    // Only positions present in both vectors are compared, so an empty received vector never
    // reports a move.
    EXPECT_FALSE(selfPublishedMoved<V>(V{}, V{5.0f}));
    EXPECT_FALSE(selfPublishedMoved<V>(V{1.0f, 2.0f}, V{1.0f, 2.0f, 9.0f})) << "extra target elements do not count";
    EXPECT_TRUE(selfPublishedMoved<V>(V{1.0f, 2.0f}, V{1.0f, 3.0f}));
    EXPECT_FALSE(selfPublishedMoved<V>(V{1.0f, 2.0f, 3.0f}, V{1.0f})) << "a shorter target is read only where it has elements";
    EXPECT_TRUE(selfPublishedMoved<V>(V{1.0f, 2.0f, 3.0f}, V{7.0f}));
}

TEST_F(DataReferenceTest, SelfPublishedFloatingValuesUseTheSameChangeTest)
{
    struct Case { float value; float target; bool moved; };
    Case const floats[] = {
        {1.0f, kNaN, true}, {kNaN, 1.0f, true}, {kNaN, kNaN, false}, {kNaN, -kNaN, false},
        {kNaN, kInf, true}, {kInf, kInf, false}, {kInf, -kInf, true}, {1.0f, kInf, true},
        {1.0f, kNextAboveOne, false}, {2.0f, kNextAboveTwo, true},
    };
    for (Case const& c : floats) {
        EXPECT_EQ(selfPublishedMoved<float>(c.value, c.target), c.moved) << c.value << " vs " << c.target;
        using V = std::vector<float>;
        // Each float case is repeated as the second element of a vector, where the same rules must
        // hold.
        EXPECT_EQ(selfPublishedMoved<V>(V{5.0f, c.value}, V{5.0f, c.target}), c.moved)
            << c.value << " vs " << c.target << " as an element";
    }

    // The received value has single precision; the target is a full double.
    double const notANumber = std::nan("");
    double const epsilon = std::ldexp(1.0, -52);
    struct DoubleCase { double value; double target; bool moved; };
    DoubleCase const doubles[] = {
        {1.0, notANumber, true}, {notANumber, 1.0, true}, {notANumber, notANumber, false},
        {notANumber, -notANumber, false}, {HUGE_VAL, HUGE_VAL, false}, {HUGE_VAL, -HUGE_VAL, true},
        {1.0, HUGE_VAL, true},
        {1.0, 1.0 + epsilon, false}, {1.0, 1.0 + 2 * epsilon, true},
    };
    for (DoubleCase const& c : doubles)
        EXPECT_EQ(selfPublishedMoved<double>(c.value, c.target), c.moved) << c.value << " vs " << c.target;
}

TEST_F(DataReferenceTest, SelfPublishedWithoutTargetHasNotChanged)
{
    DataReference<int> ref(true, DataReference<int>::Callback([](int const&) {}));
    TarvexMetadata key(kId, kOwnNode);
    ref.readFromCan(key, writeToCan(kId, 9, 1, kSender));
    // With no target there is nothing to compare, so the reference has not moved.
    EXPECT_FALSE(ref.hasChanged());
    EXPECT_NE(ref.takePendingValue(), nullptr) << "its received change is still delivered";
}

} // namespace
