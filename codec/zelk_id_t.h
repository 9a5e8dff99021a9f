#pragma once

#include "codec/tarvexfunctions.h"

namespace Zelk {

/**
 * One identifier of the simulation network as a type: `Id()` gives its
 * `can_Id_t` (number `id`, width `width`). `T` is the value type the network
 * carries under it (int, float, bool, std::string or std::vector<float>); it
 * only tells the user which subscription and send fit, nothing here uses it.
 */
template <typename T, unsigned int id, AS_IDwidth width>
class zelk_Id_t
{
public:
    using value_type = T;

    /// A new identifier value on every call.
    static can_Id_t Id() { return can_Id_t(id, width); }
};

} // namespace Zelk
