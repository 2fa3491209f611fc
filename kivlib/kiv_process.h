#pragma once

// Child processes: a fire-and-forget launch, and KivProcess, which starts a
// program with optional pipes to its standard output, error and input,
// collects the output on reader threads, waits with a time limit and kills.
// Programs are looked up on the search path when the first argument has no
// slash (execvp).

#include "KivDeleter.h"
#include "kiv_thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Starts args[0] with the arguments `args` and does not wait for it. The
/// program runs as a grandchild (double fork), so it is reaped by the
/// system and never lingers as a zombie of the caller. Returns true and
/// stores the program's process id once it was forked; false when `args`
/// is empty or the fork failed. When the program cannot be executed, the
/// child prints "argv[0] is <program>" and "Execvp failed, error is: <reason>"
/// on standard error and exits with 1. Any thread may call it.
bool LaunchProgram(const std::vector<std::string> &args, int &processId);

/// Results of IKivProcess::Wait.
enum KivWaitResult : int
{
	/// Not running (never started, already reaped or killed), or the wait failed.
	KivWaitNotRunning = 0,
	/// The child has exited; its exit code was stored.
	KivWaitExited = 1,
	/// The child was still running when the time limit ran out.
	KivWaitTimedOut = 2,
	/// The child exited with 127: the program could not be executed.
	KivWaitCannotExecute = 3,
};

/// A started program with optional captured streams. One owner thread calls
/// the operations; reader threads collect the captured output.
class IKivProcess
{
public:
	/// Start with wide arguments (converted to UTF-8). False, with the last
	/// error "UTF8 conversion failed.", when an argument holds an invalid
	/// code point; otherwise as the narrow form.
	virtual bool Start(const std::vector<std::wstring> &args, bool bStdOut, bool bStdIn, bool bStdErr) = 0;
	/// Starts args[0] with `args`, capturing the chosen streams; a previous
	/// run is shut down first and its uncollected output dropped. True once
	/// the child was forked (even if the program turns out not to exist:
	/// Wait then reports KivWaitCannotExecute). False when a pipe, the fork
	/// or a reader thread cannot be created, or `args` is empty.
	virtual bool Start(const std::vector<std::string> &args, bool bStdOut, bool bStdIn, bool bStdErr) = 0;
	/// Polls the child for up to `timeoutMs` milliseconds; see KivWaitResult.
	/// The exit code (-1 when ended by a signal) is stored in *pExitCode when
	/// given. Once it reports the exit, the process is no longer running.
	virtual int Wait(int *pExitCode, uint32_t timeoutMs) = 0;
	/// Gentle: sends SIGINT, the process stays running. Otherwise sends
	/// SIGKILL, reaps the child (waiting at most about 2 s) and marks the
	/// process not running. Returns whether the signal was sent; a process
	/// that is not running gets no signal and the result is false.
	virtual bool Kill(bool bGentle) = 0;
	/// Takes the standard output collected so far. With bFinal, first waits
	/// until the child closed its output so that nothing is left behind;
	/// throws std::runtime_error "ReadStdOut with bFinal true was called
	/// while process was still running." when Wait/Kill has not yet ended it.
	virtual std::string ReadStdOut(bool bFinal) = 0;
	/// As ReadStdOut for standard error ("ReadStdErr with bFinal true was
	/// called while process was still running.").
	virtual std::string ReadStdErr(bool bFinal) = 0;
	/// Writes all bytes to the child's standard input. Throws
	/// std::runtime_error "Process isn't running." or "StdIn pipe is closed.";
	/// when the child no longer reads, the pipe is closed and "write got
	/// error -1" is thrown (the broken-pipe signal never reaches the program).
	virtual void WriteStdIn(const void *data, size_t length) = 0;
	/// Closes the child's standard input (it reads end of file). The output
	/// readers go on collecting until the child closes its output.
	virtual void CloseStdIn() = 0;

protected:
	virtual ~IKivProcess() = default;
};

/// IKivProcess over fork/execvp and pipes, with one reader thread per
/// captured output stream. Destruction stops the readers and closes the
/// pipes but neither kills nor waits for the child.
class KivProcess : public IKivProcess, public KivDeleter
{
public:
	/// Output held per stream before its reader pauses (10 MiB).
	static constexpr size_t kMaxBufferedOutput = 10485760;

	bool Start(const std::vector<std::wstring> &args, bool bStdOut, bool bStdIn, bool bStdErr) override;
	bool Start(const std::vector<std::string> &args, bool bStdOut, bool bStdIn, bool bStdErr) override;
	int Wait(int *pExitCode, uint32_t timeoutMs) override;
	bool Kill(bool bGentle) override;
	std::string ReadStdOut(bool bFinal) override;
	std::string ReadStdErr(bool bFinal) override;
	void WriteStdIn(const void *data, size_t length) override;
	void CloseStdIn() override;
	void DeleteThis() override { delete this; }

	/// Stops the reader threads (within about 250 ms even if the child keeps
	/// its output open), joins them and closes every pipe. Owner thread only.
	void Shutdown();
	/// Copy of the last error text (empty when none). Any thread.
	std::string GetLastError();
	/// Process id of the last started child (0 before the first start).
	int GetProcessId() const { return m_iProcessId; }

private:
	friend std::shared_ptr<IKivProcess> CreateKivProcess();
	explicit KivProcess(const std::shared_ptr<KivThreadMutex> &mutex);
	~KivProcess() override;
	KivProcess(const KivProcess &) = delete;
	KivProcess &operator=(const KivProcess &) = delete;

	/// Closes a descriptor unless it is -1 and sets it to -1.
	static void ClosePipeCheck(int &fd);
	static void *StdOutThread(void *arg);
	static void *StdErrThread(void *arg);
	/// Body of a reader thread for one stream.
	void ReadLoop(int fd, std::string &text, std::atomic<bool> &bRunning, const char *errorPrefix);
	/// Starts one reader thread and waits until it runs.
	bool StartReader(KivThreadHandle &handle, KivThreadEntry entry, std::atomic<bool> &bRunning);
	/// Body of ReadStdOut and ReadStdErr.
	std::string TakeOutput(bool bFinal, std::string &text, bool &bThreadStarted, KivThreadHandle handle,
	                       const std::atomic<bool> &bReaderRunning, const char *runningError);
	void SetLastError(const std::string &text);
	void ClosePipes();

	std::shared_ptr<KivThreadMutex> m_pMutexHolder;
	KivThreadMutex *m_pMutex;
	bool m_bRunning = false;
	std::atomic<bool> m_bActive{false};
	std::atomic<bool> m_bGo{false};
	std::atomic<bool> m_bStdOutRunning{false};
	std::atomic<bool> m_bStdErrRunning{false};
	bool m_bStdOutThreadStarted = false;
	bool m_bStdErrThreadStarted = false;
	KivThreadHandle m_hStdOutThread{};
	KivThreadHandle m_hStdErrThread{};
	std::string m_strLastError;
	std::string m_strStdOut;
	std::string m_strStdErr;
	int32_t m_iProcessId = 0;
	int m_iStdOutRead = -1;
	int m_iStdOutWrite = -1;
	int m_iStdErrRead = -1;
	int m_iStdErrWrite = -1;
	int m_iStdInRead = -1;
	int m_iStdInWrite = -1;
};

/// New idle process object; empty when its mutex cannot be created.
std::shared_ptr<IKivProcess> CreateKivProcess();
