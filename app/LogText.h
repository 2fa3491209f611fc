#pragma once

// Text handling of the board log shown in the main window: a board's log
// arrives in pieces of bytes and may run for days, so the window keeps only
// a bounded tail of it and never splits a UTF-8 character between pieces.
// No wx here: the rules are tested without a display.

#include <cstddef>
#include <string>

/// The most log text (bytes) the window keeps for the selected board.
inline constexpr size_t kLogTailMaxBytes = 1024 * 1024;
/// What is left after the log outgrew kLogTailMaxBytes: cutting well below
/// the limit means the view is redrawn as a whole only once per 256 KiB of
/// new text, not on every piece.
inline constexpr size_t kLogTailKeepBytes = 768 * 1024;

/// Removes from the end of `strText` the start of a UTF-8 character whose
/// remaining bytes have not arrived yet (at most 3 bytes) and returns it;
/// returns an empty string when the text ends on a character boundary.
/// Bytes that cannot start a longer character are left in place.
std::string SplitIncompleteUtf8Tail(std::string &strText);

/// When `strLog` is longer than `uMaxBytes`, drops its front so that at most
/// `uKeepBytes` remain, cutting after a line feed when one lies in the part
/// kept (so the view starts with a whole line), else at a character
/// boundary. Returns true when anything was dropped.
bool TrimLogToTail(std::string &strLog, size_t uMaxBytes = kLogTailMaxBytes,
                   size_t uKeepBytes = kLogTailKeepBytes);

/// Number of line feeds in the text.
size_t CountLineFeeds(const std::string &strText);
