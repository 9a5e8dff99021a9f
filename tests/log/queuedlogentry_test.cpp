/*
 * Checks that a QueuedLogEntry, built from a severity, a timestamp and either a text or a composer
 * with two numbers, restores into a LogEntry exactly the fields it was built with, and that moves
 * hand its contents over. Each check restores into an entry already filled with other values, so
 * any field that restore leaves alone shows up as a mismatch.
 */
#include "log/queuedlogentry.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Zelk::LogEntry;
using Zelk::QueuedLogEntry;

// Appends rather than assigns, so "4294967295+0" is expected only if restore clears the left-over
// message before composing.
void composeSum(std::string& message, std::uint32_t first, std::uint32_t second)
{
    message += std::to_string(first) + "+" + std::to_string(second);
}

// The 99s and the non-empty message are deliberately unlike every case below, so a field that
// restore fails to set cannot match by chance.
LogEntry restored(QueuedLogEntry const& queued, std::string leftOver = "left over from the last entry")
{
    LogEntry entry;
    entry.severity = 99;
    entry.message = std::move(leftOver);
    entry.timestamp = 99;
    queued.restore(entry);
    return entry;
}

TEST(QueuedLogEntry, RestoresTheEntryAsPosted)
{
    std::string const withNul("a\0b", 3);
    struct Case
    {
        QueuedLogEntry queued;
        int severity;
        std::string message;
        std::time_t timestamp;
    };
    // Edge cases: an empty text, a text with an embedded NUL whose length is given explicitly, a
    // 5000-character text, a negative timestamp, the largest uint32_t argument, and a
    // default-constructed entry, which must restore as L_UNSPEC, empty and 0.
    Case cases[] = {
        {QueuedLogEntry(Zelk::L_WARN, 17, "text"), Zelk::L_WARN, "text", 17},
        {QueuedLogEntry(Zelk::L_INFO, 0, ""), Zelk::L_INFO, "", 0},
        {QueuedLogEntry(Zelk::L_ERROR, 5, withNul), Zelk::L_ERROR, withNul, 5},
        {QueuedLogEntry(7, -3, std::string(5000, 'y')), 7, std::string(5000, 'y'), -3},
        {QueuedLogEntry(Zelk::L_FAIL, 1234567890, &composeSum, 4294967295u, 0), Zelk::L_FAIL, "4294967295+0",
         1234567890},
        {QueuedLogEntry(), Zelk::L_UNSPEC, "", 0},
    };
    for (Case const& c : cases) {
        LogEntry const entry = restored(c.queued);
        EXPECT_EQ(entry.severity, c.severity) << c.message;
        EXPECT_EQ(entry.message, c.message);
        EXPECT_EQ(entry.timestamp, c.timestamp) << c.message;
        // Restoring twice gives the same entry: nothing is used up.
        EXPECT_EQ(restored(c.queued).message, c.message);
    }
}

// Moves hand the text or the composer over and leave an entry that owns nothing; the
// sanitizer build sees a text freed twice or never.
TEST(QueuedLogEntry, MovesHandOverWhatTheEntryHolds)
{
    std::vector<QueuedLogEntry> entries;
    entries.emplace_back(Zelk::L_INFO, 1, std::string(100, 'a'));
    entries.emplace_back(Zelk::L_INFO, 2, &composeSum, 1, 2);
    entries.emplace_back(Zelk::L_INFO, 3, "short");
    // Reserving past the size reallocates, so every entry below has already been moved once before
    // the explicit moves.
    entries.reserve(100); // moves them

    QueuedLogEntry moved(std::move(entries[0]));
    EXPECT_EQ(restored(moved).message, std::string(100, 'a'));
    // The moved-from entry must restore an empty message.
    EXPECT_EQ(restored(entries[0]).message, "");

    moved = std::move(entries[1]); // over a text
    EXPECT_EQ(restored(moved).message, "1+2");
    moved = std::move(entries[2]); // a text over a composer
    EXPECT_EQ(restored(moved).message, "short");
    EXPECT_EQ(restored(moved).timestamp, 3);
    QueuedLogEntry& self = moved;
    moved = std::move(self);
    EXPECT_EQ(restored(moved).message, "short");
}

} // namespace
