/*
 * Tests the key that pairs a CAN identifier with a node id and an 8-bit message counter. The
 * fixture installs a recording writer as the logger, so each test can drain what the key logged.
 * Sending frames takes the next code from the counter. Checking a received code moves the counter
 * to that code and logs an Info line for each gap. Keys compare by identifier alone, and the
 * counter and node id change through const references, which lets map and set keys carry that
 * state.
 */
#include "codec/tarvexmetadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/clock.h"
#include "log/log.h"
#include "tests/support/framebytes.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace Zelk {
namespace {

using Test::RecordingWriter;
using Test::ScopedLogger;
using Test::bytesOf;
using Test::toHex;

// Shared 11-bit identifier; every loss line built from it ends in "(301, 11bit)".
can_Id_t const id301(301, BIT11);

class MetadataTest : public ::testing::Test
{
protected:
    // Messages of the entries logged since the last call; every one must be Info.
    std::vector<std::string> infoLines()
    {
        std::vector<std::string> messages;
        for (LogEntry const& entry : m_writer.drain()) {
            // A non-Info entry fails the check, but its message is still returned, so the caller's
            // comparison shows what was logged.
            EXPECT_EQ(entry.severity, L_INFO) << entry.message;
            messages.push_back(entry.message);
        }
        return messages;
    }

    // A key whose counter stands at `counter`.
    static TarvexMetadata keyAt(unsigned char counter)
    {
        // Node id 5 throughout; the counter starts at 0, so keyAt(254) sends 255 next and then
        // wraps to 0.
        TarvexMetadata key(id301, 5);
        for (unsigned int i = 0; i < counter; ++i)
            key.increaseMessageCode();
        return key;
    }

    // Declared before m_installed so the writer is built first and destroyed last; the
    // ScopedLogger holds only its address.
    RecordingWriter m_writer;
    ScopedLogger m_installed{&m_writer};
};

TEST_F(MetadataTest, ConstructionKeepsIdAndNodeId)
{
    TarvexMetadata const key(can_Id_t(414, BIT29), 17);
    EXPECT_EQ(key.id(), can_Id_t(414, BIT29));
    EXPECT_EQ(key.nodeId(), 17);
    EXPECT_EQ(key.isId29(), BIT29);
    EXPECT_EQ(TarvexMetadata(id301, 1).isId29(), BIT11);
    // A width that is no member, its low bits BIT29's: the 11-bit width.
    AS_IDwidth const notAWidth = static_cast<AS_IDwidth>(std::numeric_limits<long>::min() + 1);
    EXPECT_EQ(TarvexMetadata(can_Id_t(301, notAWidth), 1).isId29(), BIT11);
}

TEST_F(MetadataTest, IncreaseMessageCodeWrapsAt256)
{
    TarvexMetadata const key(id301, 5);
    EXPECT_EQ(key.increaseMessageCode(), 1);
    EXPECT_EQ(key.increaseMessageCode(), 2);

    // keyAt(255) stands at 255, so the next increase wraps to 0 and the one after gives 1.
    TarvexMetadata const full = keyAt(255);
    EXPECT_EQ(full.increaseMessageCode(), 0);
    EXPECT_EQ(full.increaseMessageCode(), 1);
}

TEST_F(MetadataTest, SetNodeIdLeavesCounter)
{
    TarvexMetadata const key = keyAt(7);
    key.setNodeId(42);
    EXPECT_EQ(key.nodeId(), 42);
    // The counter stood at 7, and changing the node id leaves it there, so the next code is 8.
    EXPECT_EQ(key.increaseMessageCode(), 8);
}

// ---- Frames sent for a key ----------------------------------------------------------

// Each value type's frame, byte for byte: the key's identifier and node id, the next code.
TEST_F(MetadataTest, WriteFrameNumbersEachValueWithTheNextCode)
{
    struct Case
    {
        std::string name;
        can_t frame;
        std::string bytes;
    };
    TarvexMetadata const key = keyAt(254);
    // A key of its own, so its frame uses no code of `key`; its first byte carries the 29-bit
    // flag.
    TarvexMetadata const wide(can_Id_t(414, BIT29), 9);
    std::vector<Case> const cases = {
        {"int", key.writeFrame(-2), "00 00 01 2D 05 03 00 FF FF FF FF FE 08 00 00 00"},
        {"float", key.writeFrame(1.0f), "00 00 01 2D 05 02 00 00 3F 80 00 00 08 00 00 00"},
        {"double", key.writeFrame(0.1), "00 00 01 2D 05 02 00 01 3D CC CC CD 08 00 00 00"},
        {"bool", key.writeFrame(true), "00 00 01 2D 05 0A 00 02 01 00 00 00 05 00 00 00"},
        {"char4", key.writeFrame(char4{{'a', 'b', 'c', 'd'}}), "00 00 01 2D 05 0F 00 03 61 62 63 64 08 00 00 00"},
        {"string", key.writeFrame(std::string("abcde")), "00 00 01 2D 05 64 65 04 61 62 63 64 09 00 00 00"},
        {"29-bit", wide.writeFrame(7), "80 00 01 9E 09 03 00 01 00 00 00 07 08 00 00 00"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(toHex(c.frame), c.bytes) << c.name;
    EXPECT_EQ(key.increaseMessageCode(), 5);
}

TEST_F(MetadataTest, WriteFrameOfARefusedStringUsesNoCode)
{
    TarvexMetadata const key = keyAt(3);
    // Six characters are refused before a code is taken; the counter stays at 3, so the empty
    // string's frame still carries 4.
    EXPECT_THROW(key.writeFrame(std::string("abcdef")), std::invalid_argument);
    EXPECT_EQ(key.writeFrame(std::string("")).msg.aero.messageCode, 4);
}

TEST_F(MetadataTest, WriteFramesGivesOneFramePerElementWithConsecutiveCodes)
{
    TarvexMetadata const key = keyAt(254);
    std::vector<can_t> const frames = key.writeFrames({1.0f, 2.0f, 3.0f});
    // Byte 6 numbers the elements 00, 01, 02 while byte 7 carries the consecutive codes FF, 00, 01
    // from counter 254.
    EXPECT_EQ(toHex(bytesOf(frames)), "00 00 01 2D 05 02 00 FF 3F 80 00 00 08 00 00 00 "
                                                  "00 00 01 2D 05 02 01 00 40 00 00 00 08 00 00 00 "
                                                  "00 00 01 2D 05 02 02 01 40 40 00 00 08 00 00 00");

    // An empty list takes no code: the first of the 257 frames below still gets 2.
    EXPECT_TRUE(key.writeFrames({}).empty());
    std::vector<can_t> const many = key.writeFrames(std::vector<float>(257, 0.5f));
    ASSERT_EQ(many.size(), 257u);
    for (std::size_t i = 0; i < many.size(); ++i) {
        // The element number wraps with i % 256, so element 256 carries 0 again.
        ASSERT_EQ(many[i].msg.aero.serviceCode, static_cast<unsigned char>(i % 256)) << "element " << i;
        ASSERT_EQ(many[i].msg.aero.messageCode, static_cast<unsigned char>(2 + i)) << "element " << i;
    }
    // The last frame carried 2 + 256, which wraps to 2, so the next code is 259 mod 256 = 3.
    EXPECT_EQ(key.increaseMessageCode(), static_cast<unsigned char>(2 + 257));
}

// ---- Codes of received frames --------------------------------------------------------

// Sequences of received codes: (code, accepted?, Info text or "").
TEST_F(MetadataTest, CheckMessageCodeSequences)
{
    struct Step
    {
        unsigned char received;
        bool accepted;
        std::string line;
    };
    struct Case
    {
        std::string name;
        unsigned char startCounter;
        std::vector<Step> steps;
        unsigned char endCounter;
    };
    std::string const on301 = " packets on ID (301, 11bit)";
    // A code is accepted only if it equals counter + 1; any other is logged as lost (received -
    // expected) mod 256. In every case the counter then takes the received code. Example: counter
    // 250 expects 251, and receiving 3 gives (3 - 251) mod 256 = 8.
    std::vector<Case> const cases = {
        {"gap then in order", 0, {{1, true, ""}, {4, false, "Lost 2" + on301}, {5, true, ""}}, 5},
        {"first frame carries 0", 0, {{0, false, "Lost 255" + on301}, {1, true, ""}}, 1},
        {"counter 255 accepts 0", 255, {{0, true, ""}}, 0},
        {"repeated frame", 10, {{10, false, "Lost 255" + on301}}, 10},
        {"code before the last", 2, {{1, false, "Lost 254" + on301}}, 1},
        {"gap across the wrap", 250, {{3, false, "Lost 8" + on301}, {4, true, ""}}, 4},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TarvexMetadata const key = keyAt(c.startCounter);
        for (Step const& step : c.steps) {
            EXPECT_EQ(key.checkMessageCode(step.received), step.accepted) << int(step.received);
            // Drained after each step, so a step's lines never mix with the next step's.
            std::vector<std::string> const lines = infoLines();
            if (step.line.empty())
                EXPECT_TRUE(lines.empty()) << int(step.received);
            else
                EXPECT_EQ(lines, std::vector<std::string>{step.line}) << int(step.received);
        }
        // The counter stands where the sequence left it: the next code sent follows it.
        EXPECT_EQ(key.increaseMessageCode(), static_cast<unsigned char>(c.endCounter + 1));
    }
}

TEST_F(MetadataTest, LossLineNamesTheIdentifierWidth)
{
    TarvexMetadata const key(can_Id_t(414, BIT29), 5);
    // Counter 0 expects 1; receiving 3 loses 2, and the text gives the 29-bit width.
    EXPECT_FALSE(key.checkMessageCode(3));
    EXPECT_EQ(infoLines(), std::vector<std::string>{"Lost 2 packets on ID (414, 29bit)"});
}

// The notice is stamped when the frame is checked, not when the log is drained, and keeps
// its place among the statements of its thread.
TEST_F(MetadataTest, LossLineIsStampedWhenPostedAndKeepsItsPlace)
{
    TarvexMetadata const key(id301, 5);
    // Frozen at 5000, so each line's stamp shows the clock value when that line was posted.
    Clock::freeze(5000);
    Log() << Log::Info << std::string("before") << Log::endl;
    EXPECT_FALSE(key.checkMessageCode(3));
    Clock::shift(10);
    Log() << Log::Warn << std::string("after") << Log::endl;
    // The counter is now 3, so a second 3 counts as lost (3 - 4) mod 256 = 255, stamped at 5010.
    EXPECT_FALSE(key.checkMessageCode(3));
    Clock::shift(10);
    std::vector<LogEntry> const lines = m_writer.drain();
    // Reset before the assertions, so a failing ASSERT cannot leave the clock frozen for later
    // tests.
    Clock::reset();

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "before");
    EXPECT_EQ(lines[1].message, "Lost 2 packets on ID (301, 11bit)");
    EXPECT_EQ(lines[1].severity, L_INFO);
    EXPECT_EQ(lines[1].timestamp, 5000);
    EXPECT_EQ(lines[2].message, "after");
    EXPECT_EQ(lines[3].message, "Lost 255 packets on ID (301, 11bit)");
    EXPECT_EQ(lines[3].timestamp, 5010);
}

TEST_F(MetadataTest, OrdersByIdentifierWordOnly)
{
    TarvexMetadata const a(id301, 1);
    TarvexMetadata const b(id301, 42);
    b.increaseMessageCode();
    // Node id and counter are ignored by the order, so a and b are equal and the set below keeps
    // four keys.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);

    // Same order as can_Id_t; 11- and 29-bit forms of one number are different keys.
    std::set<TarvexMetadata> keys{TarvexMetadata(can_Id_t(255, BIT11), 3), TarvexMetadata(can_Id_t(256, BIT11), 3),
                                  TarvexMetadata(can_Id_t(301, BIT29), 3), a, b};
    std::vector<std::string> texts;
    for (TarvexMetadata const& key : keys)
        texts.push_back(key.id().toString());
    // The order is can_Id_t's and not numeric: 255 sorts after 301, and the 29-bit 301 sits
    // between them.
    EXPECT_EQ(texts, (std::vector<std::string>{"(256, 11bit)", "(301, 11bit)", "(301, 29bit)", "(255, 11bit)"}));
}

TEST_F(MetadataTest, RegistryCopyCarriesTheState)
{
    // A registry changes the state of its own key through the const interface.
    std::map<TarvexMetadata, int> registry;
    registry.emplace(TarvexMetadata(id301, 5), 0);
    // Found through a key with node id 1: the order ignores the node id.
    auto entry = registry.find(TarvexMetadata(id301, 1));
    ASSERT_NE(entry, registry.end());
    EXPECT_EQ(entry->first.increaseMessageCode(), 1);
    // Changing the node id or counter of a map key is harmless, since neither takes part in the
    // order.
    entry->first.setNodeId(9);
    EXPECT_EQ(registry.begin()->first.nodeId(), 9);
    EXPECT_EQ(registry.begin()->first.increaseMessageCode(), 2);
}

TEST_F(MetadataTest, WritesIdentifierText)
{
    TarvexMetadata const key = keyAt(3);
    std::ostringstream stream;
    // Only the identifier is written; the node id and counter (3) do not appear.
    stream << key;
    EXPECT_EQ(stream.str(), "(301, 11bit)");

    // The key streams into a log statement with the same text.
    Log() << Log::Warn << std::string("key ") << key << Log::endl;
    std::vector<LogEntry> const lines = m_writer.drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "key (301, 11bit)");
}

} // namespace
} // namespace Zelk
