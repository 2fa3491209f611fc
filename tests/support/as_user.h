#pragma once

// Checks that need file permissions to bite, run as a real ordinary user.
// Root reads any file, so a test that needs an unreadable file runs its body
// again as the user "nobody": the test program starts itself under setpriv,
// limited to the one test. The test tells the two runs apart with
// RunningAsOrdinaryUser():
//
//   if (RunningAsOrdinaryUser()) { ...the part that must run unprivileged...; return; }
//   if (!OrdinaryUserAvailable()) GTEST_SKIP() << OrdinaryUserUnavailableReason();
//   ...prepare files readable (or not) by nobody...
//   std::string output;
//   EXPECT_EQ(RunThisTestAsOrdinaryUser({{"NAME", "value"}}, &output), 0) << output;

#include <string>
#include <utility>
#include <vector>

/// User and group ID of the ordinary user the checks run as ("nobody").
inline constexpr unsigned kOrdinaryUserId = 65534;
inline constexpr unsigned kOrdinaryGroupId = 65534;

/// True when this process runs as root and setpriv can start a program as
/// the ordinary user.
bool OrdinaryUserAvailable();
/// Why OrdinaryUserAvailable() is false (empty when it is true).
std::string OrdinaryUserUnavailableReason();

/// True in the run that RunThisTestAsOrdinaryUser started.
bool RunningAsOrdinaryUser();

/// Runs the current test again in a new process of this test program, as the
/// ordinary user, with the environment variables given added. Returns the
/// exit status (0 when the test passed there), -1 when it could not start;
/// its output goes to `output` when given.
int RunThisTestAsOrdinaryUser(const std::vector<std::pair<std::string, std::string>> &env,
                              std::string *output = nullptr);

/// Hands a file or folder to the ordinary user (owner and group) and sets its
/// permission bits. Throws std::runtime_error on failure.
void GiveToOrdinaryUser(const std::string &path, unsigned mode);
