#pragma once

// Shared pieces of the benchmark programs: timing, running a peer program,
// medians, and the result row every benchmark prints for bench/run-all.sh:
//
//   ROW<TAB>what<TAB>ours<TAB>peer<TAB>ratio<TAB>target<TAB>met
//
// Times are in the unit the row names; "ratio" is peer time / our time (so
// above 1 means faster than the peer) or "-" for rows without a peer.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace bench
{

inline double Seconds(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values)
{
	if (values.empty()) return 0;
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// What one run of a program cost.
struct RunCost
{
	bool bOk = false;
	double dWall = 0; ///< seconds
	double dCpu = 0;  ///< user + system seconds of the program
};

/// Runs `args` (searched in PATH) with its output sent to /dev/null and
/// measures it.
inline RunCost Run(const std::vector<std::string> &args)
{
	RunCost cost;
	std::vector<char *> argv;
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	const auto start = std::chrono::steady_clock::now();
	pid_t pid = 0;
	const int iSpawn = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (iSpawn != 0) return cost;
	int status = 0;
	struct rusage usage = {};
	while (wait4(pid, &status, 0, &usage) < 0)
	{
	}
	cost.dWall = Seconds(start);
	cost.dCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	cost.bOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	return cost;
}

/// CPU seconds (user + system) this process has used so far.
inline double OwnCpu()
{
	struct rusage usage = {};
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// Prints a result row comparing times (lower is better): ratio = peer / ours,
/// met when the ratio reaches `dTarget`.
inline void RowRatio(const std::string &what, double dOurs, double dPeer, double dTarget,
                     const char *unit = "s")
{
	const double dRatio = dOurs > 0 ? dPeer / dOurs : 0;
	std::printf("ROW\t%s\t%.3f %s\t%.3f %s\t%.2f\t>= %.2f\t%s\n", what.c_str(), dOurs, unit, dPeer, unit,
	            dRatio, dTarget, dRatio >= dTarget ? "yes" : "NO");
	std::fflush(stdout);
}

/// Prints a row without a target (how cost grows).
inline void RowInfo(const std::string &what, double dOurs, double dPeer, const char *unit = "s")
{
	const double dRatio = dOurs > 0 ? dPeer / dOurs : 0;
	std::printf("ROW\t%s\t%.3f %s\t%.3f %s\t%.2f\t-\t-\n", what.c_str(), dOurs, unit, dPeer, unit, dRatio);
	std::fflush(stdout);
}

/// Prints a row with an absolute target (no peer): met when `bMet`.
inline void RowAbsolute(const std::string &what, const std::string &ours, const std::string &peer,
                        const std::string &target, bool bMet)
{
	std::printf("ROW\t%s\t%s\t%s\t-\t%s\t%s\n", what.c_str(), ours.c_str(), peer.c_str(), target.c_str(),
	            bMet ? "yes" : "NO");
	std::fflush(stdout);
}

} // namespace bench
