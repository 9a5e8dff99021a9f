"""Subscriptions from a script's point of view: when callbacks are called, with what,
and what happens when they fail. Values come from a bare peer socket on the group."""

import gc
import math
import struct
import sys
import weakref

import pytest

from wire import Peer, bool_frame, carries, float_frame, int_frame, is_data_request, string_frame

PEER = Peer.NODE_ID


@pytest.mark.parametrize("method, zero", [
    ("requestDataI", 0),
    ("requestDataF", 0.0),
    ("requestDataD", 0.0),
    ("requestDataB", False),
    ("requestDataS", ""),
])
def test_a_subscription_calls_back_once_with_the_zero_value_before_it_returns(libtarvex, receiver, method, zero):
    seen = []
    getattr(receiver, method)(libtarvex.PITCH_DEG.Id(), seen.append)
    assert seen == [zero]
    assert type(seen[0]) is type(zero)


def test_a_vector_subscription_starts_with_an_empty_vector_float(libtarvex, receiver):
    seen = []
    receiver.requestDataVF(libtarvex.ENG_N1_PERCENT.Id(), seen.append)
    assert len(seen) == 1
    assert isinstance(seen[0], libtarvex.vectorFloat) and len(seen[0]) == 0


# A value of every type, as a peer sends it and as the callback must see it.
FLOAT_0_1 = struct.unpack(">f", struct.pack(">f", 0.1))[0]  # 0.10000000149011612


@pytest.mark.parametrize("method, constant, frames, expected", [
    ("requestDataI", "COM1_FREQ_KHZ", lambda c: [int_frame(c, -123456, PEER)], -123456),
    ("requestDataI", "AP_MODE_BITFIELD", lambda c: [int_frame(c, 2 ** 31 - 1, PEER)], 2 ** 31 - 1),
    ("requestDataF", "PITCH_DEG", lambda c: [float_frame(c, 0.1, PEER)], FLOAT_0_1),
    ("requestDataD", "IAS_M_S", lambda c: [float_frame(c, 0.1, PEER)], FLOAT_0_1),
    ("requestDataB", "LIGHT_BEACON_SWITCH", lambda c: [bool_frame(c, True, PEER)], True),
    ("requestDataS", "NAV1_TUNED_ID", lambda c: [string_frame(c, b"a\x00\xff", PEER)], "a\x00\xff"),
    ("requestDataS", "ADF1_TUNED_ID", lambda c: [string_frame(c, b"EDDF5", PEER)], "EDDF5"),
    ("requestDataVF", "ENG_N1_PERCENT",
     lambda c: [float_frame(c, 1.5, PEER, code=1, index=0), float_frame(c, -2.0, PEER, code=2, index=1)], [1.5, -2.0]),
])
def test_a_value_of_every_type_reaches_the_callback_from_run(
        libtarvex, receiver, peer, run_until, method, constant, frames, expected):
    can_id = getattr(libtarvex, constant).Id()
    seen = []
    getattr(receiver, method)(can_id, seen.append)
    peer.send(*frames(can_id))
    run_until(receiver, lambda: len(seen) >= 2 and (list(seen[-1]) if method == "requestDataVF" else seen[-1]) == expected)
    assert type(seen[-1]) is type(seen[0])


def test_a_nan_reaches_the_callback_and_so_does_the_value_after_it(libtarvex, receiver, peer, run_until):
    pitch = libtarvex.PITCH_DEG.Id()
    seen = []
    receiver.requestDataF(pitch, seen.append)
    for code, value in enumerate([1.0, math.nan, 2.0], start=1):
        peer.send(float_frame(pitch, value, PEER, code=code))
        try:
            run_until(receiver, lambda: len(seen) > code)
        except AssertionError:
            pytest.fail("%r was not delivered; the callback saw %r" % (value, seen))
    assert seen[:2] == [0.0, 1.0]
    assert math.isnan(seen[2])
    assert seen[3:] == [2.0]


def test_a_double_subscriber_gets_the_single_precision_steps_a_float_subscriber_does_not(
        libtarvex, receiver, peer, run_until):
    as_float, as_double = libtarvex.PITCH_DEG.Id(), libtarvex.BANK_DEG.Id()
    floats, doubles = [], []
    receiver.requestDataF(as_float, floats.append)
    receiver.requestDataD(as_double, doubles.append)
    # 5.0 last, on both: once it is there, everything before it was handled.
    for code, value in enumerate([1.0, 1.0000001, 1e-8, 0.0, 5.0], start=1):
        peer.send(float_frame(as_float, value, PEER, code=code), float_frame(as_double, value, PEER, code=code))
        run_until(receiver, lambda: doubles[-1] == struct.unpack(">f", struct.pack(">f", value))[0])
    run_until(receiver, lambda: floats[-1] == 5.0)
    single = [struct.unpack(">f", struct.pack(">f", v))[0] for v in (1.0000001, 1e-8)]
    assert single == [1.0000001192092896, 9.99999993922529e-09]
    assert doubles == [0.0, 1.0, single[0], single[1], 0.0, 5.0]
    assert floats == [0.0, 1.0, single[1], 5.0]


def test_a_callable_that_is_not_callable_fails_the_subscription_and_registers_nothing(
        libtarvex, receiver, peer, run_until):
    pitch = libtarvex.PITCH_DEG.Id()
    with pytest.raises(TypeError):
        receiver.requestDataF(pitch, 5)
    seen = []
    receiver.requestDataF(pitch, seen.append)
    # The refused subscription sent no data request: the first one on the wire is the second's.
    before, _ = peer.wait_for(lambda frames: is_data_request(frames, pitch))
    assert not [d for d in before if is_data_request(d, pitch)]
    # And it left no registration behind that would shadow the working one.
    peer.send(float_frame(pitch, 4.5, PEER))
    run_until(receiver, lambda: seen[-1] == 4.5)


def test_an_error_in_the_first_call_leaves_the_subscription_method_as_itself(libtarvex, receiver):
    class Refused(Exception):
        pass
    error = Refused("no zeros here")

    def refuse(value):
        raise error

    with pytest.raises(Refused) as caught:
        receiver.requestDataI(id=libtarvex.COM1_FREQ_KHZ.Id(), function=refuse)
    assert caught.value is error


def test_a_callback_that_raises_inside_run_gets_the_value_again_at_the_next_run(
        libtarvex, receiver, peer, run_until):
    class Glitch(Exception):
        pass
    error = Glitch()
    com1 = libtarvex.COM1_FREQ_KHZ.Id()
    seen = []

    def flaky(value):
        seen.append(value)
        if len(seen) == 2:
            raise error

    receiver.requestDataI(com1, flaky)
    peer.send(int_frame(com1, 118300, PEER))
    with pytest.raises(Glitch) as caught:
        run_until(receiver, lambda: len(seen) >= 2)
    assert caught.value is error
    receiver.run()
    assert seen == [0, 118300, 118300]
    receiver.run()
    assert seen == [0, 118300, 118300]


# Registry order of these three identifiers: 1036, 301, 311.
def ordered_ids(libtarvex):
    return [libtarvex.can_Id_t(number, libtarvex.AS_IDwidth.BIT11) for number in (1036, 301, 311)]


def test_a_callback_that_raises_in_mid_pass_leaves_the_values_after_it_for_the_next_run(
        libtarvex, receiver, peer, run_until):
    class Glitch(Exception):
        pass
    first, failing, last = ordered_ids(libtarvex)
    seen_first, seen_failing, seen_last = [], [], []

    def flaky(value):
        seen_failing.append(list(value))
        if len(seen_failing) == 2:
            raise Glitch()

    receiver.requestDataS(first, seen_first.append)
    receiver.requestDataVF(failing, flaky)
    receiver.requestDataS(last, seen_last.append)
    peer.send(string_frame(first, b"abcde", PEER), float_frame(failing, 1.5, PEER, code=1, index=0),
              string_frame(last, b"fg", PEER))
    # However the frames and the passes interleave, the one after the failing callback
    # cannot have been delivered before it raised.
    with pytest.raises(Glitch):
        run_until(receiver, lambda: False)
    assert seen_last == [""]
    run_until(receiver, lambda: seen_last == ["", "fg"])
    assert seen_first == ["", "abcde"]
    assert seen_failing == [[], [1.5], [1.5]]
    receiver.run()
    assert len(seen_first) == 2 and len(seen_failing) == 3 and len(seen_last) == 2


def test_a_callback_may_run_its_receiver_again(libtarvex, receiver, peer, run_until):
    outer, _, later = ordered_ids(libtarvex)
    node = weakref.proxy(receiver)  # no cycle through the native object
    seen_outer, seen_later, held_after = [], [], []

    def runs_again(value):
        seen_outer.append(value)
        if value == "outer":
            peer.send(string_frame(later, b"newer", PEER, code=2))
            run_until(node, lambda: seen_later[-1] == "newer")
            held_after.append(value)

    receiver.requestDataS(outer, runs_again)
    receiver.requestDataS(later, seen_later.append)
    # "first" arrives before "outer": the pass that delivers "outer" has taken it too.
    peer.send(string_frame(later, b"first", PEER), string_frame(outer, b"outer", PEER))
    run_until(receiver, lambda: "outer" in seen_outer)
    # The inner passes delivered the newer value; the outer pass then the one it took.
    assert seen_later == ["", "newer", "first"]
    assert held_after == ["outer"]
    receiver.run()
    assert seen_later == ["", "newer", "first"]


def test_what_a_callback_returns_is_ignored(libtarvex, receiver, peer, run_until):
    pitch = libtarvex.PITCH_DEG.Id()
    seen = []

    def answer(value):
        seen.append(value)
        return NotImplemented if value else ValueError("not raised, only returned")

    receiver.requestDataF(pitch, answer)
    peer.send(float_frame(pitch, 2.0, PEER))
    run_until(receiver, lambda: seen[-1] == 2.0)


def test_every_vector_callback_gets_a_new_vector_float_of_its_own(libtarvex, receiver, peer, run_until):
    n1 = libtarvex.ENG_N1_PERCENT.Id()
    seen = []
    receiver.requestDataVF(n1, seen.append)
    peer.send(float_frame(n1, 80.0, PEER, code=1, index=0))
    run_until(receiver, lambda: len(seen) == 2)
    seen[1].append(99.0)
    seen[1][0] = -1.0
    peer.send(float_frame(n1, 81.0, PEER, code=2, index=1))
    run_until(receiver, lambda: len(seen) == 3)
    assert [list(v) for v in seen] == [[], [-1.0, 99.0], [80.0, 81.0]]
    assert seen[1] is not seen[2] and seen[0] is not seen[1]


def test_a_callback_may_use_its_own_receiver(libtarvex, receiver, peer, run_until):
    pitch, bank = libtarvex.PITCH_DEG.Id(), libtarvex.BANK_DEG.Id()
    echoed = []
    # Weakly: a callback that holds its own Receiver makes a cycle through a native
    # object, which Python never collects, and the node would outlive the test.
    node = weakref.proxy(receiver)

    def echo(value):
        if value:
            node.requestDataF(bank, echoed.append)
            node.sendDataF(bank, value)

    receiver.requestDataF(pitch, echo)
    peer.send(float_frame(pitch, 3.0, PEER))
    run_until(receiver, lambda: echoed == [0.0])
    _, sent = peer.wait_for(lambda frames: carries(frames, bank))
    assert struct.unpack(">f", sent[0].data)[0] == 3.0


class Callback:
    def __call__(self, value):
        pass


def test_the_subscription_keeps_its_callable_until_the_receiver_goes(libtarvex):
    node = libtarvex.Receiver(3)
    kept, refused = Callback(), Callback()
    kept_alive, refused_alive = weakref.ref(kept), weakref.ref(refused)
    node.requestDataF(libtarvex.PITCH_DEG.Id(), kept)
    node.requestDataF(libtarvex.PITCH_DEG.Id(), refused)  # same identifier: dropped at once
    del kept, refused
    gc.collect()
    assert kept_alive() is not None
    assert refused_alive() is None
    del node
    gc.collect()
    assert kept_alive() is None


class NotCallable:
    pass


class RefusesZero:
    def __call__(self, value):
        raise ValueError("no zeros here")


@pytest.mark.parametrize("method", ["requestDataI", "requestDataF", "requestDataD", "requestDataB",
                                    "requestDataS", "requestDataVF"])
@pytest.mark.parametrize("kind, error", [(NotCallable, TypeError), (RefusesZero, ValueError)])
def test_a_failed_subscription_lets_go_of_its_callable(libtarvex, receiver, method, kind, error):
    candidate = kind()
    references = sys.getrefcount(candidate)
    alive = weakref.ref(candidate)
    with pytest.raises(error):
        getattr(receiver, method)(libtarvex.PITCH_DEG.Id(), candidate)
    gc.collect()
    assert sys.getrefcount(candidate) == references
    del candidate
    gc.collect()
    assert alive() is None  # while the Receiver lives on
