#pragma once

// Helpers that make a user-visible message name what it is about: the file,
// the drive, the server.

#include <string>

/// The message followed by " (" + target + ")", unless the message already
/// names the target or the target is empty.
std::string NameTarget(const std::string &strMessage, const std::string &strTarget);
