/*
 * Lets a test rerun its own body as the unprivileged user. The availability checks decide whether
 * a rerun is possible, and RunThisTestAsOrdinaryUser starts this same executable under setpriv,
 * limited to the current test and with a marker variable set. The child run tells itself apart
 * through RunningAsOrdinaryUser. GiveToOrdinaryUser hands files to that user beforehand.
 */
#include "as_user.h"

#include "loop_mount.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace
{
const char kAsUserVariable[] = "KORVEL_TEST_AS_ORDINARY_USER";
} // namespace

std::string OrdinaryUserUnavailableReason()
{
	if (geteuid() != 0) return "checks as an ordinary user need root to start them (run the tests as root)";
	if (RunProgram({"setpriv", "--version"}) != 0) return "setpriv is not installed (util-linux)";
	return std::string();
}

bool OrdinaryUserAvailable()
{
	return OrdinaryUserUnavailableReason().empty();
}

bool RunningAsOrdinaryUser()
{
	const char *szValue = getenv(kAsUserVariable);
	// The marker alone is not enough: the effective uid must also be the ordinary user. A root run
	// that inherits the variable therefore still takes the preparing path.
	return szValue && *szValue && geteuid() == kOrdinaryUserId;
}

int RunThisTestAsOrdinaryUser(const std::vector<std::pair<std::string, std::string>> &env,
                              std::string *output)
{
	const ::testing::TestInfo *pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
	if (!pInfo) return -1;
	char exe[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
	if (n <= 0) return -1;
	exe[n] = '\0';

	std::vector<std::unique_ptr<ScopedEnv>> lstEnv;
	// The marker and the extra variables go into this process's environment so that the child
	// started through setpriv inherits them.
	lstEnv.emplace_back(new ScopedEnv(kAsUserVariable, "1"));
	for (const auto &entry : env)
		lstEnv.emplace_back(new ScopedEnv(entry.first.c_str(), entry.second));
	const std::string strFilter =
	    std::string("--gtest_filter=") + pInfo->test_suite_name() + "." + pInfo->name();
	std::string strOutput;
	int iStatus =
	    RunProgram({"setpriv", "--reuid=" + std::to_string(kOrdinaryUserId),
	                "--regid=" + std::to_string(kOrdinaryGroupId), "--clear-groups", "--", exe, strFilter},
	               &strOutput);
	// A filter that matched nothing would pass without running anything.
	if (iStatus == 0 && strOutput.find("[  PASSED  ] 1 test.") == std::string::npos) iStatus = 1;
	if (output) *output = strOutput;
	return iStatus;
}

void GiveToOrdinaryUser(const std::string &path, unsigned mode)
{
	if (chown(path.c_str(), kOrdinaryUserId, kOrdinaryGroupId) != 0 || chmod(path.c_str(), mode) != 0)
		throw std::runtime_error("cannot hand " + path + " to the ordinary user");
}
