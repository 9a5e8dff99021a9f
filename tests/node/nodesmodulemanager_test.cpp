/*
 * Tests how NodesModuleManager turns wanted module modes and reported masks into command frames. A
 * node gets commands only once it has a report, or once isActive has been asked about it. It then
 * gets one command per module whose wanted state differs from its reported bit, ordered by node
 * and then by module. Expected frames come from writeMCSNodeServiceRequest, and generation cases
 * run their steps in order on a fresh manager.
 */
#include "node/nodesmodulemanager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Zelk::NodesModuleManager;
using Zelk::can_t;

// Passed to every generateCommands call and expected as the sender in each encoded command.
unsigned char const kOwnNode = 9;

struct Command
{
    unsigned char node;
    unsigned short module;
    unsigned short mode;
};

// The frame a command must be, exactly.
can_t commandFrame(Command const& c)
{
    // Builds the expected frame with the same encoder and a fixed 11-bit id of 128, so tests
    // compare against this exact encoding.
    return Zelk::writeMCSNodeServiceRequest(c.node, c.module, c.mode, kOwnNode, Zelk::can_Id_t(128, Zelk::BIT11));
}

void expectCommands(std::vector<can_t> const& frames, std::vector<Command> const& expected)
{
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        can_t const want = commandFrame(expected[i]);
        // memcmp compares every byte of can_t, so a frame that differs anywhere, unused bytes
        // included, fails.
        EXPECT_EQ(std::memcmp(&frames[i], &want, sizeof(can_t)), 0)
            << "command " << i << ": node " << int(expected[i].node) << " module " << expected[i].module
            << " mode " << expected[i].mode;
    }
}

TEST(NodesModuleManager, CommandFrameBytes)
{
    NodesModuleManager manager;
    manager.requestMode(5, 3, 1);
    manager.setMode(5, 0);
    std::vector<can_t> const frames = manager.generateCommands(kOwnNode);
    ASSERT_EQ(frames.size(), 1u);
    // Only the first 16 bytes are compared here, so bytes of can_t past them go unchecked.
    unsigned char const expected[16] = {0x00, 0x00, 0x00, 0x80, 5, 13, 13, kOwnNode,
                                        0x00, 0x03, 0x00, 0x01, 8, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&frames[0], expected, sizeof expected), 0);
}

// One call on the manager, as a step of a generation case.
using Step = std::function<void(NodesModuleManager&)>;

// Each helper captures its arguments by value, so a step can run after the case table is built.
Step requestMode(unsigned char node, unsigned short module, unsigned short mode)
{
    return [=](NodesModuleManager& m) { m.requestMode(node, module, mode); };
}

Step setMode(unsigned char node, unsigned int mask)
{
    return [=](NodesModuleManager& m) { m.setMode(node, mask); };
}

Step removeNode(unsigned char node)
{
    return [=](NodesModuleManager& m) { m.removeNode(node); };
}

Step expectInactive(unsigned char node, unsigned short module)
{
    return [=](NodesModuleManager& m) { EXPECT_FALSE(m.isActive(node, module)); };
}

struct GenerationCase
{
    std::string name;
    std::vector<Step> steps; // run in order on a new manager
    std::vector<Command> commands;
};

// Makes gtest print only the case name instead of dumping the steps and commands.
void PrintTo(GenerationCase const& c, std::ostream* os)
{
    *os << c.name;
}

class NodesModuleManagerGeneration : public ::testing::TestWithParam<GenerationCase>
{
};

TEST_P(NodesModuleManagerGeneration, Commands)
{
    NodesModuleManager manager;
    for (Step const& step : GetParam().steps)
        step(manager);
    // Order matters: the expected list must match the generated frames one for one.
    expectCommands(manager.generateCommands(kOwnNode), GetParam().commands);
}

// Worked example for SwitchesOffWhatIsNotWanted: only module 0 is wanted on, and the report 0b101
// has modules 0 and 2 on. Module 0 matches, so module 2 alone gets an off command, {4, 2, 0}.
GenerationCase const generationCases[] = {
    {"NothingKnown", {}, {}},
    {"NeverRequestedGetsNothing", {setMode(4, 0xFFFFFFFFu)}, {}},
    {"NotYetReportedGetsNothing", {requestMode(4, 1, 1)}, {}},
    {"SwitchesOffWhatIsNotWanted", {requestMode(4, 0, 1), setMode(4, 0b101)}, {{4, 2, 0}}},
    {"SwitchesOnWhatIsWanted",
     {requestMode(4, 1, 1), requestMode(4, 6, 7) /* any mode other than 0 means on */, setMode(4, 0b10)},
     {{4, 6, 1}}},
    {"BothDirectionsInModuleOrder",
     {requestMode(4, 5, 1), requestMode(4, 0, 1), setMode(4, 0b1010)},
     {{4, 0, 1}, {4, 1, 0}, {4, 3, 0}, {4, 5, 1}}},
    {"OnThenOffBeforeTheReport", {requestMode(4, 3, 1), requestMode(4, 3, 0), setMode(4, 0b1000)}, {{4, 3, 0}}},
    {"MatchingReportGetsNothing", {requestMode(4, 3, 1), setMode(4, 0b1000)}, {}},
    {"LatestReportCounts", {requestMode(4, 3, 1), setMode(4, 0b1000), setMode(4, 0)}, {{4, 3, 1}}},
    {"ModuleThirtyOneIsTheTopBit", {requestMode(4, 31, 1), setMode(4, 0x40000000u)}, {{4, 30, 0}, {4, 31, 1}}},
    {"ModuleWithoutABitOnlyCreatesTheEntry",
     {requestMode(4, 32, 1), requestMode(4, 40, 1), requestMode(4, 65535, 1), setMode(4, 0b10)},
     {{4, 1, 0}}},
    {"IsActiveMakesTheNodeCountAsReported",
     {requestMode(4, 2, 1), requestMode(4, 7, 1), expectInactive(4, 2)},
     {{4, 2, 1}, {4, 7, 1}}},
    {"RemovedNodeGetsNothing", {requestMode(4, 2, 1), setMode(4, 0), removeNode(4)}, {}},
    {"RemovedNodeKeepsItsWantedMask",
     {requestMode(4, 2, 1), setMode(4, 0), removeNode(4), setMode(4, 0b1)},
     {{4, 0, 0}, {4, 2, 1}}},
    {"OrderedByNodeThenModule",
     {requestMode(40, 1, 1), requestMode(5, 9, 1), requestMode(200, 0, 1), requestMode(5, 2, 1),
      setMode(200, 0), setMode(40, 0b1), setMode(5, 0)},
     {{5, 2, 1}, {5, 9, 1}, {40, 0, 0}, {40, 1, 1}, {200, 0, 1}}},
};

// The test names come from GenerationCase::name, so each name must be unique and a valid gtest
// name.
INSTANTIATE_TEST_SUITE_P(Cases, NodesModuleManagerGeneration, ::testing::ValuesIn(generationCases),
                         [](::testing::TestParamInfo<GenerationCase> const& info) { return info.param.name; });

// No command stops being sent until a report agrees with it; 0b10000 is module 4 on.
TEST(NodesModuleManager, CommandsRepeatUntilAReportMatches)
{
    NodesModuleManager manager;
    manager.requestMode(8, 4, 1);
    manager.setMode(8, 0);
    expectCommands(manager.generateCommands(kOwnNode), {{8, 4, 1}});
    expectCommands(manager.generateCommands(kOwnNode), {{8, 4, 1}});
    manager.setMode(8, 0b10000);
    EXPECT_TRUE(manager.generateCommands(kOwnNode).empty());
}

TEST(NodesModuleManager, IsActiveReadsTheLatestReport)
{
    struct Case { unsigned int mask; unsigned short module; bool active; };
    // A module of 32 or more reads inactive even when every bit of the mask is set.
    Case const cases[] = {
        {0b101, 0, true}, {0b101, 1, false}, {0b101, 2, true}, {0x80000000u, 31, true},
        {0xFFFFFFFFu, 32, false}, {0xFFFFFFFFu, 40, false}, {0, 0, false},
    };
    for (Case const& c : cases) {
        NodesModuleManager manager;
        manager.setMode(3, c.mask);
        EXPECT_EQ(manager.isActive(3, c.module), c.active) << "mask " << c.mask << " module " << c.module;
    }
    // A node that has sent no report reads as inactive.
    NodesModuleManager manager;
    EXPECT_FALSE(manager.isActive(3, 0));
}

TEST(NodesModuleManager, MessageCodeIsTheOwnNodeId)
{
    NodesModuleManager manager;
    manager.requestMode(2, 0, 1);
    manager.setMode(2, 0);
    std::vector<can_t> const frames = manager.generateCommands(255);
    ASSERT_EQ(frames.size(), 1u);
    // The aero message code carries the own node id given to generateCommands, checked here at its
    // top value of 255.
    EXPECT_EQ(frames[0].msg.aero.messageCode, 255);
}

} // namespace
