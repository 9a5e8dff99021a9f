#pragma once

// The functions that the methods of the Python class `Receiver` are bound to.
// Each runs on the calling script's thread with the interpreter lock held and
// never releases it, so every callback runs inside `run()` (or, once with the
// zero value, inside the subscription method). `receiver` is the native
// Receiver held by the Python object the method is called on; it is taken by
// reference so that the binding refuses None (`Receiver.run(None)`) with a
// TypeError instead of handing over a null pointer.

#include <boost/python.hpp>

#include "codec/tarvexfunctions.h"
#include "node/receiver.h"

/**
 * `run()`: one pass of the node, with the log written out. When the interpreter,
 * finalising, ends the thread inside a callback, the pass unwinds as for a
 * callback that raised and the thread then sleeps here until the process exits
 * (see EndingThread); the same holds for the subscriptions' first call.
 */
void createRunWrapper(Zelk::Receiver& receiver);

/**
 * `requestDataI/F/D/B(id, function)`, T = int, float, double, bool: subscribes
 * `function` (any object) to `id`. It is called once with the zero value of T
 * before this returns; if that call fails (not callable, or it raised), the
 * Python error leaves this function and nothing is registered or sent.
 */
template <typename T>
void createWrapper(Zelk::Receiver& receiver, Zelk::can_Id_t id, boost::python::object function);

/// `requestDataS/VF(id, function)`, T = std::string, std::vector<float>: as
/// createWrapper, with a callback that takes the value by reference.
template <typename T>
void createWrapperByRef(Zelk::Receiver& receiver, Zelk::can_Id_t id, boost::python::object function);

/// `sendDataI/F/D/B(id, val)`: sends `value` for `id` (nothing when `id` is not subscribed).
template <typename T>
void createWriteWrapper(Zelk::Receiver& receiver, Zelk::can_Id_t id, T const& value);

/**
 * `sendDataS(id, val)`: sends `value`, a str with one byte per character
 * (Latin-1) or a bytes object as it is. Raises ValueError and sends nothing
 * for more than five characters or bytes, UnicodeEncodeError (a ValueError)
 * for a character above U+00FF, and TypeError for any other type, bytearray
 * included, which the module refused under the first interpreter too.
 */
void createWriteStringWrapper(Zelk::Receiver& receiver, Zelk::can_Id_t id, boost::python::object const& value);

/**
 * `sendDataVF(id, val)`: sends the elements of the list, each converted to
 * float (int and float accepted), in one datagram. An element that does not
 * convert raises TypeError and nothing is sent.
 */
void createWriteListWrapper(Zelk::Receiver& receiver, Zelk::can_Id_t id, boost::python::list& values);
