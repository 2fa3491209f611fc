#include "kiv_process.h"

#include "kiv_numstr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Programming errors (a failing close of a pipe, a reader still running
// after its join) stop the program in every build type, naming the
// function, this source file and the condition.
#define KIV_PROCESS_ASSERT(cond, function)                                                                   \
	do                                                                                                       \
	{                                                                                                        \
		if (!(cond)) KivProcessAssertFail(#cond, function, __LINE__);                                        \
	} while (0)

namespace
{

const char kNotRunning[] = "Process isn't running.";
const char kStdInClosed[] = "StdIn pipe is closed.";
const char kStdOutStillRunning[] = "ReadStdOut with bFinal true was called while process was still running.";
const char kStdErrStillRunning[] = "ReadStdErr with bFinal true was called while process was still running.";

const size_t kReadChunk = 16384;
const uint32_t kPauseSliceMs = 250;
// A reader looks at the active flag at least this often, so a shut-down
// never waits on a child that keeps its output open.
const int kReadPollMs = 100;
const uint32_t kReapAfterKillMs = 2000;

[[noreturn]] void KivProcessAssertFail(const char *condition, const char *function, int line)
{
	fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "kiv_process", line, function, condition);
	fflush(stderr);
	abort();
}

// ---- Helpers for the child between fork and exec ----
// Only async-signal-safe calls are allowed there (another thread of the
// parent may hold the stdio or allocator locks at the moment of the fork).

void ChildWrite(const char *text, size_t length)
{
	while (length > 0)
	{
		const ssize_t n = write(STDERR_FILENO, text, length);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) return;
		text += n;
		length -= static_cast<size_t>(n);
	}
}

void ChildWrite(const char *text)
{
	ChildWrite(text, std::strlen(text));
}

/// The perror line: prefix, ": ", the error's description.
void ChildPerror(const char *prefix)
{
	const int error = errno;
	ChildWrite(prefix);
	ChildWrite(": ");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
	const char *description = strerrordesc_np(error);
	ChildWrite(description ? description : "Unknown error");
#else
	ChildWrite(strerror(error));
#endif
	ChildWrite("\n");
}

/// Gives the program the signal state a freshly started program expects: the
/// parent may ignore the broken-pipe signal or block signals in a thread,
/// and both would otherwise be inherited across exec.
void ChildResetSignals()
{
	signal(SIGPIPE, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

/// Duplicates `fd` onto `target`; when they are already equal, clears the
/// close-on-exec flag instead so the descriptor survives the exec.
void ChildDup(int fd, int target, const char *failure)
{
	if (fd == target)
	{
		const int flags = fcntl(fd, F_GETFD);
		if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) ChildPerror(failure);
		return;
	}
	if (dup2(fd, target) < 0) ChildPerror(failure);
}

/// Null-terminated argument vector pointing into `args`.
std::vector<char *> BuildArgv(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	argv.reserve(args.size() + 1);
	for (const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);
	return argv;
}

/// A pipe whose ends are closed on exec, so that no other program started
/// meanwhile (by any thread) inherits them and keeps them open.
bool MakePipe(int &readEnd, int &writeEnd)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) return false;
	readEnd = fds[0];
	writeEnd = fds[1];
	return true;
}

pid_t WaitPidRetry(pid_t pid, int *status, int options)
{
	for (;;)
	{
		const pid_t result = waitpid(pid, status, options);
		if (result < 0 && errno == EINTR) continue;
		return result;
	}
}

/// Scoped hold of a KivThreadMutex (Lock/Unlock around a short section).
class ScopedLock
{
public:
	explicit ScopedLock(KivThreadMutex *pMutex) : m_pMutex(pMutex) { m_pMutex->Lock(); }
	~ScopedLock() { m_pMutex->Unlock(); }
	ScopedLock(const ScopedLock &) = delete;
	ScopedLock &operator=(const ScopedLock &) = delete;

private:
	KivThreadMutex *m_pMutex;
};

/// Blocks the broken-pipe signal for the calling thread while it lives and
/// discards one that a write raised meanwhile, so that writing to a child
/// that stopped reading gives EPIPE instead of ending the program.
class SigPipeGuard
{
public:
	SigPipeGuard()
	{
		sigemptyset(&m_set);
		sigaddset(&m_set, SIGPIPE);
		sigset_t pending;
		sigemptyset(&pending);
		sigpending(&pending);
		m_bWasPending = sigismember(&pending, SIGPIPE) == 1;
		m_bBlocked = pthread_sigmask(SIG_BLOCK, &m_set, &m_old) == 0;
	}
	~SigPipeGuard()
	{
		if (!m_bBlocked) return;
		sigset_t pending;
		sigemptyset(&pending);
		if (!m_bWasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
		{
			const struct timespec zero = {0, 0};
			while (sigtimedwait(&m_set, nullptr, &zero) < 0 && errno == EINTR)
			{
			}
		}
		pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
	}
	SigPipeGuard(const SigPipeGuard &) = delete;
	SigPipeGuard &operator=(const SigPipeGuard &) = delete;

private:
	sigset_t m_set;
	sigset_t m_old;
	bool m_bWasPending = false;
	bool m_bBlocked = false;
};

} // namespace

// ---- LaunchProgram ----

bool LaunchProgram(const std::vector<std::string> &args, int &processId)
{
	if (args.empty()) return false;
	std::vector<char *> argv = BuildArgv(args);
	// Built before the fork: the child may not allocate.
	const std::string launchNote = "argv[0] is " + args[0] + "\n";

	// The intermediate child reports the program's id through this pipe.
	int idRead = -1;
	int idWrite = -1;
	if (!MakePipe(idRead, idWrite)) return false;

	const pid_t child = fork();
	if (child < 0)
	{
		close(idRead);
		close(idWrite);
		return false;
	}
	if (child == 0)
	{
		close(idRead);
		const pid_t grandchild = fork();
		if (grandchild == 0)
		{
			ChildResetSignals();
			execvp(argv[0], argv.data());
			const int error = errno;
			ChildWrite(launchNote.c_str(), launchNote.size());
			errno = error;
			ChildPerror("Execvp failed, error is");
			_exit(1);
		}
		const int32_t id = grandchild;
		ssize_t written;
		do
			written = write(idWrite, &id, sizeof(id));
		while (written < 0 && errno == EINTR);
		// Exiting at once hands the program over to the system's reaper.
		_exit(grandchild < 0 ? 1 : 0);
	}

	close(idWrite);
	int32_t id = -1;
	size_t got = 0;
	while (got < sizeof(id))
	{
		const ssize_t n = read(idRead, reinterpret_cast<char *>(&id) + got, sizeof(id) - got);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0) break;
		got += static_cast<size_t>(n);
	}
	close(idRead);
	// The intermediate child ends right after the second fork, so this wait
	// is short; it is what keeps it from staying a zombie.
	int status = 0;
	WaitPidRetry(child, &status, 0);
	if (got != sizeof(id) || id <= 0) return false;
	processId = id;
	return true;
}

// ---- KivProcess ----

std::shared_ptr<IKivProcess> CreateKivProcess()
{
	std::shared_ptr<KivThreadMutex> mutex = CreateThreadMutex();
	if (!mutex) return std::shared_ptr<IKivProcess>();
	return std::shared_ptr<IKivProcess>(new KivProcess(mutex), KivDeleter::deleter());
}

KivProcess::KivProcess(const std::shared_ptr<KivThreadMutex> &mutex)
    : m_pMutexHolder(mutex), m_pMutex(mutex.get())
{
}

KivProcess::~KivProcess()
{
	Shutdown();
}

void KivProcess::SetLastError(const std::string &text)
{
	ScopedLock lock(m_pMutex);
	m_strLastError = text;
}

std::string KivProcess::GetLastError()
{
	ScopedLock lock(m_pMutex);
	return m_strLastError;
}

void KivProcess::ClosePipeCheck(int &fd)
{
	if (fd == -1) return;
	const int iRes = close(fd);
	KIV_PROCESS_ASSERT(iRes == 0, "ClosePipeCheck");
	fd = -1;
}

void KivProcess::ClosePipes()
{
	ClosePipeCheck(m_iStdOutRead);
	ClosePipeCheck(m_iStdOutWrite);
	ClosePipeCheck(m_iStdErrRead);
	ClosePipeCheck(m_iStdErrWrite);
	ClosePipeCheck(m_iStdInRead);
	ClosePipeCheck(m_iStdInWrite);
}

bool KivProcess::Start(const std::vector<std::wstring> &args, bool bStdOut, bool bStdIn, bool bStdErr)
{
	std::vector<std::string> narrow(args.size());
	for (size_t i = 0; i < args.size(); ++i)
	{
		if (!TryWStrToUtf8(args[i], narrow[i]))
		{
			SetLastError("UTF8 conversion failed.");
			return false;
		}
	}
	return Start(narrow, bStdOut, bStdIn, bStdErr);
}

bool KivProcess::Start(const std::vector<std::string> &args, bool bStdOut, bool bStdIn, bool bStdErr)
{
	Shutdown();
	{
		ScopedLock lock(m_pMutex);
		m_strStdOut.clear();
		m_strStdErr.clear();
	}
	if (args.empty())
	{
		SetLastError("No program to start.");
		return false;
	}

	if (bStdOut && !MakePipe(m_iStdOutRead, m_iStdOutWrite))
	{
		SetLastError("pipe failed for stdout");
		ClosePipes();
		return false;
	}
	if (bStdErr && !MakePipe(m_iStdErrRead, m_iStdErrWrite))
	{
		SetLastError("pipe failed for stderr");
		ClosePipes();
		return false;
	}
	if (bStdIn && !MakePipe(m_iStdInRead, m_iStdInWrite))
	{
		SetLastError("pipe failed for stdin");
		ClosePipes();
		return false;
	}

	std::vector<char *> argv = BuildArgv(args);
	const pid_t pid = fork();
	if (pid < 0)
	{
		SetLastError("fork failed with error " + IToStr(int32_t(errno)));
		ClosePipes();
		return false;
	}
	if (pid == 0)
	{
		// The pipes are close-on-exec, so only the descriptors duplicated onto
		// 0, 1 and 2 reach the program.
		if (bStdOut)
		{
			close(m_iStdOutRead);
			ChildDup(m_iStdOutWrite, STDOUT_FILENO, "dup2 stdout failed");
		}
		if (bStdErr)
		{
			close(m_iStdErrRead);
			ChildDup(m_iStdErrWrite, STDERR_FILENO, "dup2 stderr failed");
		}
		if (bStdIn)
		{
			close(m_iStdInWrite);
			ChildDup(m_iStdInRead, STDIN_FILENO, "dup2 stdin failed");
		}
		ChildResetSignals();
		execvp(argv[0], argv.data());
		_exit(127);
	}

	ClosePipeCheck(m_iStdOutWrite);
	ClosePipeCheck(m_iStdErrWrite);
	ClosePipeCheck(m_iStdInRead);
	m_iProcessId = pid;
	m_bRunning = true;
	m_bActive = true;
	m_bGo = false;

	const bool bReadersUp =
	    (!bStdOut || StartReader(m_hStdOutThread, &KivProcess::StdOutThread, m_bStdOutRunning)) &&
	    (!bStdErr || StartReader(m_hStdErrThread, &KivProcess::StdErrThread, m_bStdErrRunning));
	if (bStdOut) m_bStdOutThreadStarted = m_bStdOutRunning;
	if (bStdErr) m_bStdErrThreadStarted = m_bStdErrRunning;
	m_bGo = true;
	if (bReadersUp) return true;

	// A child whose output nobody would read must not be left behind.
	SetLastError("thread creation failed");
	kill(pid, SIGKILL);
	int status = 0;
	WaitPidRetry(pid, &status, 0);
	m_bRunning = false;
	Shutdown();
	return false;
}

bool KivProcess::StartReader(KivThreadHandle &handle, KivThreadEntry entry, std::atomic<bool> &bRunning)
{
	if (!ThreadCreate(handle, entry, this)) return false;
	while (!bRunning)
		SleepMs(1);
	return true;
}

void *KivProcess::StdOutThread(void *arg)
{
	KivProcess *self = static_cast<KivProcess *>(arg);
	self->ReadLoop(self->m_iStdOutRead, self->m_strStdOut, self->m_bStdOutRunning,
	               "StdOutThread ReadFile got error ");
	return nullptr;
}

void *KivProcess::StdErrThread(void *arg)
{
	KivProcess *self = static_cast<KivProcess *>(arg);
	self->ReadLoop(self->m_iStdErrRead, self->m_strStdErr, self->m_bStdErrRunning,
	               "StdErrThread ReadFile got error ");
	return nullptr;
}

void KivProcess::ReadLoop(int fd, std::string &text, std::atomic<bool> &bRunning, const char *errorPrefix)
{
	bRunning = true;
	while (!m_bGo)
		SleepMs(1);

	std::vector<char> buffer(kReadChunk);
	while (m_bActive)
	{
		struct pollfd pfd = {fd, POLLIN, 0};
		const int ready = poll(&pfd, 1, kReadPollMs);
		if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
		const ssize_t n = ready < 0 ? -1 : read(fd, buffer.data(), buffer.size());
		if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
		if (n == 0) break;
		if (n < 0)
		{
			SetLastError(errorPrefix + IToStr(int32_t(n)));
			break;
		}

		size_t size;
		{
			ScopedLock lock(m_pMutex);
			text.append(buffer.data(), static_cast<size_t>(n));
			size = text.size();
		}
		// Back-pressure: with this much unread output, stop reading so the
		// child blocks on its full pipe until the owner takes the text.
		while (m_bActive && size > kMaxBufferedOutput)
		{
			SleepMs(kPauseSliceMs);
			ScopedLock lock(m_pMutex);
			size = text.size();
		}
	}
	bRunning = false;
}

int KivProcess::Wait(int *pExitCode, uint32_t timeoutMs)
{
	if (!m_bRunning) return KivWaitNotRunning;
	const uint32_t start = GetTicks();
	for (;;)
	{
		int status = 0;
		const pid_t result = WaitPidRetry(m_iProcessId, &status, WNOHANG);
		if (result < 0) return KivWaitNotRunning;
		if (result == m_iProcessId)
		{
			const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			if (pExitCode) *pExitCode = code;
			m_bRunning = false;
			return code == 127 ? KivWaitCannotExecute : KivWaitExited;
		}
		SleepMs(1);
		if (GetElapsed(start) >= timeoutMs) return KivWaitTimedOut;
	}
}

bool KivProcess::Kill(bool bGentle)
{
	// Without a running child the id is stale or 0; kill(0, ...) would signal
	// our own process group and a stale id may belong to another program.
	if (!m_bRunning) return false;
	if (bGentle) return kill(m_iProcessId, SIGINT) == 0;

	const bool bSent = kill(m_iProcessId, SIGKILL) == 0;
	if (!bSent) printf("kill request failed: %u\n", static_cast<unsigned>(errno));
	m_bRunning = false;
	if (bSent)
	{
		// Nobody calls Wait after a forced kill, so reap the child here.
		const uint32_t start = GetTicks();
		int status = 0;
		while (WaitPidRetry(m_iProcessId, &status, WNOHANG) == 0 && GetElapsed(start) < kReapAfterKillMs)
			SleepMs(1);
	}
	return bSent;
}

std::string KivProcess::TakeOutput(bool bFinal, std::string &text, bool &bThreadStarted,
                                   KivThreadHandle handle, const std::atomic<bool> &bReaderRunning,
                                   const char *runningError)
{
	std::string result;
	if (bFinal)
	{
		if (m_bRunning) throw std::runtime_error(runningError);
		if (bThreadStarted)
		{
			// Keep taking the text while the reader drains the pipe: a reader
			// paused on a full buffer would otherwise never end and the join
			// would wait forever.
			while (bReaderRunning)
			{
				{
					ScopedLock lock(m_pMutex);
					result += text;
					text.clear();
				}
				SleepMs(1);
			}
			ThreadJoin(handle);
			bThreadStarted = false;
		}
	}
	ScopedLock lock(m_pMutex);
	if (result.empty())
		result.swap(text);
	else
		result += text;
	text.clear();
	return result;
}

std::string KivProcess::ReadStdOut(bool bFinal)
{
	return TakeOutput(bFinal, m_strStdOut, m_bStdOutThreadStarted, m_hStdOutThread, m_bStdOutRunning,
	                  kStdOutStillRunning);
}

std::string KivProcess::ReadStdErr(bool bFinal)
{
	return TakeOutput(bFinal, m_strStdErr, m_bStdErrThreadStarted, m_hStdErrThread, m_bStdErrRunning,
	                  kStdErrStillRunning);
}

void KivProcess::WriteStdIn(const void *data, size_t length)
{
	if (!m_bRunning) throw std::runtime_error(kNotRunning);
	if (m_iStdInWrite == -1) throw std::runtime_error(kStdInClosed);

	SigPipeGuard guard;
	const char *bytes = static_cast<const char *>(data);
	ssize_t failure = 0;
	while (length > 0)
	{
		const ssize_t n = write(m_iStdInWrite, bytes, length);
		if (n < 0 && errno == EINTR) continue;
		if (n <= 0)
		{
			ClosePipeCheck(m_iStdInWrite);
			failure = n;
			break;
		}
		bytes += n;
		length -= static_cast<size_t>(n);
	}
	if (failure < 0) throw std::runtime_error("write got error " + IToStr(int32_t(failure)));
}

void KivProcess::CloseStdIn()
{
	ClosePipeCheck(m_iStdInWrite);
}

void KivProcess::Shutdown()
{
	m_bActive = false;
	ClosePipeCheck(m_iStdInWrite);
	if (m_bStdOutThreadStarted)
	{
		ThreadJoin(m_hStdOutThread);
		m_bStdOutThreadStarted = false;
		KIV_PROCESS_ASSERT(!m_bStdOutRunning, "Shutdown");
	}
	if (m_bStdErrThreadStarted)
	{
		ThreadJoin(m_hStdErrThread);
		m_bStdErrThreadStarted = false;
		KIV_PROCESS_ASSERT(!m_bStdErrRunning, "Shutdown");
	}
	ClosePipes();
}
