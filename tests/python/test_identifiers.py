"""The identifier constants: the network's table of simulation values."""

from collections import Counter

import pytest

# (name, identifier, width, value type), in ascending identifier order.
IDENTIFIERS = [
    ("PITCH_RATE_DEG_S",         303, "BIT11", "float"),
    ("ROLL_RATE_DEG_S",          304, "BIT11", "float"),
    ("YAW_RATE_DEG_S",           305, "BIT11", "float"),
    ("PITCH_DEG",                311, "BIT11", "float"),
    ("BANK_DEG",                 312, "BIT11", "float"),
    ("SIDESLIP_DEG",             313, "BIT11", "float"),
    ("VS_M_S",                   314, "BIT11", "float"),
    ("IAS_M_S",                  315, "BIT11", "float"),
    ("TAS_M_S",                  316, "BIT11", "float"),
    ("MACH",                     318, "BIT11", "float"),
    ("ALTSET_PILOT_HPA",         319, "BIT11", "float"),
    ("ALT_PILOT_M",              320, "BIT11", "float"),
    ("TRUE_HDG_DEG",             321, "BIT11", "float"),
    ("TAT_K",                    323, "BIT11", "float"),
    ("OAT_K",                    324, "BIT11", "float"),
    ("AOA_DEG",                  328, "BIT11", "float"),
    ("TRUE_ALT_M",               332, "BIT11", "float"),
    ("WIND_SPEED_M_S",           333, "BIT11", "float"),
    ("WIND_DIR_DEG",             334, "BIT11", "float"),
    ("PITCH_CONTROL_NORM",       400, "BIT11", "float"),
    ("ROLL_CONTROL_NORM",        401, "BIT11", "float"),
    ("YAW_CONTROL_NORM",         403, "BIT11", "float"),
    ("PITCH_TRIM_NORM",          405, "BIT11", "float"),
    ("THROTTLE_INPUT_NORM",      414, "BIT29", "vector"),
    ("FLAP_LEVER_NORM",          430, "BIT11", "float"),
    ("PARK_BRAKE_NORM",          432, "BIT11", "float"),
    ("SPOILER_LEVER_NORM",       433, "BIT11", "float"),
    ("BRAKE_PEDAL_LEFT_NORM",    435, "BIT11", "float"),
    ("BRAKE_PEDAL_RIGHT_NORM",   436, "BIT11", "float"),
    ("STALL_WARNING",            442, "BIT11", "bool"),
    ("ENG_N1_PERCENT",           500, "BIT29", "vector"),
    ("ENG_N2_PERCENT",           504, "BIT29", "vector"),
    ("ENG_EGT_K",                520, "BIT29", "vector"),
    ("ENG_FF_KG_H",              524, "BIT29", "vector"),
    ("POS_GPS_LAT_DEG",         1036, "BIT11", "float"),
    ("POS_GPS_LON_DEG",         1037, "BIT11", "float"),
    ("GS_M_S",                  1039, "BIT11", "float"),
    ("MAG_TRK_DEG",             1041, "BIT11", "float"),
    ("RADIO_HT_M",              1070, "BIT11", "float"),
    ("DME1_DIST_M",             1071, "BIT11", "float"),
    ("DME2_DIST_M",             1072, "BIT11", "float"),
    ("ADF1_BRG_DEG",            1083, "BIT11", "float"),
    ("ADF2_BRG_DEG",            1084, "BIT11", "float"),
    ("LOC1_DEV_DEG",            1087, "BIT11", "float"),
    ("LOC2_DEV_DEG",            1088, "BIT11", "float"),
    ("GS1_DEV_DEG",             1091, "BIT11", "float"),
    ("GS2_DEV_DEG",             1092, "BIT11", "float"),
    ("FD1_PITCH_DEV_DEG",       1095, "BIT11", "float"),
    ("FD1_ROLL_DEV_DEG",        1097, "BIT11", "float"),
    ("COM1_FREQ_KHZ",           1100, "BIT29", "int"),
    ("COM2_FREQ_KHZ",           1101, "BIT29", "int"),
    ("NAV1_FREQ_KHZ",           1104, "BIT29", "int"),
    ("NAV2_FREQ_KHZ",           1105, "BIT29", "int"),
    ("ADF1_FREQ_KHZ",           1108, "BIT11", "int"),
    ("ADF2_FREQ_KHZ",           1109, "BIT11", "int"),
    ("MAG_VAR_DEG",             1121, "BIT11", "float"),
    ("OBS1_DEG",                1126, "BIT11", "float"),
    ("OBS2_DEG",                1127, "BIT11", "float"),
    ("WEIGHT_ON_WEELS",         1176, "BIT11", "bool"),
    ("AVIONICS_SWITCH",         1500, "BIT29", "bool"),
    ("BATTERY_SWITCH",          1501, "BIT29", "bool"),
    ("LIGHT_BEACON_SWITCH",     1510, "BIT29", "bool"),
    ("LIGHT_STROBE_SWITCH",     1511, "BIT29", "bool"),
    ("LIGHT_LANDING_SWITCH",    1512, "BIT29", "bool"),
    ("LIGHT_NAV_SWITCH",        1513, "BIT29", "bool"),
    ("LIGHT_TAXI_SWITCH",       1514, "BIT29", "bool"),
    ("LIGHT_INSTR_SWITCH",      1515, "BIT29", "bool"),
    ("ENG_ANTI_ICE_NORM",       1520, "BIT29", "vector"),
    ("PITOT_HEAT_SWITCH",       1521, "BIT29", "bool"),
    ("AP_MODE_BITFIELD",        1531, "BIT29", "int"),
    ("AP_VS_M_S",               1532, "BIT29", "float"),
    ("AP_ALT_M",                1533, "BIT29", "float"),
    ("AP_HDG_DEG",              1534, "BIT29", "float"),
    ("AP_SPD_M_S",              1535, "BIT29", "float"),
    ("AP_MACH",                 1536, "BIT29", "float"),
    ("AP_FD_SWITCH",            1537, "BIT29", "bool"),
    ("AP_AIRBUS_FGS_BITFIELD",  1538, "BIT29", "int"),
    ("ACF_NUM_ENGINES",         1555, "BIT29", "int"),
    ("ACF_NUM_FLAP_NOTCH",      1556, "BIT29", "int"),
    ("ACF_FUEL_CAP_KG",         1557, "BIT29", "float"),
    ("GEAR_POSITION",           1560, "BIT29", "vector"),
    ("SPOILER_ARMED",           1562, "BIT29", "bool"),
    ("FLAPS_POS_DEG",           1563, "BIT29", "float"),
    ("BARBER_POLE_SPD_M_S",     1565, "BIT29", "float"),
    ("TOTAL_WT_KG",             1570, "BIT29", "float"),
    ("ZFW_KG",                  1571, "BIT29", "float"),
    ("OBS1_TO_FROM",            1600, "BIT29", "int"),
    ("OBS2_TO_FROM",            1601, "BIT29", "int"),
    ("NAV1_HAS_DME",            1602, "BIT29", "bool"),
    ("NAV2_HAS_DME",            1603, "BIT29", "bool"),
    ("ADF1_TUNED",              1604, "BIT29", "bool"),
    ("ADF1_TUNED_ID",           1605, "BIT29", "str"),
    ("ADF1_TUNED_LAT",          1606, "BIT29", "float"),
    ("ADF1_TUNED_LON",          1607, "BIT29", "float"),
    ("ADF2_TUNED",              1608, "BIT29", "bool"),
    ("ADF2_TUNED_ID",           1609, "BIT29", "str"),
    ("ADF2_TUNED_LAT",          1610, "BIT29", "float"),
    ("ADF2_TUNED_LON",          1611, "BIT29", "float"),
    ("NAV1_TUNED",              1612, "BIT29", "bool"),
    ("NAV1_TUNED_ID",           1613, "BIT29", "str"),
    ("NAV1_TUNED_LAT",          1614, "BIT29", "float"),
    ("NAV1_TUNED_LON",          1615, "BIT29", "float"),
    ("NAV1_TUNED_LOC",          1616, "BIT29", "bool"),
    ("NAV1_TUNED_LOC_CRS",      1617, "BIT29", "float"),
    ("NAV1_TUNED_GS_INCL",      1618, "BIT29", "float"),
    ("NAV2_TUNED",              1619, "BIT29", "bool"),
    ("NAV2_TUNED_ID",           1620, "BIT29", "str"),
    ("NAV2_TUNED_LAT",          1621, "BIT29", "float"),
    ("NAV2_TUNED_LON",          1622, "BIT29", "float"),
    ("NAV2_TUNED_LOC",          1623, "BIT29", "bool"),
    ("NAV2_TUNED_LOC_CRS",      1624, "BIT29", "float"),
    ("NAV2_TUNED_GS_INCL",      1625, "BIT29", "float"),
    ("NAV_FLAGS_BITFIELD",      1626, "BIT29", "int"),
    ("THRO_OVERRIDE_ON",        1652, "BIT29", "bool"),
    ("THRO_OVERRIDE_POS_NORM",  1655, "BIT29", "vector"),
    ("SIM_PAUSED",              1660, "BIT29", "bool"),
    ("SIM_QNH_HPA",             1661, "BIT29", "float"),
    ("SIM_DEW_K",               1662, "BIT29", "float"),
]


def identifier_of(libtarvex, name):
    return str(getattr(libtarvex, name).Id())


def test_every_row_gives_its_identifier_and_width(libtarvex):
    for name, number, width, _ in IDENTIFIERS:
        assert identifier_of(libtarvex, name) == "(%d, %s)" % (number, "11bit" if width == "BIT11" else "29bit"), name


def test_the_table_has_118_rows_50_narrow_68_wide_in_ascending_order():
    assert len(IDENTIFIERS) == 118
    assert Counter(width for _, _, width, _ in IDENTIFIERS) == {"BIT11": 50, "BIT29": 68}
    assert Counter(kind for _, _, _, kind in IDENTIFIERS) == {"float": 70, "bool": 23, "int": 13, "vector": 8, "str": 4}
    numbers = [number for _, number, _, _ in IDENTIFIERS]
    assert numbers == sorted(set(numbers))
    assert all(width == "BIT29" for _, _, width, kind in IDENTIFIERS if kind in ("vector", "str"))


@pytest.mark.parametrize("name, text", [
    ("PITCH_DEG", "(311, 11bit)"),
    ("AP_VS_M_S", "(1532, 29bit)"),
    ("VS_M_S", "(314, 11bit)"),
    ("ADF1_FREQ_KHZ", "(1108, 11bit)"),
    ("COM1_FREQ_KHZ", "(1100, 29bit)"),
    ("THROTTLE_INPUT_NORM", "(414, 29bit)"),
    ("SIM_DEW_K", "(1662, 29bit)"),
    ("PITCH_RATE_DEG_S", "(303, 11bit)"),
    ("WEIGHT_ON_WEELS", "(1176, 11bit)"),
])
def test_named_rows(libtarvex, name, text):
    assert identifier_of(libtarvex, name) == text


def test_id_is_static_and_new_on_every_call(libtarvex):
    first, second = libtarvex.PITCH_DEG.Id(), libtarvex.PITCH_DEG.Id()
    assert first is not second
    assert str(first) == str(second) == str(libtarvex.PITCH_DEG().Id())
    assert isinstance(first, libtarvex.can_Id_t)


@pytest.mark.parametrize("number, width, text", [
    (311, "BIT11", "(311, 11bit)"),
    (1532, "BIT29", "(1532, 29bit)"),
    # A width that is no member is the 11-bit width: none wraps onto BIT29.
    (311, 7, "(311, 11bit)"),
    (311, -1, "(311, 11bit)"),
    (311, 2**31 - 1, "(311, 11bit)"),
    (311, -2**31, "(311, 11bit)"),
])
def test_own_identifier_of_either_width(libtarvex, number, width, text):
    chosen = getattr(libtarvex.AS_IDwidth, width) if isinstance(width, str) else libtarvex.AS_IDwidth(width)
    assert str(libtarvex.can_Id_t(number, chosen)) == text


# Wider values are refused; 2**62 once crashed the interpreter when the object was freed.
@pytest.mark.parametrize("width", [2**31, -2**31 - 1, 2**32 + 1, 2**62, -2**62, 2**200, str(2**62)])
def test_width_beyond_32_bits_is_refused(libtarvex, width):
    with pytest.raises(OverflowError, match="AS_IDwidth takes a value of 32 bits"):
        libtarvex.AS_IDwidth(width)
