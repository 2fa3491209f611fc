/*
 * Runs nginx as a child process for one test and stops it again. The constructor writes a
 * configuration into the object's own temporary folder, forks and execs nginx on a free loopback
 * port, then polls that port until it accepts a connection or the child exits. The destructor
 * sends TERM and reaps the child, escalating to KILL when it does not end. GetUrl and
 * ReadAccessLog only use the port and the log path that the constructor put into the
 * configuration.
 */
#include "nginx_server.h"

#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{
const char kNginx[] = "/usr/sbin/nginx";

// Probes readiness with one blocking loopback connect; a refused connect fails at once, so the
// caller's loop sets the pace of retries.
bool Accepts(int iPort)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) return false;
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(iPort));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool bOk = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
	close(fd);
	return bOk;
}
} // namespace

NginxServer::NginxServer(const std::string &docRoot, const std::string &serverDirectives)
{
	// Without an executable nginx the object stays not running and m_pid stays -1, so the
	// destructor does nothing.
	if (access(kNginx, X_OK) != 0)
	{
		m_strProblem = "nginx is not installed (scripts/install-deps.sh installs it)";
		return;
	}
	const std::string dir = m_dir.path();
	// Created before nginx starts because every temp path in the configuration below points into
	// this folder.
	mkdir((dir + "/tmp").c_str(), 0700);
	// The port was free when probed, but nothing holds it until nginx binds it.
	m_iPort = TestFreeTcpPort();
	// One process in the foreground, so it runs as the current user and
	// ends with the test; every path it writes is inside the folder.
	const std::string conf = "daemon off;\n"
	                         "master_process off;\n"
	                         "worker_processes 1;\n"
	                         "pid " +
	                         dir +
	                         "/nginx.pid;\n"
	                         "error_log " +
	                         dir +
	                         "/error.log;\n"
	                         "events { worker_connections 64; }\n"
	                         "http {\n"
	                         "  log_format ranges '\"$request\" $status range=\"$http_range\" "
	                         "if_range=\"$http_if_range\" sent=$body_bytes_sent';\n"
	                         "  access_log " +
	                         dir +
	                         "/access.log ranges;\n"
	                         "  client_body_temp_path " +
	                         dir +
	                         "/tmp/body;\n"
	                         "  proxy_temp_path " +
	                         dir +
	                         "/tmp/proxy;\n"
	                         "  fastcgi_temp_path " +
	                         dir +
	                         "/tmp/fastcgi;\n"
	                         "  uwsgi_temp_path " +
	                         dir +
	                         "/tmp/uwsgi;\n"
	                         "  scgi_temp_path " +
	                         dir +
	                         "/tmp/scgi;\n"
	                         "  default_type application/octet-stream;\n"
	                         "  server {\n"
	                         "    listen 127.0.0.1:" +
	                         std::to_string(m_iPort) +
	                         ";\n"
	                         "    root " +
	                         docRoot +
	                         ";\n"
	                         "    " +
	                         serverDirectives +
	                         "\n"
	                         "  }\n"
	                         "}\n";
	WriteTextFile(dir + "/nginx.conf", conf);

	m_pid = fork();
	if (m_pid == 0)
	{
		// -p sets the prefix to the folder and -e sends early errors to the same error.log the
		// configuration names, so the failure text read below also covers errors before the
		// configuration is parsed.
		execl(kNginx, kNginx, "-q", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
		      (dir + "/nginx.conf").c_str(), static_cast<char *>(nullptr));
		// Reached only when exec failed; _exit skips the atexit handlers and stdio buffers the
		// child inherited through fork.
		_exit(127);
	}
	if (m_pid < 0)
	{
		m_strProblem = "cannot start nginx";
		return;
	}
	// 500 turns of 10 ms give the 5 s limit. Each turn probes the port, then checks with WNOHANG
	// whether nginx already exited, which ends the wait early.
	for (int i = 0; i < 500; ++i)
	{
		if (Accepts(m_iPort))
		{
			m_bRunning = true;
			return;
		}
		int status = 0;
		if (waitpid(m_pid, &status, WNOHANG) == m_pid)
		{
			// The child is reaped already, so the destructor must not signal or wait on this pid.
			m_pid = -1;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	try
	{
		// If nginx is still alive after 500 turns, m_pid stays set and the destructor still stops
		// it.
		m_strProblem = "nginx did not start: " + ReadTextFile(dir + "/error.log");
	}
	catch (const std::exception &)
	{
		m_strProblem = "nginx did not start";
	}
}

NginxServer::~NginxServer()
{
	// Covers a failed fork (-1) as well as a child already reaped during startup.
	if (m_pid <= 0) return;
	kill(m_pid, SIGTERM);
	// nginx ends at once on TERM; a stuck one is killed after 5 s.
	for (int i = 0; i < 500; ++i)
	{
		int status = 0;
		if (waitpid(m_pid, &status, WNOHANG) == m_pid) return;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// After 500 × 10 ms the child is forced down, and the blocking wait below leaves no zombie.
	kill(m_pid, SIGKILL);
	int status = 0;
	waitpid(m_pid, &status, 0);
}

std::string NginxServer::GetUrl(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(m_iPort) + path;
}

std::string NginxServer::ReadAccessLog() const
{
	try
	{
		// An unreadable log, for example when nginx never wrote one, gives empty text.
		return ReadTextFile(m_dir.path() + "/access.log");
	}
	catch (const std::exception &)
	{
		return std::string();
	}
}
