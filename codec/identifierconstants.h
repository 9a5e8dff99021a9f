/*
 * Expands one row table into what the rest of the code needs for each identifier: a type alias in
 * Zelk::Ids for each row, a row count and a flat array of the identifier numbers. Two compile-time
 * checks guard the table, one on the number of rows and one on the order of the numbers. An edit
 * that adds, removes or reorders a row without keeping both rules stops the build instead of
 * running. Each helper macro is undefined right after its one use, so only the table macro stays
 * visible to files that include this one.
 */
#pragma once

// The identifiers of the simulation network, one row per value: every node that
// publishes or subscribes a value agrees with the others on its number, its width and
// its value type through this table. The order is ascending identifier, which is also
// the order in which the Python module registers the constants.

#include <string>
#include <vector>

#include "codec/zelk_id_t.h"

// TARVEX_IDENTIFIER_CONSTANTS(X) expands X(name, identifier, width, value type) once
// per row, in table order. Names are the network's own, "WEIGHT_ON_WEELS" included.
#define TARVEX_IDENTIFIER_CONSTANTS(X) \
    X(PITCH_RATE_DEG_S,        303, BIT11, float) \
    X(ROLL_RATE_DEG_S,         304, BIT11, float) \
    X(YAW_RATE_DEG_S,          305, BIT11, float) \
    X(PITCH_DEG,               311, BIT11, float) \
    X(BANK_DEG,                312, BIT11, float) \
    X(SIDESLIP_DEG,            313, BIT11, float) \
    X(VS_M_S,                  314, BIT11, float) \
    X(IAS_M_S,                 315, BIT11, float) \
    X(TAS_M_S,                 316, BIT11, float) \
    X(MACH,                    318, BIT11, float) \
    X(ALTSET_PILOT_HPA,        319, BIT11, float) \
    X(ALT_PILOT_M,             320, BIT11, float) \
    X(TRUE_HDG_DEG,            321, BIT11, float) \
    X(TAT_K,                   323, BIT11, float) \
    X(OAT_K,                   324, BIT11, float) \
    X(AOA_DEG,                 328, BIT11, float) \
    X(TRUE_ALT_M,              332, BIT11, float) \
    X(WIND_SPEED_M_S,          333, BIT11, float) \
    X(WIND_DIR_DEG,            334, BIT11, float) \
    X(PITCH_CONTROL_NORM,      400, BIT11, float) \
    X(ROLL_CONTROL_NORM,       401, BIT11, float) \
    X(YAW_CONTROL_NORM,        403, BIT11, float) \
    X(PITCH_TRIM_NORM,         405, BIT11, float) \
    X(THROTTLE_INPUT_NORM,     414, BIT29, std::vector<float>) \
    X(FLAP_LEVER_NORM,         430, BIT11, float) \
    X(PARK_BRAKE_NORM,         432, BIT11, float) \
    X(SPOILER_LEVER_NORM,      433, BIT11, float) \
    X(BRAKE_PEDAL_LEFT_NORM,   435, BIT11, float) \
    X(BRAKE_PEDAL_RIGHT_NORM,  436, BIT11, float) \
    X(STALL_WARNING,           442, BIT11, bool) \
    X(ENG_N1_PERCENT,          500, BIT29, std::vector<float>) \
    X(ENG_N2_PERCENT,          504, BIT29, std::vector<float>) \
    X(ENG_EGT_K,               520, BIT29, std::vector<float>) \
    X(ENG_FF_KG_H,             524, BIT29, std::vector<float>) \
    X(POS_GPS_LAT_DEG,        1036, BIT11, float) \
    X(POS_GPS_LON_DEG,        1037, BIT11, float) \
    X(GS_M_S,                 1039, BIT11, float) \
    X(MAG_TRK_DEG,            1041, BIT11, float) \
    X(RADIO_HT_M,             1070, BIT11, float) \
    X(DME1_DIST_M,            1071, BIT11, float) \
    X(DME2_DIST_M,            1072, BIT11, float) \
    X(ADF1_BRG_DEG,           1083, BIT11, float) \
    X(ADF2_BRG_DEG,           1084, BIT11, float) \
    X(LOC1_DEV_DEG,           1087, BIT11, float) \
    X(LOC2_DEV_DEG,           1088, BIT11, float) \
    X(GS1_DEV_DEG,            1091, BIT11, float) \
    X(GS2_DEV_DEG,            1092, BIT11, float) \
    X(FD1_PITCH_DEV_DEG,      1095, BIT11, float) \
    X(FD1_ROLL_DEV_DEG,       1097, BIT11, float) \
    X(COM1_FREQ_KHZ,          1100, BIT29, int) \
    X(COM2_FREQ_KHZ,          1101, BIT29, int) \
    X(NAV1_FREQ_KHZ,          1104, BIT29, int) \
    X(NAV2_FREQ_KHZ,          1105, BIT29, int) \
    X(ADF1_FREQ_KHZ,          1108, BIT11, int) \
    X(ADF2_FREQ_KHZ,          1109, BIT11, int) \
    X(MAG_VAR_DEG,            1121, BIT11, float) \
    X(OBS1_DEG,               1126, BIT11, float) \
    X(OBS2_DEG,               1127, BIT11, float) \
    X(WEIGHT_ON_WEELS,        1176, BIT11, bool) \
    X(AVIONICS_SWITCH,        1500, BIT29, bool) \
    X(BATTERY_SWITCH,         1501, BIT29, bool) \
    X(LIGHT_BEACON_SWITCH,    1510, BIT29, bool) \
    X(LIGHT_STROBE_SWITCH,    1511, BIT29, bool) \
    X(LIGHT_LANDING_SWITCH,   1512, BIT29, bool) \
    X(LIGHT_NAV_SWITCH,       1513, BIT29, bool) \
    X(LIGHT_TAXI_SWITCH,      1514, BIT29, bool) \
    X(LIGHT_INSTR_SWITCH,     1515, BIT29, bool) \
    X(ENG_ANTI_ICE_NORM,      1520, BIT29, std::vector<float>) \
    X(PITOT_HEAT_SWITCH,      1521, BIT29, bool) \
    X(AP_MODE_BITFIELD,       1531, BIT29, int) \
    X(AP_VS_M_S,              1532, BIT29, float) \
    X(AP_ALT_M,               1533, BIT29, float) \
    X(AP_HDG_DEG,             1534, BIT29, float) \
    X(AP_SPD_M_S,             1535, BIT29, float) \
    X(AP_MACH,                1536, BIT29, float) \
    X(AP_FD_SWITCH,           1537, BIT29, bool) \
    X(AP_AIRBUS_FGS_BITFIELD, 1538, BIT29, int) \
    X(ACF_NUM_ENGINES,        1555, BIT29, int) \
    X(ACF_NUM_FLAP_NOTCH,     1556, BIT29, int) \
    X(ACF_FUEL_CAP_KG,        1557, BIT29, float) \
    X(GEAR_POSITION,          1560, BIT29, std::vector<float>) \
    X(SPOILER_ARMED,          1562, BIT29, bool) \
    X(FLAPS_POS_DEG,          1563, BIT29, float) \
    X(BARBER_POLE_SPD_M_S,    1565, BIT29, float) \
    X(TOTAL_WT_KG,            1570, BIT29, float) \
    X(ZFW_KG,                 1571, BIT29, float) \
    X(OBS1_TO_FROM,           1600, BIT29, int) \
    X(OBS2_TO_FROM,           1601, BIT29, int) \
    X(NAV1_HAS_DME,           1602, BIT29, bool) \
    X(NAV2_HAS_DME,           1603, BIT29, bool) \
    X(ADF1_TUNED,             1604, BIT29, bool) \
    X(ADF1_TUNED_ID,          1605, BIT29, std::string) \
    X(ADF1_TUNED_LAT,         1606, BIT29, float) \
    X(ADF1_TUNED_LON,         1607, BIT29, float) \
    X(ADF2_TUNED,             1608, BIT29, bool) \
    X(ADF2_TUNED_ID,          1609, BIT29, std::string) \
    X(ADF2_TUNED_LAT,         1610, BIT29, float) \
    X(ADF2_TUNED_LON,         1611, BIT29, float) \
    X(NAV1_TUNED,             1612, BIT29, bool) \
    X(NAV1_TUNED_ID,          1613, BIT29, std::string) \
    X(NAV1_TUNED_LAT,         1614, BIT29, float) \
    X(NAV1_TUNED_LON,         1615, BIT29, float) \
    X(NAV1_TUNED_LOC,         1616, BIT29, bool) \
    X(NAV1_TUNED_LOC_CRS,     1617, BIT29, float) \
    X(NAV1_TUNED_GS_INCL,     1618, BIT29, float) \
    X(NAV2_TUNED,             1619, BIT29, bool) \
    X(NAV2_TUNED_ID,          1620, BIT29, std::string) \
    X(NAV2_TUNED_LAT,         1621, BIT29, float) \
    X(NAV2_TUNED_LON,         1622, BIT29, float) \
    X(NAV2_TUNED_LOC,         1623, BIT29, bool) \
    X(NAV2_TUNED_LOC_CRS,     1624, BIT29, float) \
    X(NAV2_TUNED_GS_INCL,     1625, BIT29, float) \
    X(NAV_FLAGS_BITFIELD,     1626, BIT29, int) \
    X(THRO_OVERRIDE_ON,       1652, BIT29, bool) \
    X(THRO_OVERRIDE_POS_NORM, 1655, BIT29, std::vector<float>) \
    X(SIM_PAUSED,             1660, BIT29, bool) \
    X(SIM_QNH_HPA,            1661, BIT29, float) \
    X(SIM_DEW_K,              1662, BIT29, float)

namespace Zelk {
namespace Ids {

// Native names of the rows: `Zelk::Ids::PITCH_DEG::Id()`.
#define TARVEX_IDENTIFIER_ALIAS(name, identifier, width, type) using name = zelk_Id_t<type, identifier, width>;
// Each row becomes zelk_Id_t instantiated with value type, number and width, in that argument
// order, which differs from the row's own order (name, number, width, type). A row added to the
// table gets its alias here with no further edit.
TARVEX_IDENTIFIER_CONSTANTS(TARVEX_IDENTIFIER_ALIAS)
#undef TARVEX_IDENTIFIER_ALIAS

#define TARVEX_IDENTIFIER_COUNT_ONE(name, identifier, width, type) +1
/// Number of rows in the table.
constexpr int identifierConstantCount = 0 TARVEX_IDENTIFIER_CONSTANTS(TARVEX_IDENTIFIER_COUNT_ONE);
#undef TARVEX_IDENTIFIER_COUNT_ONE
// The count is built by expanding every row to +1 after a leading 0, so three rows give 0 +1 +1 +1
// = 3. Adding or removing a row breaks this assertion until both the number and its message are
// updated, so a row lost or pasted twice in an edit is caught here.
static_assert(identifierConstantCount == 118, "the network defines 118 identifier constants");

namespace detail {
// Every row contributes its number followed by a comma. The comma after the last row is allowed in
// a brace initialiser, so the array holds exactly identifierConstantCount numbers in table order.
#define TARVEX_IDENTIFIER_NUMBER(name, identifier, width, type) identifier,
// constexpr so that the order check below can read the array during compilation.
constexpr unsigned int identifierNumbers[] = {TARVEX_IDENTIFIER_CONSTANTS(TARVEX_IDENTIFIER_NUMBER)};
#undef TARVEX_IDENTIFIER_NUMBER

// Compares each identifier with the one before it and fails on the first pair that is not strictly
// increasing, so equal neighbours fail as well as reversed ones. For example, 303, 304, 305
// passes, while 1036 followed by 1036, or 1037 followed by 1036, returns false. Because the order
// is strict, no number can appear in two rows.
constexpr bool strictlyAscending()
{
    // Starting at 1 keeps i - 1 in range. With fewer than two rows the loop never runs and the
    // order counts as valid.
    for (int i = 1; i < identifierConstantCount; ++i)
        if (identifierNumbers[i - 1] >= identifierNumbers[i])
            return false;
    return true;
}
} // namespace detail
// Evaluated during compilation, so the order costs nothing at run time and a row inserted at the
// wrong place stops the build. A new row goes where its number falls, not at the end of the table.
static_assert(detail::strictlyAscending(), "rows stay in ascending identifier order");

} // namespace Ids
} // namespace Zelk
