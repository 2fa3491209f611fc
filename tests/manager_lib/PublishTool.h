#pragma once

// Runs the korvel-publish tool from tests, and the demo signing key it uses.

#include "test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/// Path of the built korvel-publish tool.
inline std::string PublishToolPath()
{
	return std::string(KORVEL_BINARY_DIR) + "/tools/korvel-publish";
}

/// The demo key pair kept in the repository for tests and the demo world.
inline std::string DemoPrivateKeyPath()
{
	return std::string(KORVEL_SOURCE_DIR) + "/keys/demo-only-NOT-FOR-PRODUCTION.pem";
}
inline std::string DemoPublicKeyPath()
{
	return std::string(KORVEL_SOURCE_DIR) + "/keys/demo-only-NOT-FOR-PRODUCTION.pub";
}

/// What one run of the tool gave.
struct ToolRun
{
	int iExitCode = -1;
	std::string strOut;
	std::string strErr;
};

/// Runs korvel-publish with `args` (no shell involved); its output goes
/// through files in `scratch`, a folder of the caller's.
inline ToolRun RunPublishTool(const std::vector<std::string> &args, const std::string &scratch)
{
	ToolRun run;
	const std::string outPath = scratch + "/.tool-stdout";
	const std::string errPath = scratch + "/.tool-stderr";
	std::vector<std::string> argv = {PublishToolPath()};
	argv.insert(argv.end(), args.begin(), args.end());
	std::vector<char *> cargv;
	for (auto &a : argv)
		cargv.push_back(&a[0]);
	cargv.push_back(nullptr);

	const pid_t pid = fork();
	if (pid < 0) return run;
	if (pid == 0)
	{
		const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (out < 0 || err < 0) _exit(126);
		dup2(out, 1);
		dup2(err, 2);
		execv(cargv[0], cargv.data());
		_exit(127);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
	{
	}
	run.iExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	run.strOut = ReadTextFile(outPath);
	run.strErr = ReadTextFile(errPath);
	return run;
}
