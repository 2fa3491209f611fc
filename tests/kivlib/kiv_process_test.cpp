/*
 * Tests for the child-process wrapper and LaunchProgram, run against real programs such as sh,
 * sleep, cat, tac and head. A test creates an IKivProcess and starts it with an argument list and
 * three flags that choose which of standard output, standard input and standard error are piped.
 * It then polls Wait and reads the captured output until the run ends. Helpers read /proc to tell
 * whether a process is alive and to count this program's zombies, so the tests can check that Kill
 * reaps and that LaunchProgram leaves no child behind. Tests that lower the descriptor limit or
 * redirect standard error put the old setting back straight after the call under test.
 */
#include "kiv_process.h"

#include "kiv_thread.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

typedef std::vector<std::string> Args;
// Upper bound for waiting on children that should end quickly; far more than sh or sleep 1 needs.
const uint32_t kGenerousMs = 10000;

// Gives the concrete KivProcess for calls such as GetLastError and GetProcessId;
// dynamic_pointer_cast yields null if the object is of another type.
std::shared_ptr<KivProcess> AsKivProcess(const std::shared_ptr<IKivProcess> &process)
{
	return std::dynamic_pointer_cast<KivProcess>(process);
}

// Runs the script through /bin/sh -c, so exit codes, self-sent signals and redirections come from
// the shell.
std::vector<std::string> Shell(const std::string &script)
{
	return {"/bin/sh", "-c", script};
}

/// True while a process with this id exists and is not a zombie.
bool IsAlive(int pid)
{
	// /proc/<pid>/stat holds the command name in parentheses, and that name may contain spaces or
	// ')'. The last ')' therefore marks its end, and the state letter sits two characters after
	// it; a missing file means no such process.
	const std::string path = "/proc/" + std::to_string(pid) + "/stat";
	if (!PathExists(path)) return false;
	const std::string stat = ReadTextFile(path);
	const size_t close = stat.rfind(')');
	return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// Number of zombie processes whose parent is this test program.
int CountOwnZombies()
{
	int count = 0;
	DIR *proc = opendir("/proc");
	// Returns -1 when /proc cannot be opened; callers compare counts taken before and after, which
	// then stay equal.
	if (!proc) return -1;
	const std::string self = std::to_string(getpid());
	while (const struct dirent *entry = readdir(proc))
	{
		// Only numeric entries are processes; entries such as self are skipped.
		if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
		std::string stat;
		try
		{
			stat = ReadTextFile(std::string("/proc/") + entry->d_name + "/stat");
		}
		catch (const std::runtime_error &)
		{
			continue; // ended meanwhile
		}
		// Fields after the command name: state, parent id, ...
		const size_t close = stat.rfind(')');
		// close + 4 must lie inside the line for the substr below, so a shorter line is skipped.
		if (close == std::string::npos || close + 4 > stat.size()) continue;
		const char state = stat[close + 2];
		const std::string rest = stat.substr(close + 4);
		const std::string parent = rest.substr(0, rest.find(' '));
		if (state == 'Z' && parent == self) ++count;
	}
	closedir(proc);
	return count;
}

/// Runs a process to its end and returns its whole standard output.
std::string RunToEnd(IKivProcess &process, int *pExitCode)
{
	std::string out;
	int result = KivWaitTimedOut;
	// Bounded, so that a child stuck on a full pipe fails the test instead of hanging it.
	for (int i = 0; i < 3000 && result == KivWaitTimedOut; ++i)
	{
		// Each 10 ms wait is followed by a non-final read that empties the pipe, so a child that
		// writes more than the pipe holds can keep going; 3000 rounds give about 30 s.
		result = process.Wait(pExitCode, 10);
		out += process.ReadStdOut(false);
	}
	EXPECT_EQ(KivWaitExited, result);
	// The final read, allowed only once the exit has been seen, picks up whatever arrived after
	// the last polling read.
	return out + process.ReadStdOut(true);
}

} // namespace

TEST(KivProcess, ReportsExitCodesAndProgramsThatCannotRun)
{
	struct Case
	{
		std::vector<std::string> args;
		int result;
		int code;
	};
	// A child killed by a signal reports -1. A program that cannot be found or run gives
	// KivWaitCannotExecute with 127, and a name without a slash is looked up on the search path.
	const Case cases[] = {
	    {Shell("exit 0"), KivWaitExited, 0},
	    {Shell("exit 3"), KivWaitExited, 3},
	    {Shell("exit 255"), KivWaitExited, 255},
	    {Shell("kill -9 $$"), KivWaitExited, -1},
	    {{"sh", "-c", "exit 5"}, KivWaitExited, 5}, // found on the search path
	    {{"/nonexistent/korvel-program"}, KivWaitCannotExecute, 127},
	    {{"korvel-no-such-program-on-path"}, KivWaitCannotExecute, 127},
	};
	for (const Case &c : cases)
	{
		std::shared_ptr<IKivProcess> process = CreateKivProcess();
		ASSERT_TRUE(process);
		ASSERT_TRUE(process->Start(c.args, false, false, false)) << c.args.back();
		// code starts at 1000, a value no case expects, so a Wait that left it unset would fail
		// the check.
		int code = 1000;
		EXPECT_EQ(c.result, process->Wait(&code, kGenerousMs)) << c.args.back();
		EXPECT_EQ(c.code, code) << c.args.back();
		// Reaped: nothing left to wait for.
		EXPECT_EQ(KivWaitNotRunning, process->Wait(&code, 0));
	}

	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	// Wait on an object that was never started returns KivWaitNotRunning and accepts a null
	// exit-code pointer.
	EXPECT_EQ(KivWaitNotRunning, process->Wait(nullptr, 0)) << "never started";
	ASSERT_TRUE(process->Start(std::vector<std::wstring>{L"/bin/sh", L"-c", L"exit 7"}, false, false, false));
	EXPECT_EQ(KivWaitExited, process->Wait(nullptr, kGenerousMs));
}

TEST(KivProcess, WideArgumentThatIsNoTextFailsToStart)
{
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	// A lone surrogate has no UTF-8 form, so conversion fails before anything runs, and
	// GetLastError names the failure.
	const std::vector<std::wstring> args = {L"/bin/sh", L"-c", std::wstring(1, wchar_t(0xD800))};
	EXPECT_FALSE(process->Start(args, true, true, true));
	EXPECT_EQ("UTF8 conversion failed.", AsKivProcess(process)->GetLastError());
	EXPECT_EQ(KivWaitNotRunning, process->Wait(nullptr, 0));
	// An empty argument list also fails to start.
	EXPECT_FALSE(process->Start(std::vector<std::string>{}, false, false, false));
}

TEST(KivProcess, WaitHonoursItsTimeLimit)
{
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	ASSERT_TRUE(process->Start(Shell("sleep 1"), false, false, false));
	const uint32_t start = GetTicks();
	int code = 1000;
	// Wait returns only after its limit has passed, and it leaves the exit code untouched while
	// the child runs.
	EXPECT_EQ(KivWaitTimedOut, process->Wait(&code, 100));
	EXPECT_GE(GetElapsed(start), 100u);
	EXPECT_EQ(1000, code) << "no exit code while running";
	EXPECT_EQ(KivWaitTimedOut, process->Wait(&code, 0));
	EXPECT_EQ(KivWaitExited, process->Wait(&code, kGenerousMs));
	EXPECT_EQ(0, code);
}

TEST(KivProcess, CapturesStandardOutputAndErrorSeparately)
{
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	// The flags are, in order, standard output, standard input and standard error; here output and
	// error are captured, and input is not.
	ASSERT_TRUE(process->Start(Shell("printf 'out\\n'; printf 'err' >&2; exit 2"), true, false, true));
	int code = 0;
	EXPECT_EQ(KivWaitExited, process->Wait(&code, kGenerousMs));
	EXPECT_EQ(2, code);
	EXPECT_EQ("out\n", process->ReadStdOut(true));
	EXPECT_EQ("err", process->ReadStdErr(true));
	// A final read hands over everything and empties the buffer, so a second read returns nothing.
	EXPECT_EQ("", process->ReadStdOut(true));
	EXPECT_EQ("", process->ReadStdErr(false));

	// A new start drops nothing of its own and keeps nothing of the old run.
	ASSERT_TRUE(process->Start(Shell("printf again"), true, false, false));
	EXPECT_EQ(KivWaitExited, process->Wait(&code, kGenerousMs));
	EXPECT_EQ("again", process->ReadStdOut(true));
	EXPECT_EQ("", process->ReadStdErr(true));
}

TEST(KivProcess, FinalReadBeforeTheExitWasSeenThrows)
{
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	// exec replaces the shell with sleep, so the child keeps running for five seconds after
	// writing "early".
	ASSERT_TRUE(process->Start(Shell("printf early; exec sleep 5"), true, false, true));
	EXPECT_EQ("ReadStdOut with bFinal true was called while process was still running.",
	          ThrownMessage([&] { process->ReadStdOut(true); }));
	EXPECT_EQ("ReadStdErr with bFinal true was called while process was still running.",
	          ThrownMessage([&] { process->ReadStdErr(true); }));

	// Non-final reads may come before the output arrives, so up to 5000 tries 1 ms apart wait for
	// it.
	std::string out;
	for (int i = 0; i < 5000 && out.empty(); ++i)
	{
		SleepMs(1);
		out = process->ReadStdOut(false);
	}
	EXPECT_EQ("early", out);

	// Kill(false) forces the end and reaps the child, so Wait then finds nothing running and final
	// reads are allowed.
	EXPECT_TRUE(process->Kill(false));
	EXPECT_EQ(KivWaitNotRunning, process->Wait(nullptr, 0)) << "a forced kill ends the run";
	EXPECT_EQ("", process->ReadStdOut(true));
	EXPECT_EQ("", process->ReadStdErr(true));
}

TEST(KivProcess, KillSignalsOnlyARunningChildAndReapsAForcedOne)
{
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	// Never started: no signal may go out (process id 0 is our own group).
	EXPECT_FALSE(process->Kill(true));
	EXPECT_FALSE(process->Kill(false));

	ASSERT_TRUE(process->Start(Args{"sleep", "5"}, false, false, false));
	// Kill(true) leaves reaping to Wait, which reports the death by signal as -1.
	EXPECT_TRUE(process->Kill(true));
	int code = 0;
	EXPECT_EQ(KivWaitExited, process->Wait(&code, kGenerousMs));
	EXPECT_EQ(-1, code) << "ended by the interrupt signal";
	EXPECT_FALSE(process->Kill(false)) << "already reaped";

	// Counted before the start, so the forced kill below can be shown to leave no zombie.
	const int zombiesBefore = CountOwnZombies();
	ASSERT_TRUE(process->Start(Args{"sleep", "5"}, false, false, false));
	const int pid = AsKivProcess(process)->GetProcessId();
	EXPECT_TRUE(process->Kill(false));
	EXPECT_FALSE(IsAlive(pid));
	// waitpid failing with -1 confirms that Kill already reaped the child.
	EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG)) << "already reaped by Kill";
	EXPECT_EQ(zombiesBefore, CountOwnZombies());
	EXPECT_EQ(KivWaitNotRunning, process->Wait(&code, 0));
}

TEST(KivProcess, OutputAfterClosingStandardInputStillArrives)
{
	// tac writes nothing before its input ends, so all of its output (far
	// more than one read) comes after CloseStdIn.
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	ASSERT_TRUE(process->Start(Args{"tac"}, true, true, false));
	std::vector<std::string> lines;
	std::string input;
	// Numbered lines until the input reaches 1 MiB; the expected output is the same lines in
	// reverse order.
	for (int i = 0; input.size() < 1024 * 1024; ++i)
	{
		lines.push_back("line " + std::to_string(i) + "\n");
		input += lines.back();
	}
	std::string reversed;
	for (auto line = lines.rbegin(); line != lines.rend(); ++line)
		reversed += *line;
	// The whole input is written before CloseStdIn; tac keeps reading while it writes nothing, so
	// the write is not held up by unread output.
	process->WriteStdIn(input.data(), input.size());
	process->CloseStdIn();
	int code = 1000;
	EXPECT_EQ(reversed, RunToEnd(*process, &code));
	EXPECT_EQ(0, code);
}

TEST(KivProcess, StandardInputErrors)
{
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	EXPECT_EQ("Process isn't running.", ThrownMessage([&] { process->WriteStdIn("x", 1); }));

	ASSERT_TRUE(process->Start(Args{"cat"}, false, false, false));
	EXPECT_EQ("StdIn pipe is closed.", ThrownMessage([&] { process->WriteStdIn("x", 1); })) << "stdin not captured";
	EXPECT_TRUE(process->Kill(false));

	ASSERT_TRUE(process->Start(Args{"cat"}, true, true, false));
	process->WriteStdIn("abc", 3);
	process->CloseStdIn();
	// After CloseStdIn further writes throw, and once RunToEnd has reaped cat they throw the
	// not-running message instead.
	EXPECT_EQ("StdIn pipe is closed.", ThrownMessage([&] { process->WriteStdIn("x", 1); }));
	EXPECT_EQ("abc", RunToEnd(*process, nullptr));
	EXPECT_EQ("Process isn't running.", ThrownMessage([&] { process->WriteStdIn("x", 1); }));

	// The child stops reading but keeps running: the write fails with EPIPE
	// (the broken-pipe signal must not end this program), and the pipe is closed.
	ASSERT_TRUE(process->Start(Shell("exec 0<&-; exec sleep 5"), false, true, false));
	std::string error;
	// Writes succeed until the shell has closed its standard input. Then one write fails with
	// EPIPE and closes the pipe, so the next write gets the closed-pipe message; up to 1000 tries
	// 1 ms apart.
	for (int i = 0; i < 1000 && error.empty(); ++i)
	{
		error = ThrownMessage([&] { process->WriteStdIn("x", 1); });
		SleepMs(1);
	}
	EXPECT_EQ("write got error -1", error);
	EXPECT_EQ("StdIn pipe is closed.", ThrownMessage([&] { process->WriteStdIn("x", 1); }));
	EXPECT_TRUE(process->Kill(false));
}

TEST(KivProcess, ReaderPausesAtTenMebibytesUntilTheOwnerTakesTheOutput)
{
	// 20 MiB is twice the pause threshold, so the child cannot finish while nobody reads.
	const size_t total = 20 * 1024 * 1024;
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	ASSERT_TRUE(process->Start(Args{"head", "-c", std::to_string(total), "/dev/zero"}, true, false, false));

	// Plenty of time to move 10 MiB through a pipe; the child cannot finish
	// because nobody takes its output.
	for (int i = 0; i < 15; ++i)
		ASSERT_EQ(KivWaitTimedOut, process->Wait(nullptr, 100)) << "the child finished writing 20 MiB";
	// The first read returns what was buffered before the pause: more than kMaxBufferedOutput, but
	// by no more than 16384 bytes.
	const std::string first = process->ReadStdOut(false);
	EXPECT_GT(first.size(), KivProcess::kMaxBufferedOutput);
	EXPECT_LE(first.size(), KivProcess::kMaxBufferedOutput + 16384);

	int code = 1000;
	const std::string rest = RunToEnd(*process, &code);
	EXPECT_EQ(0, code);
	EXPECT_EQ(total, first.size() + rest.size());
	// All bytes from /dev/zero are zero, and the two reads together must account for every byte
	// exactly once.
	EXPECT_EQ(std::string::npos, rest.find_first_not_of('\0'));
}

TEST(KivProcess, FinalReadCollectsOutputHeldBackByAPausedReader)
{
	// Just above the pause threshold: the child can end (its last bytes fit
	// in the pipe) while the reader sits paused with more than 10 MiB.
	const size_t total = KivProcess::kMaxBufferedOutput + 32 * 1024;
	std::shared_ptr<IKivProcess> process = CreateKivProcess();
	ASSERT_TRUE(process->Start(Args{"head", "-c", std::to_string(total), "/dev/zero"}, true, false, false));
	int code = 1000;
	// Wait must see the exit although the reader is paused; the final read then returns
	// everything, including the held-back bytes.
	ASSERT_EQ(KivWaitExited, process->Wait(&code, 30000));
	EXPECT_EQ(0, code);
	EXPECT_EQ(total, process->ReadStdOut(true).size());
}

TEST(KivProcess, ReleasingTheObjectNeitherWaitsForNorKillsTheChild)
{
	int pid = 0;
	{
		std::shared_ptr<IKivProcess> process = CreateKivProcess();
		// The child keeps its captured output open and stays silent.
		ASSERT_TRUE(process->Start(Args{"sleep", "30"}, true, true, true));
		pid = AsKivProcess(process)->GetProcessId();
	}
	// The child outlives the destroyed object; the test kills and reaps it itself, so no zombie is
	// left.
	EXPECT_TRUE(IsAlive(pid));
	kill(pid, SIGKILL);
	EXPECT_EQ(pid, waitpid(pid, nullptr, 0));
}

TEST(KivProcess, PipeFailuresAreReportedPerStream)
{
	struct rlimit saved;
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
	// The limit below which exactly `freeCount` descriptor numbers are unused.
	auto limitWithFree = [](int freeCount)
	{
		int free = 0;
		// Counts unused numbers upward from 0 and returns the one after freeCount of them. With 0
		// to 4 open, freeCount 2 returns 7, which leaves 5 and 6 free below the limit.
		for (int fd = 0;; ++fd)
		{
			if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
			{
				if (free == freeCount) return fd;
				++free;
			}
		}
	};
	struct Case
	{
		int freeCount;
		const char *error;
	};
	// Each pipe takes two descriptors, so 0, 2 and 4 free numbers make the first, second and third
	// pipe fail. The messages show that the pipes are made for stdout, then stderr, then stdin.
	const Case cases[] = {
	    {0, "pipe failed for stdout"}, {2, "pipe failed for stderr"}, {4, "pipe failed for stdin"}};
	for (const Case &c : cases)
	{
		std::shared_ptr<IKivProcess> process = CreateKivProcess();
		struct rlimit low = saved;
		low.rlim_cur = static_cast<rlim_t>(limitWithFree(c.freeCount));
		ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
		const bool bStarted = process->Start(Shell("exit 0"), true, true, true);
		// Restored straight after Start, so the checks below run with the normal descriptor limit.
		ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
		EXPECT_FALSE(bStarted) << c.error;
		EXPECT_EQ(c.error, AsKivProcess(process)->GetLastError());
		EXPECT_EQ(KivWaitNotRunning, process->Wait(nullptr, 0));
	}
}

TEST(LaunchProgram, LeavesNoZombieAndNeverMakesTheCallerWait)
{
	int pid = 0;
	// An empty argument list is refused.
	EXPECT_FALSE(LaunchProgram({}, pid));

	const int zombiesBefore = CountOwnZombies();
	ASSERT_TRUE(LaunchProgram(Shell("exec sleep 1 </dev/null >/dev/null 2>&1"), pid));
	EXPECT_GT(pid, 0);
	// The program is no child of ours, so it can never become our zombie,
	// and the helper process between us and it is gone already.
	errno = 0;
	// ECHILD from waitpid shows that pid is not a child of this process.
	EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
	EXPECT_EQ(ECHILD, errno);
	EXPECT_TRUE(IsAlive(pid)) << "returned before the program ended";
	EXPECT_EQ(zombiesBefore, CountOwnZombies());
}

TEST(LaunchProgram, ProgramThatCannotRunExplainsItselfOnStandardError)
{
	TempDir dir;
	const std::string log = dir.file("stderr.txt");
	const int logFd = open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
	ASSERT_GE(logFd, 0);
	const int savedErr = dup(STDERR_FILENO);
	ASSERT_GE(savedErr, 0);
	// Standard error points at the log file only around LaunchProgram, so the launched side
	// inherits it; the original is restored right after.
	dup2(logFd, STDERR_FILENO);
	int pid = 0;
	const bool bLaunched = LaunchProgram({"/nonexistent/korvel-program", "arg"}, pid);
	dup2(savedErr, STDERR_FILENO);
	close(savedErr);
	close(logFd);
	ASSERT_TRUE(bLaunched);

	const std::string expected =
	    "argv[0] is /nonexistent/korvel-program\nExecvp failed, error is: No such file or directory\n";
	std::string text;
	// The message may arrive after LaunchProgram has returned, so the file is polled every 5 ms,
	// up to 1000 times, until it is as long as expected.
	for (int i = 0; i < 1000 && text.size() < expected.size(); ++i)
	{
		SleepMs(5);
		text = ReadTextFile(log);
	}
	EXPECT_EQ(expected, text);
}
