#include "codec/tarvexmetadata.h"

#include <charconv>
#include <iterator>
#include <limits>
#include <ostream>

#include "log/defaultlogger.h"
#include "log/log.h"
#include "log/logwriter.h"

namespace Zelk {

namespace {

// The text of a lost-packet notice, composed when the log is drained: a notice posted on
// the receive thread costs no formatting there. `word` is the identifier's word.
void composeLostPackets(std::string& message, std::uint32_t word, std::uint32_t lost)
{
    char digits[std::numeric_limits<std::uint32_t>::digits10 + 1];
    char* const end = std::to_chars(std::begin(digits), std::end(digits), lost).ptr;
    message += "Lost ";
    message.append(digits, static_cast<std::size_t>(end - digits));
    message += " packets on ID ";
    can_Id_t::fromWord(word).appendText(message);
}

} // namespace

TarvexMetadata::TarvexMetadata(can_Id_t id, unsigned char nodeId) : m_nodeId(nodeId), m_id(id), m_messageCode(0)
{
}

unsigned char TarvexMetadata::increaseMessageCode() const
{
    // unsigned char arithmetic wraps modulo 256: 255 is followed by 0.
    m_messageCode = static_cast<unsigned char>(m_messageCode + 1);
    return m_messageCode;
}

bool TarvexMetadata::checkMessageCode(unsigned char received) const
{
    unsigned char const expected = increaseMessageCode();
    if (received == expected)
        return true;
    // 8-bit distance, never negative: a repeated code reads as 255 lost.
    unsigned int const lost = static_cast<unsigned char>(received - expected);
    // "Lost <n> packets on ID <id>", an Info line.
    Singleton::getLogger()->postDeferred(L_INFO, &composeLostPackets, m_id.word(), lost);
    // Follow the sender so the next frame of the new sequence is accepted silently.
    m_messageCode = received;
    return false;
}

std::ostream& operator<<(std::ostream& stream, TarvexMetadata const& metadata)
{
    return stream << metadata.id().toString();
}

Log& operator<<(Log& log, TarvexMetadata const& metadata)
{
    return log << metadata.id().toString();
}

} // namespace Zelk
