// The real program ends promptly when its window is closed, whatever its
// servers do: run as a child process against trickling HTTP servers on
// loopback, its window is closed the way a window manager closes it (the
// WM_DELETE_WINDOW message), and the process must be gone within 2 s.

#include "test_http_server.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

/// How long the process may take to end after its window was closed.
constexpr int kExitLimitMs = 2000;

/// A reply announcing a large body whose bytes (status line and headers
/// included) come one at a time, `delayMs` apart.
TestHttpReply Trickle(int delayMs)
{
	return TestHttpReply::Drip(TestHttpReply::Fixed(std::string(100000, 'x')), 1, delayMs);
}

/// The program as a child process with HOME set to `home`; killed when the
/// object goes and it still runs.
class ProgramProcess
{
public:
	explicit ProgramProcess(const std::string &home)
	{
		const std::string strOutput = home + "/output.txt";
		m_pid = fork();
		if (m_pid == 0)
		{
			const int fd = open(strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (fd >= 0)
			{
				dup2(fd, STDOUT_FILENO);
				dup2(fd, STDERR_FILENO);
				close(fd);
			}
			setenv("HOME", home.c_str(), 1);
			execl(KORVEL_MANAGER_EXE, KORVEL_MANAGER_EXE, static_cast<char *>(nullptr));
			_exit(121);
		}
	}
	~ProgramProcess()
	{
		if (m_pid > 0 && !m_bEnded)
		{
			kill(m_pid, SIGKILL);
			waitpid(m_pid, nullptr, 0);
		}
	}
	ProgramProcess(const ProgramProcess &) = delete;
	ProgramProcess &operator=(const ProgramProcess &) = delete;

	pid_t GetPid() const { return m_pid; }

	/// Waits up to `timeoutMs` for the process to end; true (with its status) when it did.
	bool WaitForEnd(int timeoutMs, int &iStatus)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
		for (;;)
		{
			const pid_t result = waitpid(m_pid, &iStatus, WNOHANG);
			if (result == m_pid)
			{
				m_bEnded = true;
				return true;
			}
			if (result < 0 || std::chrono::steady_clock::now() > deadline) return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}

private:
	pid_t m_pid = -1;
	bool m_bEnded = false;
};

/// A connection to the X display of the tests.
class XDisplay
{
public:
	XDisplay() : m_pDisplay(XOpenDisplay(nullptr)) {}
	~XDisplay()
	{
		if (m_pDisplay) XCloseDisplay(m_pDisplay);
	}
	XDisplay(const XDisplay &) = delete;
	XDisplay &operator=(const XDisplay &) = delete;

	bool IsOpen() const { return m_pDisplay != nullptr; }

	/// The window of process `pid` whose title starts with `title`; 0 when none.
	Window FindWindow(pid_t pid, const std::string &title)
	{
		return Search(DefaultRootWindow(m_pDisplay), pid, title);
	}

	/// Asks the window to close, as a window manager's close button does.
	void Close(Window window)
	{
		XEvent event{};
		event.xclient.type = ClientMessage;
		event.xclient.window = window;
		event.xclient.message_type = XInternAtom(m_pDisplay, "WM_PROTOCOLS", False);
		event.xclient.format = 32;
		event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_pDisplay, "WM_DELETE_WINDOW", False));
		event.xclient.data.l[1] = CurrentTime;
		XSendEvent(m_pDisplay, window, False, NoEventMask, &event);
		XFlush(m_pDisplay);
	}

private:
	Window Search(Window window, pid_t pid, const std::string &title)
	{
		if (IsWindowOf(window, pid, title)) return window;
		Window root = 0, parent = 0;
		Window *pChildren = nullptr;
		unsigned int uCount = 0;
		if (!XQueryTree(m_pDisplay, window, &root, &parent, &pChildren, &uCount)) return 0;
		std::vector<Window> lstChildren(pChildren, pChildren + uCount);
		if (pChildren) XFree(pChildren);
		for (Window child : lstChildren)
			if (Window found = Search(child, pid, title)) return found;
		return 0;
	}

	bool IsWindowOf(Window window, pid_t pid, const std::string &title)
	{
		const Atom pidAtom = XInternAtom(m_pDisplay, "_NET_WM_PID", False);
		Atom type = 0;
		int iFormat = 0;
		unsigned long uItems = 0, uAfter = 0;
		unsigned char *pData = nullptr;
		bool bPid = false;
		if (XGetWindowProperty(m_pDisplay, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &iFormat,
		                       &uItems, &uAfter, &pData) == Success &&
		    pData)
		{
			bPid =
			    uItems == 1 && *reinterpret_cast<unsigned long *>(pData) == static_cast<unsigned long>(pid);
			XFree(pData);
		}
		if (!bPid) return false;
		char *pName = nullptr;
		bool bTitle = false;
		if (XFetchName(m_pDisplay, window, &pName) && pName)
		{
			bTitle = std::string(pName).compare(0, title.size(), title) == 0;
			XFree(pName);
		}
		return bTitle;
	}

	Display *m_pDisplay;
};

TEST(ProgramExit, ClosingTheWindowEndsTheProcessPromptlyWhateverTheServersDo)
{
	if (!getenv("DISPLAY")) GTEST_SKIP() << "the program needs a display (run under xvfb-run)";
	XDisplay display;
	ASSERT_TRUE(display.IsOpen());

	const struct
	{
		const char *szName;
		int iUpdateDelayMs;   // 0: the control package is missing (404 at once)
		int iDatabaseDelayMs; // the disc database's trickle
		bool bDatabaseUnderWay;
	} cases[] = {
	    // Both servers trickle; the control package's bytes keep coming, so no
	    // single wait runs out.
	    {"every server trickles", 20, 5000, false},
	    // The disc database trickles while it is being fetched.
	    {"the disc database trickles", 0, 20, true},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.szName);
		TestHttpServer updates, database;
		const int iUpdateDelayMs = c.iUpdateDelayMs, iDatabaseDelayMs = c.iDatabaseDelayMs;
		updates.SetHandler([iUpdateDelayMs](const TestHttpRequest &)
		                   { return iUpdateDelayMs ? Trickle(iUpdateDelayMs) : TestHttpReply::NotFound(); });
		database.SetHandler([iDatabaseDelayMs](const TestHttpRequest &)
		                    { return Trickle(iDatabaseDelayMs); });

		TempDir home("korvel-exit-home");
		const std::string strCache = home.file("Documents/KorvelCache");
		ASSERT_EQ(system(("mkdir -p '" + strCache + "'").c_str()), 0);
		WriteTextFile(strCache + "/config.json.txt", "{\"config_v1\":{\"UpdateServerUrl\":\"" +
		                                                 updates.GetUrl("") + "\",\"DiscDatabaseUrl\":\"" +
		                                                 database.GetUrl("") + "\"}}");

		ProgramProcess program(home.path());
		ASSERT_GT(program.GetPid(), 0);
		TestHttpServer &busy = c.bDatabaseUnderWay ? database : updates;
		ASSERT_TRUE(busy.WaitForRequests(1, 15000)) << "the program made no request";

		Window window = 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
		while (!(window = display.FindWindow(program.GetPid(), "Korvel Manager")) &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		ASSERT_NE(window, 0u) << "the program's window did not appear";
		// Let the download get well under way.
		std::this_thread::sleep_for(std::chrono::milliseconds(500));

		display.Close(window);
		int iStatus = 0;
		ASSERT_TRUE(program.WaitForEnd(kExitLimitMs, iStatus))
		    << "the process still ran " << kExitLimitMs << " ms after its window was closed";
		EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "status " << iStatus << ":\n"
		                                                             << ReadTextFile(home.file("output.txt"));
		// The exit sequence ran to its end: the settings were saved (with the
		// development-builds choice, which the file lacked before).
		const std::string strSaved = ReadTextFile(strCache + "/config.json.txt");
		EXPECT_NE(strSaved.find("\"DevEnabled\":\"0\""), std::string::npos) << strSaved;
		EXPECT_NE(strSaved.find(database.GetUrl("")), std::string::npos) << strSaved;
	}
}

} // namespace
