"""What a script finds when it imports libtarvex, and how calls are checked."""

import os
import subprocess
import sys
import textwrap

import pytest

from test_identifiers import IDENTIFIERS

# What the interpreter gives every extension module.
MODULE_DUNDERS = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_the_namespace_holds_exactly_the_registered_names_in_order(libtarvex):
    names = list(vars(libtarvex))
    assert set(n for n in names if n.startswith("__")) <= MODULE_DUNDERS
    registered = [n for n in names if not n.startswith("__")]
    assert registered == ["AS_IDwidth", "can_Id_t", "vectorFloat", "Receiver"] + [row[0] for row in IDENTIFIERS]


def test_widths_live_inside_their_enumeration(libtarvex):
    assert not hasattr(libtarvex, "BIT11")
    assert not hasattr(libtarvex, "BIT29")
    assert libtarvex.AS_IDwidth.BIT11 == 0
    assert libtarvex.AS_IDwidth.BIT29 == 1
    assert isinstance(libtarvex.AS_IDwidth.BIT29, libtarvex.AS_IDwidth)


def test_an_identifier_prints_its_number_and_width(libtarvex):
    assert str(libtarvex.can_Id_t(311, libtarvex.AS_IDwidth.BIT11)) == "(311, 11bit)"
    assert str(libtarvex.can_Id_t(1532, libtarvex.AS_IDwidth.BIT29)) == "(1532, 29bit)"
    assert str(libtarvex.can_Id_t(5000, libtarvex.AS_IDwidth.BIT11)) == "(5000, 11bit)"


@pytest.mark.parametrize("args, error", [
    ((311, 0), TypeError),                     # a plain int is no width
    ((311, 1), TypeError),
    ((311,), TypeError),
    ((), TypeError),
    ((-1, "BIT11"), OverflowError),
    ((2 ** 32, "BIT11"), OverflowError),
])
def test_identifier_construction_refuses(libtarvex, args, error):
    args = tuple(getattr(libtarvex.AS_IDwidth, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(error):
        libtarvex.can_Id_t(*args)


def test_vector_float_is_a_list_like_copy(libtarvex):
    v = libtarvex.vectorFloat()
    assert len(v) == 0
    v.append(1.5)
    v.extend([2, 3.25])
    assert len(v) == 3 and v[0] == 1.5 and list(v) == [1.5, 2.0, 3.25]
    assert 2.0 in v
    v[1] = 7
    del v[0]
    assert list(v) == [7.0, 3.25]
    assert list(v[0:1]) == [7.0]


@pytest.mark.parametrize("call, error", [
    (lambda m: m.Receiver(), TypeError),
    (lambda m: m.Receiver(minConfigRevision=3), TypeError),
    (lambda m: m.Receiver(3, 1), TypeError),
    (lambda m: m.Receiver(256), OverflowError),
    (lambda m: m.Receiver(-1), OverflowError),
])
def test_receiver_construction_refuses(libtarvex, call, error):
    with pytest.raises(error):
        call(libtarvex)


def test_a_port_that_cannot_be_bound_raises_runtime_error_with_the_socket_error(libtarvex):
    # In a namespace of its own, so that no Receiver of this process holds the port.
    script = textwrap.dedent("""
        import socket, libtarvex
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("", 50707))  # without SO_REUSEADDR nobody else may bind the port
        try:
            libtarvex.Receiver(3)
        except RuntimeError as error:
            print("RuntimeError:", error)
    """)
    result = subprocess.run(["unshare", "-rn", sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=30, env=dict(os.environ, PYTHONPATH=os.path.dirname(libtarvex.__file__)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("RuntimeError: ") and "Address already in use" in result.stdout


# The twelve methods that take keywords: the name of the argument after the identifier,
# and a value for it.
KEYWORDS = [
    ("requestDataI", "function", lambda value: None),
    ("requestDataF", "function", lambda value: None),
    ("requestDataD", "function", lambda value: None),
    ("requestDataB", "function", lambda value: None),
    ("requestDataS", "function", lambda value: None),
    ("requestDataVF", "function", lambda value: None),
    ("sendDataI", "val", 7),
    ("sendDataF", "val", 1.5),
    ("sendDataD", "val", 1.5),
    ("sendDataB", "val", True),
    ("sendDataS", "val", "ab"),
    ("sendDataVF", "val", [1.0, 2.5]),
]


@pytest.mark.parametrize("method, name, value", KEYWORDS)
def test_every_method_takes_its_keywords_in_any_order_and_no_others(libtarvex, receiver, method, name, value):
    call = getattr(receiver, method)
    pitch = libtarvex.PITCH_DEG.Id()
    call(**{name: value, "id": pitch})
    misspelt = [{"Id": pitch, name: value}, {"id": pitch, name[:-1]: value}, {"id": pitch, "value": value}]
    for keywords in misspelt:
        with pytest.raises(TypeError):
            call(**keywords)


def test_methods_take_keywords_or_positions(libtarvex, receiver):
    pitch = libtarvex.PITCH_DEG.Id()
    receiver.requestDataI(id=pitch, function=lambda v: None)
    receiver.requestDataF(pitch, lambda v: None)
    receiver.sendDataB(id=pitch, val=True)
    receiver.sendDataB(pitch, False)
    receiver.sendDataS(val="ab", id=pitch)
    receiver.requestModule(2, 1, 1)
    receiver.run()


@pytest.mark.parametrize("call, error", [
    (lambda r, m: r.requestModule(node=2, module=1, mode=1), TypeError),
    (lambda r, m: r.requestModule(2, 70000, 1), OverflowError),
    (lambda r, m: r.requestModule(256, 1, 1), OverflowError),
    (lambda r, m: r.run(True), TypeError),
    (lambda r, m: r.requestDataI(m.PITCH_DEG.Id(), function=print, extra=1), TypeError),
    (lambda r, m: r.requestDataI(311, print), TypeError),              # a number is no identifier
    (lambda r, m: r.sendDataI(m.PITCH_DEG.Id(), 2 ** 31), OverflowError),
    (lambda r, m: r.sendDataI(m.PITCH_DEG.Id(), 1.5), TypeError),
    (lambda r, m: r.sendDataF(m.PITCH_DEG.Id(), "1.5"), TypeError),
    (lambda r, m: r.sendDataVF(m.PITCH_DEG.Id(), (1.0, 2.5)), TypeError),
    (lambda r, m: r.sendDataVF(m.PITCH_DEG.Id(), m.vectorFloat()), TypeError),
    (lambda r, m: m.Receiver.run(None), TypeError),                     # no node behind None
    (lambda r, m: m.Receiver.requestDataF(None, m.PITCH_DEG.Id(), print), TypeError),
    (lambda r, m: m.Receiver.sendDataVF(None, m.PITCH_DEG.Id(), []), TypeError),
])
def test_calls_that_match_no_signature_raise(libtarvex, receiver, call, error):
    with pytest.raises(error):
        call(receiver, libtarvex)

