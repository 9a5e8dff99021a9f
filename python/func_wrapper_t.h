#pragma once

#include <string>
#include <vector>

#include <boost/python.hpp>

/**
 * Hands a value of type T to a Python callable: the callback that a data
 * reference holds for a Python subscriber. T is int, float, double, bool,
 * std::string or std::vector<float>.
 *
 * Every touch of the callable (call, copy, release) takes the interpreter lock
 * with PyGILState_Ensure and gives it back on every path, so it is safe on any
 * thread; in this module it always runs on the script's thread, which holds
 * the lock already.
 *
 * The value reaches Python as: int -> int, float and double -> float (a float
 * widened exactly), bool -> bool, std::string -> str with one character per
 * byte (Latin-1, full length, zero bytes included: no byte sequence can fail
 * to convert), std::vector<float> -> a new vectorFloat holding a copy.
 */
template <typename T>
class func_wrapper_t
{
public:
    /// Holds a counted reference to `callable`; any object is accepted, a
    /// non-callable one fails when it is called. The caller holds the lock.
    explicit func_wrapper_t(boost::python::object const& callable) : m_callable(callable.ptr())
    {
        Py_INCREF(m_callable);
    }

    func_wrapper_t(func_wrapper_t const& other) : m_callable(other.m_callable)
    {
        InterpreterLock lock;
        Py_INCREF(m_callable);
    }

    func_wrapper_t& operator=(func_wrapper_t const& other)
    {
        if (this != &other) {
            InterpreterLock lock;
            PyObject* const old = m_callable;
            Py_INCREF(other.m_callable);
            m_callable = other.m_callable;
            Py_DECREF(old);
        }
        return *this;
    }

    ~func_wrapper_t()
    {
        InterpreterLock lock;
        Py_DECREF(m_callable);
    }

    /**
     * Calls the callable with `value` as its one positional argument and drops
     * whatever it returns. When the conversion or the call fails (not
     * callable, or the callable raised), the Python error stays set and leaves
     * as boost::python::error_already_set, which the binding layer raises
     * again out of the method the script called. The argument is converted
     * from `value` before the call and this functor is not read after it, so
     * neither the Receiver's copy of the value nor the functor need outlive
     * the call.
     */
    void operator()(T const& value) const
    {
        // Runs for every value a pass delivers: plain C API calls, each new
        // reference dropped as soon as it is done with.
        InterpreterLock lock;
        PyObject* const argument = toPython(value);
        if (argument == nullptr)
            boost::python::throw_error_already_set();
        PyObject* const result = PyObject_CallOneArg(m_callable, argument);
        Py_DECREF(argument);
        if (result == nullptr)
            boost::python::throw_error_already_set();
        Py_DECREF(result);
    }

private:
    // Holds the interpreter lock for one scope, whether or not the thread held it before.
    class InterpreterLock
    {
    public:
        InterpreterLock() : m_state(PyGILState_Ensure()) {}
        ~InterpreterLock() { PyGILState_Release(m_state); }
        InterpreterLock(InterpreterLock const&) = delete;
        InterpreterLock& operator=(InterpreterLock const&) = delete;

    private:
        PyGILState_STATE m_state;
    };

    // New references; null with the Python error set on failure.
    static PyObject* toPython(int value) { return PyLong_FromLong(value); }
    static PyObject* toPython(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
    static PyObject* toPython(double value) { return PyFloat_FromDouble(value); }
    static PyObject* toPython(bool value) { return PyBool_FromLong(value ? 1 : 0); }
    static PyObject* toPython(std::string const& value)
    {
        return PyUnicode_DecodeLatin1(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
    }
    static PyObject* toPython(std::vector<float> const& value)
    {
        // The registered vectorFloat class's own conversion: a new object holding a copy.
        return boost::python::converter::registered<std::vector<float>>::converters.to_python(&value);
    }

    PyObject* m_callable; // owned reference; every touch under the lock
};
