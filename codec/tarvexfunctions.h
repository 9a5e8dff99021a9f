#pragma once

// CAN Aerospace frames as they travel between nodes: the 16-byte record, identifiers,
// data-type and node-service codes, and the pure functions that build and read frames.
// Everything here is a value operation without shared state; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Zelk {

// Width of a CAN identifier; the flag lives in bit 31 of the identifier word. Scripts can
// make any other 32-bit value (AS_IDwidth(7)): the fixed underlying type holds it without
// undefined behaviour, and long is what the Python binding converts through, so no value
// wraps onto BIT29. Every width but BIT29 is the 11-bit one.
enum AS_IDwidth : long
{
    BIT11 = 0,
    BIT29 = 1
};

// Data-type byte of a frame, numbered as in the CAN Aerospace data-type table
// (100 is in its user-defined range). Any byte value is representable.
enum AS_Type : unsigned char
{
    AS_NODATA = 0,   // no payload, four zero bytes
    AS_FLOAT = 2,    // IEEE single, big-endian
    AS_LONG = 3,     // signed 32-bit, big-endian
    AS_ULONG = 4,    // unsigned 32-bit, big-endian
    AS_UCHAR = 10,   // one unsigned byte in payload byte 0
    AS_USHORT2 = 13, // two unsigned 16-bit numbers, big-endian
    AS_CHAR4 = 15,   // four characters
    AS_UCHAR4 = 16,  // four unsigned bytes
    AS_ACHAR4 = 25,  // four characters, one chunk of a longer string
    AS_STRING = 100  // up to four characters; a fifth travels in the service-code byte
};

// Identifiers of the node-service frames: requests to a node, and its responses.
constexpr unsigned int SERVICE_REQUEST_ID = 128;
constexpr unsigned int SERVICE_RESPONSE_ID = 129;

// Node id of a node that has none yet, carried by its frames until the server (node 1)
// assigns one; also what a server answers when it has none left to assign.
constexpr unsigned char NO_NODE_ID = 255;

// Characters of the longest string one AS_STRING frame carries.
constexpr std::size_t MAX_STRING_LENGTH = 5;

// Node-service codes (service-code byte of frames on the service identifiers).
enum AS_ServiceCode : unsigned char
{
    IDS = 0,   // identification
    STS = 7,   // state transmission
    MIS = 12,  // module information
    MCS = 13,  // module configuration
    DRS = 100, // data request: asks for an identifier to be published
    NCS = 102  // node-id request and assignment, keyed by the requester's random number
};

// CAN identifier with its width flag. Holds one 32-bit word (identifier in bits 0-30,
// width flag in bit 31) stored in network byte order, exactly as bytes 0-3 of a frame.
// The identifier is never masked to 11 or 29 bits.
class can_Id_t
{
public:
    // Identifier 0, 11-bit.
    constexpr can_Id_t() : m_bytes{0, 0, 0, 0} {}

    // Bits 0-30 of `id` unchanged; bit 31 is set for BIT29 and cleared for any other width.
    constexpr can_Id_t(unsigned int id, AS_IDwidth width)
        : can_Id_t(fromWord((id & ~widthFlag) | (width == BIT29 ? widthFlag : 0u)))
    {
    }

    // The identifier word in host order, width flag in bit 31: the number whose
    // big-endian bytes are the stored bytes.
    static constexpr can_Id_t fromWord(std::uint32_t word)
    {
        can_Id_t result;
        result.m_bytes[0] = static_cast<unsigned char>(word >> 24);
        result.m_bytes[1] = static_cast<unsigned char>(word >> 16);
        result.m_bytes[2] = static_cast<unsigned char>(word >> 8);
        result.m_bytes[3] = static_cast<unsigned char>(word);
        return result;
    }
    constexpr std::uint32_t word() const
    {
        return (std::uint32_t{m_bytes[0]} << 24) | (std::uint32_t{m_bytes[1]} << 16) |
               (std::uint32_t{m_bytes[2]} << 8) | std::uint32_t{m_bytes[3]};
    }

    // BIT29 when bit 31 is set, else BIT11.
    constexpr AS_IDwidth idWidth() const { return (m_bytes[0] & 0x80u) != 0 ? BIT29 : BIT11; }

    // The identifier in host order with bit 31 cleared.
    constexpr unsigned int id() const { return word() & ~widthFlag; }

    // Orders by the stored bytes read as a little-endian number (byte 3 most significant,
    // byte 0 with the width flag least). NOT numeric order: 256 < 255, 556 < 302, and
    // BIT11 before BIT29 of the same number. Equivalent exactly when the words are equal.
    constexpr bool operator<(can_Id_t const& other) const { return orderKey() < other.orderKey(); }
    constexpr bool operator==(can_Id_t const& other) const { return word() == other.word(); }
    constexpr bool operator!=(can_Id_t const& other) const { return !(*this == other); }

    // "(301, 11bit)" or "(414, 29bit)": the text of an identifier in every log line.
    std::string toString() const;
    // Appends the text of toString() to `text`.
    void appendText(std::string& text) const;

private:
    static constexpr std::uint32_t widthFlag = 0x80000000u;

    constexpr std::uint32_t orderKey() const
    {
        return (std::uint32_t{m_bytes[3]} << 24) | (std::uint32_t{m_bytes[2]} << 16) |
               (std::uint32_t{m_bytes[1]} << 8) | std::uint32_t{m_bytes[0]};
    }

    unsigned char m_bytes[4]; // network byte order; byte 0 carries the width flag
};

// The four payload bytes of a frame (bytes 8-11), copied unchanged by the generic
// node-service builders: their byte order is the one the maker gave them.
struct canAS_Data_t
{
    unsigned char bytes[4];

    // The four bytes of `value`, most significant first (network byte order).
    static constexpr canAS_Data_t fromUnsignedInt(std::uint32_t value)
    {
        return canAS_Data_t{{static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                             static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)}};
    }
};

// Four characters carried whole in one AS_CHAR4 frame. Plain record: `char4 v{{'a','b','c','d'}}`.
struct char4
{
    char c[4]; // first to fourth character

    // "a:b:c:d": always 7 characters, each inserted as a character (a zero one too).
    std::string toString() const;

    bool operator==(char4 const& other) const
    {
        return c[0] == other.c[0] && c[1] == other.c[1] && c[2] == other.c[2] && c[3] == other.c[3];
    }
    bool operator!=(char4 const& other) const { return !(*this == other); }
};

// CAN Aerospace view of the eight message bytes 4-11.
struct canAerospaceMsg_t
{
    unsigned char nodeId;      // byte 4
    unsigned char dataType;    // byte 5, an AS_Type code
    unsigned char serviceCode; // byte 6: service code, vector index, fifth character or chunk number
    unsigned char messageCode; // byte 7
    canAS_Data_t data;         // bytes 8-11, numbers big-endian
};

// Bytes 4-11 of a frame; `aero` is the only view the system uses.
struct canMessage_t
{
    canAerospaceMsg_t aero;
};

// One CAN Aerospace frame. Its memory image is its wire image: a datagram is an array
// of these records, byte for byte. Every writer in this unit sets all 16 bytes.
struct can_t
{
    can_Id_t canId;         // bytes 0-3
    canMessage_t msg;       // bytes 4-11
    unsigned char dlc;      // byte 12: valid bytes counted from byte 4
    unsigned char reserved[3]; // bytes 13-15: zero when written, ignored when read
};

static_assert(sizeof(can_Id_t) == 4, "can_Id_t is the 4-byte identifier word");
static_assert(sizeof(canAS_Data_t) == 4, "payload is 4 bytes");
static_assert(sizeof(char4) == 4, "char4 fills one payload");
static_assert(sizeof(canAerospaceMsg_t) == 8, "message bytes 4-11");
static_assert(sizeof(can_t) == 16, "a frame record is 16 bytes on the wire");
static_assert(alignof(can_t) == 1, "records are packed back to back in a datagram");
static_assert(std::is_trivially_copyable<can_t>::value, "records are copied as raw bytes");
static_assert(std::is_standard_layout<can_t>::value, "record layout is the wire layout");
static_assert(std::is_trivially_copyable<can_Id_t>::value && std::is_standard_layout<can_Id_t>::value,
              "identifier is a raw 4-byte word");
static_assert(offsetof(can_t, canId) == 0, "canId at byte 0");
static_assert(offsetof(can_t, msg) == 4, "msg at byte 4");
static_assert(offsetof(canMessage_t, aero) == 0, "aero view covers msg");
static_assert(offsetof(canAerospaceMsg_t, nodeId) == 0, "nodeId at byte 4");
static_assert(offsetof(canAerospaceMsg_t, dataType) == 1, "dataType at byte 5");
static_assert(offsetof(canAerospaceMsg_t, serviceCode) == 2, "serviceCode at byte 6");
static_assert(offsetof(canAerospaceMsg_t, messageCode) == 3, "messageCode at byte 7");
static_assert(offsetof(canAerospaceMsg_t, data) == 4, "data at byte 8");
static_assert(offsetof(can_t, dlc) == 12, "dlc at byte 12");
static_assert(offsetof(can_t, reserved) == 13, "reserved bytes 13-15");

// Largest payload of one UDP datagram over IPv4: 65535 bytes less the 20-byte IPv4 and the
// 8-byte UDP header. The frames of one send travel in one datagram, so no send is longer.
constexpr std::size_t MAX_DATAGRAM_SIZE = 65507;
// Most elements of a vector that one send carries, a frame each: 4094.
constexpr std::size_t MAX_VECTOR_LENGTH = MAX_DATAGRAM_SIZE / sizeof(can_t);

// Thrown by a decoder that meets a frame of another data type, after it has logged one
// Error line with the details. what() is empty.
class WrongDataTypeError : public std::runtime_error
{
public:
    WrongDataTypeError();
};

// base^exponent in 32-bit arithmetic wrapping modulo 2^32 (ipow(2, 31) == INT_MIN,
// ipow(2, k) == 0 for k >= 32). A negative exponent gives 0.
int ipow(int base, int exponent);

// ---- Value encoders ------------------------------------------------------------------
// Each returns one complete data frame: bytes 0-3 the identifier word, byte 4 `nodeId`,
// byte 7 `messageCode`, unused payload bytes and bytes 13-15 zero. The message code
// always comes before the node id.

// AS_FLOAT, the value narrowed to IEEE single; dlc 8.
can_t writeToCan(can_Id_t id, double value, unsigned char messageCode, unsigned char nodeId);
// AS_FLOAT; dlc 8.
can_t writeToCan(can_Id_t id, float value, unsigned char messageCode, unsigned char nodeId);
// One vector element: AS_FLOAT, byte 6 = element index; dlc 8.
can_t writeToCan(can_Id_t id, float value, unsigned char index, unsigned char messageCode, unsigned char nodeId);
// AS_LONG, two's complement; dlc 8.
can_t writeToCan(can_Id_t id, int value, unsigned char messageCode, unsigned char nodeId);
// AS_LONG with byte 6 = index; dlc 8.
can_t writeToCan(can_Id_t id, int value, unsigned char index, unsigned char messageCode, unsigned char nodeId);
// AS_UCHAR, byte 8 = 1 or 0; dlc 5.
can_t writeToCan(can_Id_t id, bool value, unsigned char messageCode, unsigned char nodeId);
// AS_CHAR4, the four characters in order; dlc 8.
can_t writeToCan(can_Id_t id, char4 const& value, unsigned char messageCode, unsigned char nodeId);
// AS_STRING, 0 to MAX_STRING_LENGTH (5) characters: characters 1-4 in the payload, the
// fifth in byte 6; dlc 4 + length. Throws std::invalid_argument (text carries
// "strlen <= 5") for a longer string; no frame is produced.
can_t writeToCan(can_Id_t id, std::string const& value, unsigned char messageCode, unsigned char nodeId);
// AS_ACHAR4 chunk of 0 to 4 characters, byte 6 = chunk number (it carries characters
// 4*index .. 4*index+3 of the whole text); dlc 4 + length. Throws std::invalid_argument
// (text carries "strlen <= 4") for a longer chunk.
can_t writeToCan(can_Id_t id, std::string const& value, unsigned char index, unsigned char messageCode,
                 unsigned char nodeId);
// A character pointer would otherwise pick the bool overload; these forward to the
// std::string forms (a null pointer is an empty string).
can_t writeToCan(can_Id_t id, char const* value, unsigned char messageCode, unsigned char nodeId);
can_t writeToCan(can_Id_t id, char const* value, unsigned char index, unsigned char messageCode,
                 unsigned char nodeId);

// ---- Value decoders ------------------------------------------------------------------
// Each reads a frame of its accepted data type. On any other type it logs one Error line
// ("Expected data type <n>, but got <m> on ID <id>, ignoring.") and throws
// WrongDataTypeError; nothing is returned or changed. Only getStdStringFromCan looks at dlc.

float getFloatFromCan(can_t const& can);              // AS_FLOAT
double getDoubleFromCan(can_t const& can);            // AS_FLOAT, widened exactly
unsigned char getIndexFromCan(can_t const& can);      // AS_FLOAT: byte 6, the vector element index
int getIntFromCan(can_t const& can);                  // AS_LONG
unsigned int getUnsignedIntFromCan(can_t const& can); // AS_ULONG
bool getBoolFromCan(can_t const& can);                // AS_UCHAR: true exactly when byte 8 is 1
unsigned short getFirstUnsignedShortsFromCan(can_t const& can);  // AS_USHORT2, bytes 8-9
unsigned short getSecondUnsignedShortsFromCan(can_t const& can); // AS_USHORT2, bytes 10-11
char4 getChar4FromCan(can_t const& can);              // AS_CHAR4

// AS_UCHAR or AS_UCHAR4: payload byte `position`. A frame of neither type is refused at
// any position ("Expected data type 10 or 16"). Position 0 reads either type. Position 4
// or above is the caller's mistake and throws std::out_of_range ("position < 4").
// Positions 1 to 3 exist only in an AS_UCHAR4 frame: an AS_UCHAR frame is refused like a
// wrong type ("Expected data type 16, but got 10 ...").
unsigned char getUCharFromCan(can_t const& can, unsigned char position);

// AS_STRING: dlc - 4 characters (payload bytes, the fifth from byte 6, zero characters
// beyond). dlc 4 gives "" whatever the data type, without a log line; an AS_STRING frame
// with dlc below 4 also gives "".
std::string getStdStringFromCan(can_t const& can);

// AS_ACHAR4: writes the four payload bytes at offset 4 * byte 6 of `text`, first
// lengthening it with zero characters as needed. On the wrong type `text` is unchanged.
void getStdStringChunkFromCan(can_t const& can, std::string& text);

// The data-type byte, untested.
AS_Type getASDataTypeFromCan(can_t const& can);

// ---- Node-service frame builders -----------------------------------------------------
// Each returns a complete frame: bytes 0-3 the identifier word (callers pass 128 for
// requests and 129 for responses, 11-bit), dlc 8, bytes 13-15 zero.

// Generic request: payload copied unchanged (no byte-order conversion).
can_t writeNodeServiceRequest(unsigned char nodeId, unsigned char serviceCode, AS_Type dataType, canAS_Data_t data,
                              unsigned char messageCode, can_Id_t id);
// Generic response: byte-identical to the request builder for the same arguments.
can_t writeNodeServiceResponse(unsigned char nodeId, unsigned char serviceCode, AS_Type dataType, canAS_Data_t data,
                               unsigned char messageCode, can_Id_t id);
// DRS, AS_ULONG, `value` big-endian.
can_t writeDRSNodeServiceRequest(unsigned char nodeId, unsigned int value, unsigned char messageCode, can_Id_t id);
// MCS, AS_USHORT2: module big-endian in bytes 8-9, mode in bytes 10-11.
can_t writeMCSNodeServiceRequest(unsigned char nodeId, unsigned short module, unsigned short mode,
                                 unsigned char messageCode, can_Id_t id);
// MIS, AS_NODATA, zero payload.
can_t writeMISNodeServiceRequest(unsigned char nodeId, unsigned char messageCode, can_Id_t id);
// NCS request: node 0, AS_ULONG, request number big-endian, message code 0.
can_t writeNCSNodeServiceRequest(unsigned int requestNumber, can_Id_t id);
// NCS response: node 0, AS_ULONG, request number big-endian, message code = assigned node id.
can_t writeNCSResponse(unsigned int requestNumber, unsigned char nodeId, can_Id_t id);

} // namespace Zelk
