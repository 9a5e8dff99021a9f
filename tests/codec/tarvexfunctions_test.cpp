/*
 * Tests the frame codec against exact 16-byte images written as hex text. Each frame is laid out
 * as follows: bytes 0-3 hold the identifier word big-endian, with bit 31 as the 29-bit flag; byte
 * 4 holds the node id, byte 5 the data type, byte 6 the index or chunk number, and byte 7 the
 * message code; bytes 8-11 hold the payload big-endian, byte 12 the dlc, and the last three bytes
 * are zero. Encoders are compared byte for byte, and decoders read frames parsed from that same
 * hex text rather than the encoder's output, so each side is checked on its own. Fixtures that
 * derive from CodecTest capture every log line, which lets a test require that a decode logs
 * nothing or logs exactly one Error line.
 */
#include "codec/tarvexfunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/support/framebytes.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace Zelk {
namespace {

using Test::RecordingWriter;
using Test::ScopedLogger;
using Test::toHex;

// The frame spelled out as 16 bytes of hex text.
can_t frameOf(std::string const& hex)
{
    Test::Bytes const bytes = Test::fromHex(hex);
    // A hex string of the wrong length is reported as a failure that names the text, and the call
    // still goes on to Test::frameOf.
    EXPECT_EQ(bytes.size(), sizeof(can_t)) << hex;
    return Test::frameOf(bytes);
}

// 301 is the lowest data identifier, so every expected frame built from id301 opens with the bytes
// 00 00 01 2D.
can_Id_t const id301(301, BIT11);
unsigned char const code = 7; // message code of every encoded frame below
unsigned char const node = 5; // node id of every encoded frame below

class CodecTest : public ::testing::Test
{
protected:
    // m_writer is declared before m_installed, so the writer is constructed before the
    // ScopedLogger takes its address and is destroyed after it.
    RecordingWriter m_writer;
    ScopedLogger m_installed{&m_writer};
};

// ---- Frame record and identifiers ----------------------------------------------------

TEST(CanIdTest, StoresWordBigEndianWithWidthFlag)
{
    struct Case
    {
        unsigned int id;
        AS_IDwidth width;
        // The first four stored bytes of the frame, as hex with single spaces.
        std::string bytes;
        unsigned int expectedId;
        AS_IDwidth expectedWidth;
        std::string text;
    };
    std::vector<Case> const cases = {
        {301, BIT11, "00 00 01 2D", 301, BIT11, "(301, 11bit)"},
        {301, BIT29, "80 00 01 2D", 301, BIT29, "(301, 29bit)"},
        {5000, BIT11, "00 00 13 88", 5000, BIT11, "(5000, 11bit)"},
        {0x80000001u, BIT11, "00 00 00 01", 1, BIT11, "(1, 11bit)"},
        {0x7FFFFFFFu, BIT29, "FF FF FF FF", 0x7FFFFFFFu, BIT29, "(2147483647, 29bit)"},
        {414, BIT29, "80 00 01 9E", 414, BIT29, "(414, 29bit)"},
        {1899, BIT11, "00 00 07 6B", 1899, BIT11, "(1899, 11bit)"},
        // A width that is no member (scripts can make one) is the 11-bit width; the
        // last would wrap onto BIT29 in a 32-bit enumeration.
        {311, static_cast<AS_IDwidth>(7), "00 00 01 37", 311, BIT11, "(311, 11bit)"},
        {312, static_cast<AS_IDwidth>(-1), "00 00 01 38", 312, BIT11, "(312, 11bit)"},
        {313, static_cast<AS_IDwidth>(std::numeric_limits<long>::min() + 1), "00 00 01 39", 313, BIT11,
         "(313, 11bit)"},
    };
    for (Case const& c : cases) {
        can_Id_t const id(c.id, c.width);
        can_t frame{};
        frame.canId = id;
        // The first 11 characters cover exactly four bytes and their three separating spaces,
        // which is the identifier word alone.
        EXPECT_EQ(toHex(frame).substr(0, 11), c.bytes) << c.text;
        // The 0x80000001 case shows that bit 31 of the number passed in is dropped, leaving id 1;
        // only the width argument sets the flag.
        EXPECT_EQ(id.id(), c.expectedId) << c.text;
        EXPECT_EQ(id.idWidth(), c.expectedWidth) << c.text;
        EXPECT_EQ(id.toString(), c.text);
        std::string appended = "ID ";
        id.appendText(appended);
        EXPECT_EQ(appended, "ID " + c.text);
        // word() and fromWord must round-trip every case, including a width that is no member,
        // which is stored as 11-bit.
        EXPECT_EQ(can_Id_t::fromWord(id.word()), id) << c.text;
    }
}

TEST(CanIdTest, DefaultIsZeroEleven)
{
    can_Id_t const id;
    EXPECT_EQ(id.id(), 0u);
    EXPECT_EQ(id.idWidth(), BIT11);
    // A default identifier stores four zero bytes and so prints as 11-bit.
    EXPECT_EQ(id.toString(), "(0, 11bit)");
}

TEST(CanIdTest, SortsByStoredBytesReadLittleEndian)
{
    std::vector<can_Id_t> ids = {{255, BIT11}, {256, BIT11}, {301, BIT11}, {302, BIT11},
                                 {400, BIT11}, {512, BIT11}, {556, BIT11}, {301, BIT29}};
    // Ordering compares the four stored bytes read as a little-endian number. For example, 256 is
    // stored as 00 00 01 00 and reads as 0x00010000, which is smallest; 255 is stored as 00 00 00
    // FF and reads as 0xFF000000, which is largest; and 301 with the 29-bit flag reads as
    // 0x2D010080, just above 0x2D010000 for 301 at 11 bits.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> texts;
    for (can_Id_t const& id : ids)
        texts.push_back(id.toString());
    EXPECT_EQ(texts, (std::vector<std::string>{"(256, 11bit)", "(512, 11bit)", "(556, 11bit)", "(301, 11bit)",
                                               "(301, 29bit)", "(302, 11bit)", "(400, 11bit)", "(255, 11bit)"}));
}

TEST(CanIdTest, EquivalentExactlyWhenWordsEqual)
{
    can_Id_t const a(301, BIT11), b(301, BIT11), wide(301, BIT29);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < wide);
    EXPECT_NE(a, wide);

    // a and b are equal keys, so the map keeps the first entry for that key and ignores b's; the
    // 29-bit id stays a separate key, which leaves 2 entries.
    std::map<can_Id_t, int> byId{{a, 1}, {wide, 2}, {b, 3}};
    EXPECT_EQ(byId.size(), 2u);
}

TEST(Char4Test, ToStringKeepsEveryCharacter)
{
    char4 letters{{'a', 'b', 'c', 'd'}};
    // toString joins the four characters with ':', and zero bytes are kept as they are, so the
    // result is 4 characters plus 3 separators, 7 in all.
    EXPECT_EQ(letters.toString(), "a:b:c:d");
    char4 withZero{{'x', '\0', 'y', '\x7F'}};
    EXPECT_EQ(withZero.toString(), std::string("x:\0:y:\x7F", 7));
    EXPECT_EQ(withZero.toString().size(), 7u);
}

TEST(IpowTest, WrapsIn32Bits)
{
    struct Case
    {
        int base, exponent, expected;
    };
    // Multiplication wraps in 32 bits: 2^31 gives INT_MIN, and 2^32 and every higher power of two
    // give 0. Any negative exponent gives 0, and 0^0 gives 1.
    std::vector<Case> const cases = {
        {2, 0, 1},  {2, 5, 32}, {2, 30, 1 << 30}, {2, 31, std::numeric_limits<int>::min()},
        {2, 32, 0}, {2, 40, 0}, {2, 65535, 0},    {3, 4, 81},
        {-2, 3, -8}, {7, 0, 1}, {0, 0, 1},        {2, -1, 0},
        {3, -5, 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ipow(c.base, c.exponent), c.expected) << c.base << "^" << c.exponent;
}

// ---- Encoders, byte for byte, and the decoders that read them back ---------------------

struct EncodeCase
{
    // A label, the frame the encoder built, its expected hex, and the checks run on the frame
    // parsed back from that hex.
    std::string name;
    can_t frame;
    std::string bytes;
    std::function<void(can_t const&)> decodesBack;
};

TEST_F(CodecTest, EncodersWriteEveryByte)
{
    // In the first case, 1.0f encodes as 3F 80 00 00. Node 5 lands in byte 4, type 02 in byte 5,
    // index 0 in byte 6, code 7 in byte 7, and dlc 8 in byte 12.
    std::vector<EncodeCase> const cases = {
        {"float 1.0", writeToCan(id301, 1.0f, code, node), "00 00 01 2D 05 02 00 07 3F 80 00 00 08 00 00 00",
         [](can_t const& f) {
             EXPECT_EQ(getFloatFromCan(f), 1.0f);
             // The double decoder reads the same single-precision payload and widens it.
             EXPECT_EQ(getDoubleFromCan(f), 1.0);
             EXPECT_EQ(getIndexFromCan(f), 0);
         }},
        {"double 0.1 narrowed", writeToCan(id301, 0.1, code, node), "00 00 01 2D 05 02 00 07 3D CC CC CD 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getDoubleFromCan(f), 0.10000000149011612); }},
        {"double beyond single range", writeToCan(id301, 1e300, code, node),
         "00 00 01 2D 05 02 00 07 7F 80 00 00 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getDoubleFromCan(f), std::numeric_limits<double>::infinity()); }},
        {"negative double beyond single range", writeToCan(id301, -1e300, code, node),
         "00 00 01 2D 05 02 00 07 FF 80 00 00 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getFloatFromCan(f), -std::numeric_limits<float>::infinity()); }},
        {"vector element", writeToCan(id301, 1.0f, static_cast<unsigned char>(7), code, node),
         "00 00 01 2D 05 02 07 07 3F 80 00 00 08 00 00 00",
         [](can_t const& f) {
             EXPECT_EQ(getFloatFromCan(f), 1.0f);
             // The index overload puts its index into byte 6; the scalar encoders leave byte 6 at
             // 0.
             EXPECT_EQ(getIndexFromCan(f), 7);
         }},
        {"int -2", writeToCan(id301, -2, code, node), "00 00 01 2D 05 03 00 07 FF FF FF FE 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getIntFromCan(f), -2); }},
        {"int min", writeToCan(id301, std::numeric_limits<int>::min(), code, node),
         "00 00 01 2D 05 03 00 07 80 00 00 00 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getIntFromCan(f), std::numeric_limits<int>::min()); }},
        {"int with index", writeToCan(id301, 0x01020304, static_cast<unsigned char>(9), code, node),
         "00 00 01 2D 05 03 09 07 01 02 03 04 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getIntFromCan(f), 0x01020304); }},
        {"bool true", writeToCan(id301, true, code, node), "00 00 01 2D 05 0A 00 07 01 00 00 00 05 00 00 00",
         [](can_t const& f) {
             EXPECT_TRUE(getBoolFromCan(f));
             // A bool occupies payload byte 0 only and gets dlc 5, one payload byte after the four
             // header bytes.
             EXPECT_EQ(getUCharFromCan(f, 0), 1);
         }},
        {"bool false", writeToCan(id301, false, code, node), "00 00 01 2D 05 0A 00 07 00 00 00 00 05 00 00 00",
         [](can_t const& f) { EXPECT_FALSE(getBoolFromCan(f)); }},
        {"char4", writeToCan(id301, char4{{'a', 'b', 'c', 'd'}}, code, node),
         "00 00 01 2D 05 0F 00 07 61 62 63 64 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getChar4FromCan(f).toString(), "a:b:c:d"); }},
        {"string abc", writeToCan(id301, std::string("abc"), code, node),
         "00 00 01 2D 05 64 00 07 61 62 63 00 07 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getStdStringFromCan(f), "abc"); }},
        {"string abcd", writeToCan(id301, std::string("abcd"), code, node),
         "00 00 01 2D 05 64 00 07 61 62 63 64 08 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getStdStringFromCan(f), "abcd"); }},
        {"string abcde", writeToCan(id301, std::string("abcde"), code, node),
         "00 00 01 2D 05 64 65 07 61 62 63 64 09 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getStdStringFromCan(f), "abcde"); }},
        {"empty string", writeToCan(id301, std::string(), code, node),
         "00 00 01 2D 05 64 00 07 00 00 00 00 04 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getStdStringFromCan(f), ""); }},
        {"string with zero byte", writeToCan(id301, std::string("a\0b", 3), code, node),
         "00 00 01 2D 05 64 00 07 61 00 62 00 07 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getStdStringFromCan(f), std::string("a\0b", 3)); }},
        {"literal takes the string form", writeToCan(id301, "ab", code, node),
         "00 00 01 2D 05 64 00 07 61 62 00 00 06 00 00 00",
         [](can_t const& f) { EXPECT_EQ(getStdStringFromCan(f), "ab"); }},
        {"chunk xy index 3", writeToCan(id301, std::string("xy"), static_cast<unsigned char>(3), code, node),
         "00 00 01 2D 05 19 03 07 78 79 00 00 06 00 00 00",
         [](can_t const& f) {
             std::string text;
             getStdStringChunkFromCan(f, text);
             // A chunk numbered n is written into the text at offset 4·n: for chunk 3 that is 12
             // zero characters, then all four payload bytes, including the padding zeros.
             EXPECT_EQ(text, std::string(12, '\0') + std::string("xy\0\0", 4));
         }},
        {"empty chunk", writeToCan(id301, std::string(), static_cast<unsigned char>(0), code, node),
         "00 00 01 2D 05 19 00 07 00 00 00 00 04 00 00 00", [](can_t const&) {}},
        {"29-bit identifier", writeToCan(can_Id_t(301, BIT29), 3, 255, 254),
         "80 00 01 2D FE 03 00 FF 00 00 00 03 08 00 00 00",
         [](can_t const& f) {
             // The 29-bit flag sets the top bit of byte 0, giving 80, and the node and code
             // arguments land in bytes 4 and 7.
             EXPECT_EQ(f.canId, can_Id_t(301, BIT29));
             EXPECT_EQ(getIntFromCan(f), 3);
         }},
    };
    for (EncodeCase const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(c.frame), c.bytes);
        // Decoding the parsed hex rather than c.frame means an encoder fault cannot cancel out a
        // matching decoder fault.
        c.decodesBack(frameOf(c.bytes));
    }
    // None of the successful encodes or decodes above may write a log line.
    EXPECT_TRUE(m_writer.drain().empty());
}

TEST(EncoderTest, OverwritesEveryByteOfTheTarget)
{
    unsigned char garbage[sizeof(can_t)];
    std::memset(garbage, 0xAB, sizeof garbage);
    can_t frame;
    std::memcpy(&frame, garbage, sizeof frame);
    // The target starts as all 0xAB bytes, so any byte the encoder skipped would show as AB in the
    // hex.
    frame = writeToCan(id301, true, code, node);
    // The three trailing bytes are zero, so the assignment covers the whole can_t.
    EXPECT_EQ(toHex(frame), "00 00 01 2D 05 0A 00 07 01 00 00 00 05 00 00 00");
}

TEST(EncoderTest, RefusesTooLongStrings)
{
    struct Case
    {
        std::string name;
        std::function<can_t()> encode;
        std::string precondition;
    };
    // A string holds at most 5 characters and a chunk at most 4, because the chunk has no byte 6
    // free for a fifth. Over-long input throws std::invalid_argument whose text names the broken
    // bound.
    std::vector<Case> const cases = {
        {"six characters", [] { return writeToCan(id301, std::string("abcdef"), code, node); }, "strlen <= 5"},
        {"six-character literal", [] { return writeToCan(id301, "abcdef", code, node); }, "strlen <= 5"},
        {"five-character chunk",
         [] { return writeToCan(id301, std::string("abcde"), static_cast<unsigned char>(0), code, node); },
         "strlen <= 4"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.encode();
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& error) {
            EXPECT_NE(std::string(error.what()).find(c.precondition), std::string::npos) << error.what();
        }
    }
}

// ---- Decoders beyond the round trips --------------------------------------------------

TEST_F(CodecTest, DecodersReadPayloads)
{
    // A payload byte of 2 reads as false, so the bool decoder does not treat every nonzero byte as
    // true.
    EXPECT_FALSE(getBoolFromCan(frameOf("00 00 01 2D 05 0A 00 07 02 00 00 00 05 00 00 00")));
    EXPECT_EQ(getUnsignedIntFromCan(frameOf("00 00 01 2D 05 04 00 07 FF FF FF FE 08 00 00 00")), 4294967294u);

    // Type 13 carries two unsigned shorts big-endian, in bytes 8-9 and 10-11. For example, FF FE
    // 80 01 reads as 0xFFFE and then 0x8001.
    can_t const shorts = frameOf("00 00 00 80 00 0D 0D 01 00 05 00 01 08 00 00 00");
    EXPECT_EQ(getFirstUnsignedShortsFromCan(shorts), 5);
    EXPECT_EQ(getSecondUnsignedShortsFromCan(shorts), 1);
    can_t const bigShorts = frameOf("00 00 00 80 00 0D 0D 01 FF FE 80 01 08 00 00 00");
    EXPECT_EQ(getFirstUnsignedShortsFromCan(bigShorts), 0xFFFE);
    EXPECT_EQ(getSecondUnsignedShortsFromCan(bigShorts), 0x8001);

    // Numeric decoders ignore dlc.
    EXPECT_EQ(getIntFromCan(frameOf("00 00 01 2D 05 03 00 07 00 00 00 2A 00 00 00 00")), 42);

    // Type 16 carries four unsigned chars, which are read by position 0-3 from byte 8 onward.
    can_t const uchar4 = frameOf("00 00 00 81 03 10 00 00 01 02 64 09 08 00 00 00");
    EXPECT_EQ(getUCharFromCan(uchar4, 0), 1);
    EXPECT_EQ(getUCharFromCan(uchar4, 2), 100);
    EXPECT_EQ(getUCharFromCan(uchar4, 3), 9);

    // getASDataTypeFromCan returns byte 5 as it stands, even a code such as 200 that no decoder
    // takes.
    EXPECT_EQ(getASDataTypeFromCan(frameOf("00 00 01 2D 05 C8 00 07 00 00 00 00 08 00 00 00")), 200);
    EXPECT_EQ(getASDataTypeFromCan(uchar4), AS_UCHAR4);

    EXPECT_TRUE(m_writer.drain().empty());
}

TEST_F(CodecTest, StringDecoderFollowsDlc)
{
    struct Case
    {
        std::string frame;
        std::string expected;
    };
    // The decoded length is dlc minus 4, and the string is never read past the four payload bytes
    // plus byte 6.
    std::vector<Case> const cases = {
        {"00 00 01 2D 05 64 00 07 61 62 63 00 07 00 00 00", "abc"},
        {"00 00 01 2D 05 64 65 07 61 62 63 64 09 00 00 00", "abcde"},
        {"00 00 01 2D 05 64 65 07 61 62 63 64 08 00 00 00", "abcd"},
        {"00 00 01 2D 05 64 00 07 61 62 63 64 04 00 00 00", ""},
        {"00 00 01 2D 05 64 00 07 61 62 63 64 0C 00 00 00", std::string("abcd\0\0\0\0", 8)},
        // Byte 6 is the fifth character only at dlc 9: longer frames pad with zeros.
        {"00 00 01 2D 05 64 65 07 61 62 63 64 0C 00 00 00", std::string("abcd\0\0\0\0", 8)},
        {"00 00 01 2D 05 64 65 07 61 62 63 64 0A 00 00 00", std::string("abcd\0\0", 6)},
        {"00 00 01 2D 05 64 00 07 61 62 63 64 FF 00 00 00", std::string("abcd") + std::string(247, '\0')},
        // No valid length below 4.
        {"00 00 01 2D 05 64 00 07 61 62 63 64 03 00 00 00", ""},
        {"00 00 01 2D 05 64 00 07 61 62 63 64 00 00 00 00", ""},
        // Length 4 reads as empty whatever the type, silently.
        {"00 00 01 2D 05 02 00 07 3F 80 00 00 04 00 00 00", ""},
    };
    for (Case const& c : cases)
        EXPECT_EQ(getStdStringFromCan(frameOf(c.frame)), c.expected) << c.frame;
    EXPECT_TRUE(m_writer.drain().empty());
}

TEST_F(CodecTest, ChunksMergeAtTheirOffset)
{
    // Chunk offsets are absolute: the text grows as needed, and the chunk at 2 (offset 8) is
    // placed before chunk 0 ever arrives.
    std::string text;
    getStdStringChunkFromCan(frameOf("00 00 01 2D 05 19 02 07 77 78 79 7A 08 00 00 00"), text);
    EXPECT_EQ(text, std::string(8, '\0') + "wxyz");
    getStdStringChunkFromCan(frameOf("00 00 01 2D 05 19 00 07 61 62 63 64 08 00 00 00"), text);
    EXPECT_EQ(text, std::string("abcd\0\0\0\0wxyz", 12));
    // A short chunk still writes its zero payload bytes; characters after it stay.
    getStdStringChunkFromCan(frameOf("00 00 01 2D 05 19 00 07 41 00 00 00 05 00 00 00"), text);
    EXPECT_EQ(text, std::string("A\0\0\0\0\0\0\0wxyz", 12));
    // Highest chunk number: the text grows to 1024 characters.
    getStdStringChunkFromCan(frameOf("00 00 01 2D 05 19 FF 07 31 32 33 34 08 00 00 00"), text);
    // Chunk 255 starts at 255·4 = 1020 and ends at 1024, and the text written before it stays in
    // place.
    EXPECT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.substr(1020), "1234");
    EXPECT_EQ(text.substr(8, 4), "wxyz");
    EXPECT_TRUE(m_writer.drain().empty());
}

// Only a position of 4 or above is the caller's own mistake; what the frame holds is not.
TEST(DecoderTest, UCharPositionBeyondThePayloadThrowsOutOfRange)
{
    struct Case
    {
        std::string frame;
        unsigned char position;
        std::string precondition;
    };
    // The type is checked before the position: a bool or uchar4 frame at position 4 or 255 throws
    // std::out_of_range, while a float frame at position 4 throws WrongDataTypeError instead.
    std::vector<Case> const cases = {
        {"00 00 01 2D 05 0A 00 07 01 02 03 04 05 00 00 00", 4, "position < 4"},
        {"00 00 01 2D 05 10 00 07 01 02 03 04 08 00 00 00", 4, "position < 4"},
        {"00 00 01 2D 05 10 00 07 01 02 03 04 08 00 00 00", 255, "position < 4"},
    };
    for (Case const& c : cases) {
        try {
            // The result is discarded; only the exception matters here.
            getUCharFromCan(frameOf(c.frame), c.position);
            ADD_FAILURE() << "no exception at position " << int(c.position);
        } catch (std::out_of_range const& error) {
            EXPECT_NE(std::string(error.what()).find(c.precondition), std::string::npos) << error.what();
        }
    }
}

// Every decoder on a frame of another type: one Error line, WrongDataTypeError, nothing changed.
TEST_F(CodecTest, WrongDataTypeLogsOneErrorAndThrows)
{
    std::string const floatFrame = "00 00 01 2D 05 02 00 07 3F 80 00 00 08 00 00 00";
    // A 29-bit frame, so that the log line shows the identifier with its width.
    std::string const intFrame = "80 00 01 9E 05 03 00 07 00 00 00 01 08 00 00 00";
    std::string const oneByteFrame = "00 00 01 2D 05 0A 00 07 01 02 03 04 05 00 00 00";
    std::string const gotFloat = ", but got 2 on ID (301, 11bit), ignoring.";
    std::string const gotInt = ", but got 3 on ID (414, 29bit), ignoring.";
    std::string const gotOneByte = ", but got 10 on ID (301, 11bit), ignoring.";
    // The chunk case must leave this text untouched when the type is wrong.
    std::string chunkText = "keep";

    struct Case
    {
        std::string name;
        std::string frame;
        std::function<void(can_t const&)> decode;
        std::string line;
    };
    std::vector<Case> const cases = {
        {"float", intFrame, [](can_t const& f) { getFloatFromCan(f); }, "Expected data type 2" + gotInt},
        {"double", intFrame, [](can_t const& f) { getDoubleFromCan(f); }, "Expected data type 2" + gotInt},
        {"index", intFrame, [](can_t const& f) { getIndexFromCan(f); }, "Expected data type 2" + gotInt},
        {"int", floatFrame, [](can_t const& f) { getIntFromCan(f); }, "Expected data type 3" + gotFloat},
        {"unsigned int", floatFrame, [](can_t const& f) { getUnsignedIntFromCan(f); },
         "Expected data type 4" + gotFloat},
        {"bool", floatFrame, [](can_t const& f) { getBoolFromCan(f); }, "Expected data type 10" + gotFloat},
        {"first short", floatFrame, [](can_t const& f) { getFirstUnsignedShortsFromCan(f); },
         "Expected data type 13" + gotFloat},
        {"second short", floatFrame, [](can_t const& f) { getSecondUnsignedShortsFromCan(f); },
         "Expected data type 13" + gotFloat},
        {"char4", floatFrame, [](can_t const& f) { getChar4FromCan(f); }, "Expected data type 15" + gotFloat},
        {"uchar", floatFrame, [](can_t const& f) { getUCharFromCan(f, 0); },
         "Expected data type 10 or 16" + gotFloat},
        {"uchar beyond the payload of another type", floatFrame, [](can_t const& f) { getUCharFromCan(f, 4); },
         "Expected data type 10 or 16" + gotFloat},
        // Bytes 1-3 exist only in a four-byte frame: a received one-byte frame is a wrong type.
        {"uchar position 1 of a one-byte frame", oneByteFrame, [](can_t const& f) { getUCharFromCan(f, 1); },
         "Expected data type 16" + gotOneByte},
        {"uchar position 3 of a one-byte frame", oneByteFrame, [](can_t const& f) { getUCharFromCan(f, 3); },
         "Expected data type 16" + gotOneByte},
        {"string", floatFrame, [](can_t const& f) { getStdStringFromCan(f); }, "Expected data type 100" + gotFloat},
        {"chunk", floatFrame, [&chunkText](can_t const& f) { getStdStringChunkFromCan(f, chunkText); },
         "Expected data type 25" + gotFloat},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Each decode receives a freshly parsed frame, and the captured log is drained after
            // every case, so the line count applies to that case alone.
            c.decode(frameOf(c.frame));
            ADD_FAILURE() << "no exception";
        } catch (WrongDataTypeError const& error) {
            // The exception carries no text; the explanation is found only in the single logged
            // Error line.
            EXPECT_STREQ(error.what(), "");
        }
        std::vector<LogEntry> const lines = m_writer.drain();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, L_ERROR);
        EXPECT_EQ(lines[0].message, c.line);
    }
    // A refused chunk does not resize or overwrite the target string.
    EXPECT_EQ(chunkText, "keep");
}

TEST_F(CodecTest, WrongDataTypeWritesCodesAsNumbers)
{
    // Codes that are printable characters must still appear as decimal numbers.
    EXPECT_THROW(getIntFromCan(frameOf("00 00 01 2D 05 41 00 07 00 00 00 00 08 00 00 00")), WrongDataTypeError);
    std::vector<LogEntry> const lines = m_writer.drain();
    ASSERT_EQ(lines.size(), 1u);
    // Code 65 is written as 65 and not as its character, and the wanted type 3 is given the same
    // way.
    EXPECT_EQ(lines[0].message, "Expected data type 3, but got 65 on ID (301, 11bit), ignoring.");
}

// ---- Node-service builders ------------------------------------------------------------

TEST(NodeServiceTest, BuildersWriteEveryByte)
{
    // Requests use identifier 128 and responses use 129, as the first stored byte 80 or 81 shows.
    can_Id_t const request(128, BIT11);
    can_Id_t const response(129, BIT11);
    canAS_Data_t const ids{{1, 3, 100, 0}};
    struct Case
    {
        std::string name;
        can_t frame;
        std::string bytes;
    };
    // Byte 4 takes the first argument, byte 5 the payload type, byte 6 a value fixed by each
    // builder, and byte 7 the last number before the identifier; the payload takes bytes 8-11.
    std::vector<Case> const cases = {
        {"DRS", writeDRSNodeServiceRequest(0, 301, 40, request), "00 00 00 80 00 04 64 28 00 00 01 2D 08 00 00 00"},
        {"DRS of a 29-bit identifier", writeDRSNodeServiceRequest(0, can_Id_t(301, BIT29).word(), 40, request),
         "00 00 00 80 00 04 64 28 80 00 01 2D 08 00 00 00"},
        {"DRS of an identifier with a width that is no member, its low bits BIT29's",
         writeDRSNodeServiceRequest(
             0, can_Id_t(301, static_cast<AS_IDwidth>(std::numeric_limits<long>::min() + 1)).word(), 40, request),
         "00 00 00 80 00 04 64 28 00 00 01 2D 08 00 00 00"},
        {"MCS", writeMCSNodeServiceRequest(9, 3, 1, 12, request), "00 00 00 80 09 0D 0D 0C 00 03 00 01 08 00 00 00"},
        {"MCS wide numbers", writeMCSNodeServiceRequest(9, 0xABCD, 0x1234, 12, request),
         "00 00 00 80 09 0D 0D 0C AB CD 12 34 08 00 00 00"},
        {"MIS", writeMISNodeServiceRequest(0, 12, request), "00 00 00 80 00 00 0C 0C 00 00 00 00 08 00 00 00"},
        {"NCS request", writeNCSNodeServiceRequest(0x01020304u, request),
         "00 00 00 80 00 04 66 00 01 02 03 04 08 00 00 00"},
        {"NCS response", writeNCSResponse(0x01020304u, 31, response), "00 00 00 81 00 04 66 1F 01 02 03 04 08 00 00 00"},
        {"IDS request", writeNodeServiceRequest(7, IDS, AS_NODATA, canAS_Data_t{}, 12, request),
         "00 00 00 80 07 00 00 0C 00 00 00 00 08 00 00 00"},
        {"IDS response", writeNodeServiceResponse(12, IDS, AS_UCHAR4, ids, 0, response),
         "00 00 00 81 0C 10 00 00 01 03 64 00 08 00 00 00"},
        {"MIS response", writeNodeServiceResponse(12, MIS, AS_ULONG, canAS_Data_t::fromUnsignedInt(0x80000005u), 0,
                                                  response),
         "00 00 00 81 0C 04 0C 00 80 00 00 05 08 00 00 00"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(toHex(c.frame), c.bytes) << c.name;
}

TEST(NodeServiceTest, RequestAndResponseBuildersAgree)
{
    canAS_Data_t const data{{0xDE, 0xAD, 0xBE, 0xEF}};
    can_t const request = writeNodeServiceRequest(4, STS, AS_ULONG, data, 9, can_Id_t(128, BIT11));
    can_t const response = writeNodeServiceResponse(4, STS, AS_ULONG, data, 9, can_Id_t(128, BIT11));
    // Given equal arguments and identifier, the request and response builders produce identical
    // bytes; the identifier alone decides what a frame is.
    EXPECT_EQ(toHex(request), toHex(response));
    EXPECT_EQ(toHex(request), "00 00 00 80 04 04 07 09 DE AD BE EF 08 00 00 00");
}

TEST(NodeServiceTest, DecodersReadBuiltFrames)
{
    can_t const drs = writeDRSNodeServiceRequest(0, 0x8000012Du, 3, can_Id_t(128, BIT11));
    // The word 0x8000012D read back and passed to fromWord gives 301 with the 29-bit width,
    // because bit 31 is the flag.
    EXPECT_EQ(can_Id_t::fromWord(getUnsignedIntFromCan(drs)), can_Id_t(301, BIT29));
    can_t const mcs = writeMCSNodeServiceRequest(2, 17, 0, 3, can_Id_t(128, BIT11));
    EXPECT_EQ(getFirstUnsignedShortsFromCan(mcs), 17);
    EXPECT_EQ(getSecondUnsignedShortsFromCan(mcs), 0);
    // 4000000000 exceeds INT_MAX and still round-trips, so the unsigned path never passes through
    // a signed int.
    EXPECT_EQ(getUnsignedIntFromCan(writeNCSResponse(4000000000u, 31, can_Id_t(129, BIT11))), 4000000000u);
}

} // namespace
} // namespace Zelk
