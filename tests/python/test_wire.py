"""What a script's sends put on the wire, byte for byte, as a bare peer socket sees it."""

import struct

import pytest

from wire import (AS_FLOAT, AS_LONG, AS_STRING, AS_UCHAR, AS_ULONG, BIT29_FLAG, DRS, NO_NODE_ID,
                  SERVICE_REQUEST_ID, Peer, carries, float_frame, id_word, is_data_request)


def subscribed(receiver, peer, can_id):
    """Subscribes (a script publishes only what it subscribed to) and reads the data request."""
    receiver.requestDataF(can_id, lambda value: None)
    peer.wait_for(lambda frames: is_data_request(frames, can_id))


def test_a_subscription_asks_every_node_for_the_value(libtarvex, receiver, peer):
    n1 = libtarvex.ENG_N1_PERCENT.Id()
    receiver.requestDataVF(n1, lambda value: None)
    _, frames = peer.wait_for(lambda frames: is_data_request(frames, n1))
    assert frames[0].fields() == (SERVICE_REQUEST_ID, 0, AS_ULONG, DRS, NO_NODE_ID,
                                  struct.pack(">I", 500 | BIT29_FLAG), 8)
    # ... and once more at the next run.
    receiver.run()
    peer.wait_for(lambda frames: is_data_request(frames, n1))


@pytest.mark.parametrize("method, constant, value, data_type, service, payload, dlc", [
    ("sendDataI", "COM1_FREQ_KHZ", -2, AS_LONG, 0, struct.pack(">i", -2), 8),
    ("sendDataF", "PITCH_DEG", 0.1, AS_FLOAT, 0, struct.pack(">f", 0.1), 8),
    ("sendDataD", "IAS_M_S", 0.1, AS_FLOAT, 0, struct.pack(">f", 0.1), 8),
    ("sendDataB", "LIGHT_BEACON_SWITCH", True, AS_UCHAR, 0, b"\x01\0\0\0", 5),
    ("sendDataB", "LIGHT_BEACON_SWITCH", False, AS_UCHAR, 0, b"\0\0\0\0", 5),
    ("sendDataS", "NAV1_TUNED_ID", "", AS_STRING, 0, b"\0\0\0\0", 4),
    ("sendDataS", "NAV1_TUNED_ID", "a\x00\xff", AS_STRING, 0, b"a\x00\xff\0", 7),
    ("sendDataS", "NAV1_TUNED_ID", "LOWW\xe9", AS_STRING, 0xE9, b"LOWW", 9),
    # Byte strings, as scripts for the first interpreter passed them, go out as they are.
    ("sendDataS", "NAV1_TUNED_ID", b"", AS_STRING, 0, b"\0\0\0\0", 4),
    ("sendDataS", "NAV1_TUNED_ID", b"a\x00\xff", AS_STRING, 0, b"a\x00\xff\0", 7),
    ("sendDataS", "NAV1_TUNED_ID", b"LOWW\xe9", AS_STRING, 0xE9, b"LOWW", 9),
])
def test_a_value_of_every_type_goes_out_as_one_frame(
        libtarvex, receiver, peer, method, constant, value, data_type, service, payload, dlc):
    can_id = getattr(libtarvex, constant).Id()
    subscribed(receiver, peer, can_id)
    getattr(receiver, method)(can_id, value)
    _, frames = peer.wait_for(lambda frames: carries(frames, can_id))
    # No node id yet: 255; the first frame sent for an identifier carries message code 1.
    assert [f.fields() for f in frames] == [(id_word(can_id), NO_NODE_ID, data_type, service, 1, payload, dlc)]


@pytest.mark.parametrize("values", [[1, 2.5, 3], [1.0, 2.5, True]])
def test_a_vector_goes_out_as_one_datagram_of_indexed_frames(libtarvex, receiver, peer, values):
    n1 = libtarvex.ENG_N1_PERCENT.Id()
    subscribed(receiver, peer, n1)
    receiver.sendDataVF(n1, values)
    _, frames = peer.wait_for(lambda frames: carries(frames, n1))
    assert [(f.service, f.code, struct.unpack(">f", f.data)[0]) for f in frames] == \
        [(0, 1, 1.0), (1, 2, 2.5), (2, 3, float(values[2]))]


def test_an_empty_list_sends_an_empty_datagram(libtarvex, receiver, peer):
    n1 = libtarvex.ENG_N1_PERCENT.Id()
    subscribed(receiver, peer, n1)
    receiver.sendDataVF(id=n1, val=[])
    _, frames = peer.wait_for(lambda frames: True)
    assert frames == []


@pytest.mark.parametrize("send, error", [
    (lambda r, i: r.sendDataVF(i, [1.0, None]), TypeError),
    (lambda r, i: r.sendDataVF(i, [1.0, "2"]), TypeError),
    (lambda r, i: r.sendDataVF(i, [1.0, 10 ** 400]), OverflowError),   # too large for a float
    (lambda r, i: r.sendDataS(i, "KLAX12"), ValueError),      # six characters: one frame holds five
    (lambda r, i: r.sendDataS(i, "\u20ac"), ValueError),      # no Latin-1 character
    (lambda r, i: r.sendDataS(i, "ab\u0100"), UnicodeEncodeError),
    (lambda r, i: r.sendDataS(i, b"KLAX12"), ValueError),     # six bytes
    (lambda r, i: r.sendDataS(i, bytearray(b"ab")), TypeError),  # only str and bytes
    (lambda r, i: r.sendDataS(i, memoryview(b"ab")), TypeError),
    (lambda r, i: r.sendDataS(i, None), TypeError),
    (lambda r, i: r.sendDataS(i, 12345), TypeError),
])
def test_a_refused_send_raises_and_sends_nothing(libtarvex, receiver, peer, send, error):
    refused, marker = libtarvex.NAV1_TUNED_ID.Id(), libtarvex.PITCH_DEG.Id()
    subscribed(receiver, peer, refused)
    subscribed(receiver, peer, marker)
    with pytest.raises(error):
        send(receiver, refused)
    receiver.sendDataF(marker, 1.0)
    before, _ = peer.wait_for(lambda frames: carries(frames, marker))
    assert before == []
    # The refusal used no message code: the next frame for it is still the first.
    receiver.sendDataS(refused, "ok")
    _, frames = peer.wait_for(lambda frames: carries(frames, refused))
    assert frames[0].code == 1


def test_a_vector_too_long_for_one_datagram_raises_and_the_node_goes_on(libtarvex, receiver, peer, capfd):
    n1 = libtarvex.ENG_N1_PERCENT.Id()
    subscribed(receiver, peer, n1)
    # 4094 frames of 16 bytes are the most one UDP datagram carries.
    receiver.sendDataVF(n1, [1.0] * 4094)
    _, frames = peer.wait_for(lambda frames: carries(frames, n1))
    assert len(frames) == 4094 and frames[-1].code == 4094 % 256
    with pytest.raises(ValueError) as refused:
        receiver.sendDataVF(n1, [1.0] * 5000)
    assert str(refused.value) == "vector of 5000 elements does not fit one UDP datagram: send at most 4094 elements"
    receiver.sendDataVF(n1, [2.5])
    before, frames = peer.wait_for(lambda frames: carries(frames, n1))
    assert before == []
    # The refusal used no message code.
    assert [(f.service, f.code, f.data) for f in frames] == [(0, (4094 + 1) % 256, struct.pack(">f", 2.5))]
    receiver.run()  # writes the log out
    log = capfd.readouterr().out
    assert "[WARN]" not in log and "[FAIL]" not in log, log


# Message codes are 8 bits: the cut elements count modulo 256 (4004 show as 164).
@pytest.mark.parametrize("elements, reported", [(100, 10), (4094, 164)])
def test_a_vector_beyond_90_elements_is_cut_and_the_cut_elements_count_as_lost(libtarvex, receiver, peer, capfd, run_until,
                                                                              elements, reported):
    n1 = libtarvex.ENG_N1_PERCENT.Id()
    seen = []
    receiver.requestDataVF(n1, lambda value: seen.append(list(value)))
    peer.send(*[float_frame(n1, float(i), Peer.NODE_ID, code=(1 + i) % 256, index=i % 256) for i in range(elements)])
    run_until(receiver, lambda: len(seen) == 2)
    assert seen[1] == [float(i) for i in range(90)]
    assert "Lost" not in capfd.readouterr().out
    peer.send(float_frame(n1, 7.0, Peer.NODE_ID, code=(1 + elements) % 256))
    run_until(receiver, lambda: len(seen) == 3)
    assert seen[2] == [7.0] + [float(i) for i in range(1, 90)]
    lost = [line for line in capfd.readouterr().out.splitlines() if "Lost" in line]
    assert lost == ["[INFO] Lost %d packets on ID (500, 29bit)" % reported]


def test_a_send_for_an_identifier_not_subscribed_sends_nothing(libtarvex, receiver, peer):
    marker = libtarvex.PITCH_DEG.Id()
    subscribed(receiver, peer, marker)
    receiver.sendDataF(libtarvex.BANK_DEG.Id(), 1.0)
    receiver.sendDataF(libtarvex.can_Id_t(311, libtarvex.AS_IDwidth.BIT29), 1.0)  # PITCH_DEG's number, other width
    receiver.sendDataF(marker, 2.0)
    before, _ = peer.wait_for(lambda frames: carries(frames, marker))
    assert before == []
