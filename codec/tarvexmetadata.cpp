#include "codec/tarvexmetadata.h"

#include <ostream>

#include "log/log.h"

namespace Zelk {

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
    Log() << Log::Info << std::string("Lost ") << lost << std::string(" packets on ID ") << m_id.toString()
          << Log::endl;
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
