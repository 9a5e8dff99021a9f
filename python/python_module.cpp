#include "python/python_module.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/python/suite/indexing/vector_indexing_suite.hpp>

#include "node/receiverimpl.h"
#include "python/endingthread.h"
#include "python/func_wrapper_t.h"
#include "codec/identifierconstants.h"

using Zelk::can_Id_t;
using Zelk::Receiver;

namespace {

// The log is written out on every pass a script makes.
constexpr bool flushLogOnRun = true;

// Raises ValueError when `length` units of a sendDataS value do not fit one frame.
void refuseOverlongString(Py_ssize_t length, char const* what, char const* units)
{
    auto const longest = static_cast<Py_ssize_t>(Zelk::MAX_STRING_LENGTH);
    if (length > longest) {
        PyErr_Format(PyExc_ValueError, "sendDataS: a %s value has at most %zd %s, got %zd", what, longest, units,
                     length);
        boost::python::throw_error_already_set();
    }
}

// The binding library keeps an enumeration value in an int object of fixed size, so a
// value of more than two internal digits (2**60 and above) would be written past it and
// crash the interpreter. AS_IDwidth(...) takes 32-bit values, as on every target.
newfunc inheritedWidthNew = nullptr;

PyObject* checkedWidthNew(PyTypeObject* type, PyObject* args, PyObject* keywords)
{
    // Whatever int(...) makes of the arguments, then the range check on that number.
    boost::python::handle<> number(boost::python::allow_null(PyLong_Type.tp_new(&PyLong_Type, args, keywords)));
    if (!number)
        return nullptr;
    int overflow = 0;
    long long const value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "AS_IDwidth takes a value of 32 bits");
        return nullptr;
    }
    boost::python::handle<> checked(boost::python::allow_null(PyTuple_Pack(1, number.get())));
    if (!checked)
        return nullptr;
    return inheritedWidthNew(type, checked.get(), nullptr);
}

} // namespace

// A callback may be where the interpreter ends the thread (see EndingThread): the
// unwind stops here, before the binding library, once the pass or the subscription
// has unwound as for a callback that raised.
void createRunWrapper(Receiver& receiver)
{
    EndingThread::parkingAtItsEnd([&] { receiver.run(flushLogOnRun); });
}

// The reference holds the functor itself: Receiver::requestData would wrap a callback
// taking its value by copy into a second function layer, called for every value.
template <typename T>
void createWrapper(Receiver& receiver, can_Id_t id, boost::python::object function)
{
    EndingThread::parkingAtItsEnd([&] {
        receiver.impl()->requestData_<T>(id, boost::function<void (T const&)>(func_wrapper_t<T>(function)));
    });
}

template <typename T>
void createWrapperByRef(Receiver& receiver, can_Id_t id, boost::python::object function)
{
    createWrapper<T>(receiver, id, std::move(function));
}

template <typename T>
void createWriteWrapper(Receiver& receiver, can_Id_t id, T const& value)
{
    receiver.sendData(id, value);
}

void createWriteStringWrapper(Receiver& receiver, can_Id_t id, boost::python::object const& value)
{
    PyObject* const object = value.ptr();
    boost::python::handle<> bytes;
    if (PyUnicode_Check(object)) {
        refuseOverlongString(PyUnicode_GetLength(object), "string", "characters");
        // Raises UnicodeEncodeError for a character above U+00FF.
        bytes = boost::python::handle<>(PyUnicode_AsLatin1String(object));
    } else if (PyBytes_Check(object)) {
        // Scripts written for the first interpreter pass byte strings: sent as they are.
        refuseOverlongString(PyBytes_GET_SIZE(object), "bytes", "bytes");
        bytes = boost::python::handle<>(boost::python::borrowed(object));
    } else {
        PyErr_Format(PyExc_TypeError, "sendDataS: val must be str or bytes, not %.200s", Py_TYPE(object)->tp_name);
        boost::python::throw_error_already_set();
    }
    std::string const text(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    receiver.sendData(id, text);
}

void createWriteListWrapper(Receiver& receiver, can_Id_t id, boost::python::list& values)
{
    std::vector<float> elements;
    // The length is read again before each element: converting one may run Python code.
    for (boost::python::ssize_t i = 0; i < boost::python::len(values); ++i)
        elements.push_back(boost::python::extract<float>(values[i]));
    // More elements than one datagram carries: std::invalid_argument, raised as ValueError.
    receiver.sendData(id, elements);
}

BOOST_PYTHON_MODULE(libtarvex)
{
    namespace bp = boost::python;

    // Members stay inside the enumeration: scripts write AS_IDwidth.BIT29.
    bp::enum_<Zelk::AS_IDwidth> width("AS_IDwidth", "");
    auto* widthType = reinterpret_cast<PyTypeObject*>(width.ptr());
    inheritedWidthNew = widthType->tp_new;
    widthType->tp_new = &checkedWidthNew;
    PyType_Modified(widthType);
    width.value("BIT11", Zelk::BIT11).value("BIT29", Zelk::BIT29);

    bp::class_<can_Id_t>("can_Id_t", "", bp::init<unsigned int, Zelk::AS_IDwidth>(""))
        .def("__str__", &can_Id_t::toString, "");

    bp::class_<std::vector<float>>("vectorFloat", "", bp::init<>(""))
        .def(bp::vector_indexing_suite<std::vector<float>>());

    // Receiver(minConfigRevision): no node id yet, the network's multicast group.
    bp::class_<Receiver, boost::noncopyable>("Receiver", "", bp::init<unsigned char>(""))
        .def("run", &createRunWrapper, "")
        .def("requestDataI", &createWrapper<int>, (bp::arg("id"), bp::arg("function")), "")
        .def("requestDataF", &createWrapper<float>, (bp::arg("id"), bp::arg("function")), "")
        .def("requestDataD", &createWrapper<double>, (bp::arg("id"), bp::arg("function")), "")
        .def("requestDataB", &createWrapper<bool>, (bp::arg("id"), bp::arg("function")), "")
        .def("requestDataS", &createWrapperByRef<std::string>, (bp::arg("id"), bp::arg("function")), "")
        .def("requestDataVF", &createWrapperByRef<std::vector<float>>, (bp::arg("id"), bp::arg("function")), "")
        .def("sendDataI", &createWriteWrapper<int>, (bp::arg("id"), bp::arg("val")), "")
        .def("sendDataF", &createWriteWrapper<float>, (bp::arg("id"), bp::arg("val")), "")
        .def("sendDataD", &createWriteWrapper<double>, (bp::arg("id"), bp::arg("val")), "")
        .def("sendDataB", &createWriteWrapper<bool>, (bp::arg("id"), bp::arg("val")), "")
        .def("sendDataS", &createWriteStringWrapper, (bp::arg("id"), bp::arg("val")), "")
        .def("sendDataVF", &createWriteListWrapper, (bp::arg("id"), bp::arg("val")), "")
        .def("requestModule", &Receiver::requestModule, "");

#define TARVEX_REGISTER_IDENTIFIER(name, identifier, width, type)                  \
    bp::class_<Zelk::Ids::name, boost::noncopyable>(#name, "", bp::init<>("")) \
        .def("Id", &Zelk::Ids::name::Id, "")                                    \
        .staticmethod("Id");
    TARVEX_IDENTIFIER_CONSTANTS(TARVEX_REGISTER_IDENTIFIER)
#undef TARVEX_REGISTER_IDENTIFIER
}
