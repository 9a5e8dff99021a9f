/*
 * Builds and reads CAN Aerospace frames. Every encoder starts from frameHeader, which zeroes all
 * 16 bytes and fills the identifier, header bytes and dlc; the caller then places the payload.
 * Numbers travel as a 32-bit word, written big-endian by canAS_Data_t::fromUnsignedInt and read
 * back by readWord. Each decoder first checks the data-type byte through requireType, which on a
 * mismatch goes to wrongDataType to log and throw, so a decoder either returns a value or throws
 * WrongDataTypeError. The node-service builders all end in writeNodeServiceRequest, and no state
 * survives between calls.
 */
#include "codec/tarvexfunctions.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include "log/log.h"

namespace Zelk {

namespace {

// Four header bytes plus the four payload bytes, since dlc counts from byte 4.
constexpr unsigned char numericDlc = 8;
// Four header bytes plus payload byte 0 only.
constexpr unsigned char boolDlc = 5;
constexpr unsigned char headerDlc = 4; // bytes 4-7; payload bytes are counted on top
// Bounds every payload copy so that nothing is written or read past byte 11.
constexpr std::size_t payloadSize = 4;
// Equal to payloadSize, so a chunk needs no clamping when copied, unlike the five-character string
// form.
constexpr std::size_t maxChunkLength = 4;

// Every frame starts from all 16 bytes zero, so unused payload and bytes 13-15 stay zero.
can_t frameHeader(can_Id_t id, unsigned char nodeId, AS_Type dataType, unsigned char serviceCode,
                  unsigned char messageCode, unsigned char dlc)
{
    can_t frame{};
    frame.canId = id;
    frame.msg.aero.nodeId = nodeId;
    frame.msg.aero.dataType = dataType;
    frame.msg.aero.serviceCode = serviceCode;
    frame.msg.aero.messageCode = messageCode;
    // Only dlc is set here; the payload is filled by the caller, which must keep the two
    // consistent.
    frame.dlc = dlc;
    return frame;
}

std::uint32_t floatBits(float value)
{
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof value, "IEEE single is 32 bits");
    // memcpy is the defined way to take a float's bit pattern; casting the pointer would break
    // aliasing rules. For example, 1.0f gives 0x3F800000.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Reads payload bytes 8-11 as big-endian, the reverse of fromUnsignedInt: bytes 00 00 01 2C read
// as 300.
std::uint32_t readWord(can_t const& can)
{
    unsigned char const* b = can.msg.aero.data.bytes;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

unsigned short readShort(can_t const& can, std::size_t offset)
{
    unsigned char const* b = can.msg.aero.data.bytes + offset;
    // Byte at offset is the high half: bytes 0x01 0x02 give 258. Offset 0 reads bytes 8-9 and
    // offset 2 reads bytes 10-11.
    return static_cast<unsigned short>((b[0] << 8) | b[1]);
}

can_t numericFrame(can_Id_t id, AS_Type dataType, std::uint32_t word, unsigned char serviceCode,
                   unsigned char messageCode, unsigned char nodeId)
{
    can_t frame = frameHeader(id, nodeId, dataType, serviceCode, messageCode, numericDlc);
    frame.msg.aero.data = canAS_Data_t::fromUnsignedInt(word);
    return frame;
}

// Logs the one Error line of a frame with an unexpected data type, then throws.
// `expected` is the decimal text of the accepted code(s).
[[noreturn]] void wrongDataType(can_t const& can, std::string const& expected)
{
    // Logs before throwing, so the line is written even when the caller catches the exception and
    // goes on.
    Log() << Log::Error << std::string("Expected data type ") << expected << std::string(", but got ")
          << static_cast<int>(can.msg.aero.dataType) << std::string(" on ID ") << can.canId.toString()
          << std::string(", ignoring.") << Log::endl;
    throw WrongDataTypeError();
}

void requireType(can_t const& can, AS_Type accepted)
{
    // wrongDataType never returns, so requireType returns only when the type matches.
    if (can.msg.aero.dataType != accepted)
        wrongDataType(can, std::to_string(static_cast<int>(accepted)));
}

// Both texts go into the exception message, where callers can look for them.
constexpr char stringPrecondition[] = "strlen <= 5";
constexpr char chunkPrecondition[] = "strlen <= 4";

} // namespace

std::string can_Id_t::toString() const
{
    std::string text;
    appendText(text);
    return text;
}

void can_Id_t::appendText(std::string& text) const
{
    // digits10 + 1 characters hold every unsigned int: for 32 bits that is 10, enough for
    // 4294967295. to_chars writes no terminator, so the length comes from the returned end
    // pointer.
    char digits[std::numeric_limits<unsigned int>::digits10 + 1];
    char* const end = std::to_chars(std::begin(digits), std::end(digits), id()).ptr;
    text += '(';
    text.append(digits, static_cast<std::size_t>(end - digits));
    // Identifier 414 with bit 31 set appends "(414, 29bit)".
    text += idWidth() == BIT29 ? ", 29bit)" : ", 11bit)";
}

std::string char4::toString() const
{
    std::string text;
    // Four characters and three colons.
    text.reserve(7);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0)
            text += ':';
        text += c[i];
    }
    return text;
}

// The message stays empty because wrongDataType has already logged the details.
WrongDataTypeError::WrongDataTypeError() : std::runtime_error("") {}

int ipow(int base, int exponent)
{
    // A negative exponent gives 0 rather than a fraction: ipow(2, -1) is 0.
    if (exponent < 0)
        return 0;
    // Unsigned arithmetic: products wrap modulo 2^32 without undefined behaviour.
    std::uint32_t result = 1;
    std::uint32_t factor = static_cast<std::uint32_t>(base);
    unsigned int remaining = static_cast<unsigned int>(exponent);
    // Square-and-multiply over the exponent's bits. For ipow(3, 5), 5 is binary 101: result
    // becomes 3, factor 9, the zero bit is skipped, factor becomes 81, and result becomes 243.
    while (remaining != 0) {
        if ((remaining & 1u) != 0)
            result *= factor;
        remaining >>= 1;
        // Skips the square after the last bit, which would never be used.
        if (remaining != 0)
            factor *= factor;
    }
    return static_cast<int>(result);
}

// ---- Value encoders ------------------------------------------------------------------

can_t writeToCan(can_Id_t id, double value, unsigned char messageCode, unsigned char nodeId)
{
    // Narrowed to float first, so any precision beyond single is lost on the wire.
    return writeToCan(id, static_cast<float>(value), messageCode, nodeId);
}

can_t writeToCan(can_Id_t id, float value, unsigned char messageCode, unsigned char nodeId)
{
    return numericFrame(id, AS_FLOAT, floatBits(value), 0, messageCode, nodeId);
}

can_t writeToCan(can_Id_t id, float value, unsigned char index, unsigned char messageCode, unsigned char nodeId)
{
    // The element index rides in byte 6, where getIndexFromCan reads it back.
    return numericFrame(id, AS_FLOAT, floatBits(value), index, messageCode, nodeId);
}

can_t writeToCan(can_Id_t id, int value, unsigned char messageCode, unsigned char nodeId)
{
    // The cast keeps the two's complement pattern: -1 becomes 0xFFFFFFFF and travels as FF FF FF
    // FF.
    return numericFrame(id, AS_LONG, static_cast<std::uint32_t>(value), 0, messageCode, nodeId);
}

can_t writeToCan(can_Id_t id, int value, unsigned char index, unsigned char messageCode, unsigned char nodeId)
{
    return numericFrame(id, AS_LONG, static_cast<std::uint32_t>(value), index, messageCode, nodeId);
}

can_t writeToCan(can_Id_t id, bool value, unsigned char messageCode, unsigned char nodeId)
{
    can_t frame = frameHeader(id, nodeId, AS_UCHAR, 0, messageCode, boolDlc);
    // Only 0 or 1 is written; getBoolFromCan treats any byte but 1 as false.
    frame.msg.aero.data.bytes[0] = value ? 1 : 0;
    return frame;
}

can_t writeToCan(can_Id_t id, char4 const& value, unsigned char messageCode, unsigned char nodeId)
{
    can_t frame = frameHeader(id, nodeId, AS_CHAR4, 0, messageCode, numericDlc);
    // All four characters are copied as they are, with no terminator.
    std::memcpy(frame.msg.aero.data.bytes, value.c, payloadSize);
    return frame;
}

can_t writeToCan(can_Id_t id, std::string const& value, unsigned char messageCode, unsigned char nodeId)
{
    // The string reaches us unchecked from scripts: refuse it without ending the process.
    if (value.size() > MAX_STRING_LENGTH)
        throw std::invalid_argument("writeToCan: string of " + std::to_string(value.size()) +
                                    " characters breaks " + stringPrecondition);
    // The length check above bounds the size to 5, so it fits the byte. "ABCDE" gives payload
    // "ABCD", 'E' in byte 6 and dlc 9. "AB" gives payload 'A','B',0,0, byte 6 zero and dlc 6. ""
    // gives dlc 4 and a zero payload.
    unsigned char const length = static_cast<unsigned char>(value.size());
    unsigned char const fifth = length == MAX_STRING_LENGTH ? static_cast<unsigned char>(value[4]) : 0;
    can_t frame = frameHeader(id, nodeId, AS_STRING, fifth, messageCode, headerDlc + length);
    // At length 5 only four characters go into the payload; the fifth is already in byte 6.
    std::memcpy(frame.msg.aero.data.bytes, value.data(), std::min<std::size_t>(length, payloadSize));
    return frame;
}

can_t writeToCan(can_Id_t id, std::string const& value, unsigned char index, unsigned char messageCode,
                 unsigned char nodeId)
{
    // Throws before any frame is built.
    if (value.size() > maxChunkLength)
        throw std::invalid_argument("writeToCan: chunk of " + std::to_string(value.size()) +
                                    " characters breaks " + chunkPrecondition);
    unsigned char const length = static_cast<unsigned char>(value.size());
    // The chunk number in byte 6 places the text at offset 4 * index on reading. "abcdefghij"
    // travels as "abcd" with index 0, "efgh" with index 1 and "ij" with index 2 and dlc 6.
    can_t frame = frameHeader(id, nodeId, AS_ACHAR4, index, messageCode, headerDlc + length);
    std::memcpy(frame.msg.aero.data.bytes, value.data(), length);
    return frame;
}

can_t writeToCan(can_Id_t id, char const* value, unsigned char messageCode, unsigned char nodeId)
{
    // A null pointer becomes "", which produces a dlc 4 AS_STRING frame.
    return writeToCan(id, std::string(value != nullptr ? value : ""), messageCode, nodeId);
}

can_t writeToCan(can_Id_t id, char const* value, unsigned char index, unsigned char messageCode,
                 unsigned char nodeId)
{
    return writeToCan(id, std::string(value != nullptr ? value : ""), index, messageCode, nodeId);
}

// ---- Value decoders ------------------------------------------------------------------

float getFloatFromCan(can_t const& can)
{
    requireType(can, AS_FLOAT);
    std::uint32_t const bits = readWord(can);
    float value;
    // The reverse of floatBits: the received bit pattern becomes the float.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double getDoubleFromCan(can_t const& can)
{
    // Every float converts to double exactly.
    return static_cast<double>(getFloatFromCan(can));
}

unsigned char getIndexFromCan(can_t const& can)
{
    // Only AS_FLOAT frames are accepted, so the index of an AS_LONG element is refused here.
    requireType(can, AS_FLOAT);
    return can.msg.aero.serviceCode;
}

int getIntFromCan(can_t const& can)
{
    requireType(can, AS_LONG);
    // Two's complement bit pattern; the conversion is exact in C++ on this platform.
    return static_cast<int>(readWord(can));
}

unsigned int getUnsignedIntFromCan(can_t const& can)
{
    requireType(can, AS_ULONG);
    return readWord(can);
}

bool getBoolFromCan(can_t const& can)
{
    requireType(can, AS_UCHAR);
    // Any byte other than 1, such as 2 or 255, reads as false.
    return can.msg.aero.data.bytes[0] == 1;
}

unsigned short getFirstUnsignedShortsFromCan(can_t const& can)
{
    requireType(can, AS_USHORT2);
    // The first short is the module of an MCS request and the second its mode, the order
    // writeMCSNodeServiceRequest packs them in.
    return readShort(can, 0);
}

unsigned short getSecondUnsignedShortsFromCan(can_t const& can)
{
    requireType(can, AS_USHORT2);
    return readShort(can, 2);
}

char4 getChar4FromCan(can_t const& can)
{
    requireType(can, AS_CHAR4);
    char4 value;
    // All four bytes are copied whatever the dlc says.
    std::memcpy(value.c, can.msg.aero.data.bytes, payloadSize);
    return value;
}

unsigned char getUCharFromCan(can_t const& can, unsigned char position)
{
    unsigned char const type = can.msg.aero.dataType;
    // The type is tested before the position, so a frame of another type is refused even at an
    // out-of-range position.
    if (type != AS_UCHAR && type != AS_UCHAR4)
        wrongDataType(can, std::to_string(static_cast<int>(AS_UCHAR)) + " or " +
                               std::to_string(static_cast<int>(AS_UCHAR4)));
    if (position == 0)
        return can.msg.aero.data.bytes[0];
    if (position >= payloadSize)
        throw std::out_of_range("getUCharFromCan: position " + std::to_string(position) +
                                " breaks position < 4");
    // Whether bytes 1-3 exist is the received frame's business, not the caller's: a
    // one-byte frame here is a wrong type, dropped like any other.
    requireType(can, AS_UCHAR4);
    return can.msg.aero.data.bytes[position];
}

std::string getStdStringFromCan(can_t const& can)
{
    if (can.msg.aero.dataType != AS_STRING) {
        if (can.dlc == headerDlc)
            return std::string(); // a frame of length 4 reads as "" whatever its type
        wrongDataType(can, std::to_string(static_cast<int>(AS_STRING)));
    }
    // No valid length below 4: read as empty rather than from a negative difference.
    if (can.dlc <= headerDlc)
        return std::string();
    // dlc 9 gives five characters, the fifth taken from byte 6. dlc 6 gives two. dlc 12 gives
    // eight, of which characters 4-7 stay zero, because only four payload bytes are copied and
    // byte 6 is used only at length 5.
    std::size_t const length = can.dlc - headerDlc;
    std::string text(length, '\0');
    std::memcpy(&text[0], can.msg.aero.data.bytes, std::min(length, payloadSize));
    if (length == MAX_STRING_LENGTH)
        text[4] = static_cast<char>(can.msg.aero.serviceCode);
    return text;
}

void getStdStringChunkFromCan(can_t const& can, std::string& text)
{
    requireType(can, AS_ACHAR4);
    // Chunk 2 lands at offset 8, and the text grows to 12 characters if shorter. Each chunk writes
    // its own slot, so chunks may arrive in any order, and a chunk not received leaves zeros. All
    // four bytes are copied whatever the dlc, so a short final chunk brings its zero padding
    // along.
    std::size_t const offset = payloadSize * can.msg.aero.serviceCode;
    if (text.size() < offset + payloadSize)
        text.resize(offset + payloadSize, '\0');
    text.replace(offset, payloadSize, reinterpret_cast<char const*>(can.msg.aero.data.bytes), payloadSize);
}

AS_Type getASDataTypeFromCan(can_t const& can)
{
    // Any byte is returned, including values outside the named codes.
    return static_cast<AS_Type>(can.msg.aero.dataType);
}

// ---- Node-service frame builders -----------------------------------------------------

can_t writeNodeServiceRequest(unsigned char nodeId, unsigned char serviceCode, AS_Type dataType, canAS_Data_t data,
                              unsigned char messageCode, can_Id_t id)
{
    // dlc is 8 for every service frame, AS_NODATA included.
    can_t frame = frameHeader(id, nodeId, dataType, serviceCode, messageCode, numericDlc);
    frame.msg.aero.data = data;
    return frame;
}

can_t writeNodeServiceResponse(unsigned char nodeId, unsigned char serviceCode, AS_Type dataType, canAS_Data_t data,
                               unsigned char messageCode, can_Id_t id)
{
    // The result is the same bytes; only the identifier the caller passes tells a request from a
    // response.
    return writeNodeServiceRequest(nodeId, serviceCode, dataType, data, messageCode, id);
}

can_t writeDRSNodeServiceRequest(unsigned char nodeId, unsigned int value, unsigned char messageCode, can_Id_t id)
{
    return writeNodeServiceRequest(nodeId, DRS, AS_ULONG, canAS_Data_t::fromUnsignedInt(value), messageCode, id);
}

can_t writeMCSNodeServiceRequest(unsigned char nodeId, unsigned short module, unsigned short mode,
                                 unsigned char messageCode, can_Id_t id)
{
    // Module 3 and mode 1 give the word 0x00030001, which travels as 00 03 00 01.
    std::uint32_t const word = (std::uint32_t{module} << 16) | std::uint32_t{mode};
    return writeNodeServiceRequest(nodeId, MCS, AS_USHORT2, canAS_Data_t::fromUnsignedInt(word), messageCode, id);
}

can_t writeMISNodeServiceRequest(unsigned char nodeId, unsigned char messageCode, can_Id_t id)
{
    // The value-initialised data leaves all four payload bytes zero.
    return writeNodeServiceRequest(nodeId, MIS, AS_NODATA, canAS_Data_t{}, messageCode, id);
}

can_t writeNCSNodeServiceRequest(unsigned int requestNumber, can_Id_t id)
{
    // The node id and message code are 0; the request number is what lets the requester recognise
    // the answer.
    return writeNodeServiceRequest(0, NCS, AS_ULONG, canAS_Data_t::fromUnsignedInt(requestNumber), 0, id);
}

can_t writeNCSResponse(unsigned int requestNumber, unsigned char nodeId, can_Id_t id)
{
    // The assigned node id travels in the message-code byte, while the node-id byte stays 0; the
    // requester matches the response by its request number.
    return writeNodeServiceResponse(0, NCS, AS_ULONG, canAS_Data_t::fromUnsignedInt(requestNumber), nodeId, id);
}

} // namespace Zelk
