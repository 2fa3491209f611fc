#pragma once

// Debian's nginx run by a test as the current user: one process in the
// foreground on 127.0.0.1 and a free port, with a generated configuration,
// its logs and temporary folders in a folder of its own. The access log
// records each request's Range and If-Range headers.
//
//   NginxServer nginx(docRoot, "limit_rate 200k;");
//   if (!nginx.IsRunning()) GTEST_SKIP() << nginx.GetProblem();
//   std::string url = nginx.GetUrl("/pkg.zip");
//   std::string log = nginx.ReadAccessLog();

#include "test_util.h"

#include <string>
#include <sys/types.h>

class NginxServer
{
public:
	/// Starts nginx serving the files under `docRoot`; `serverDirectives`
	/// go into its server block. Waits up to 5 s for it to listen.
	explicit NginxServer(const std::string &docRoot, const std::string &serverDirectives = "");
	/// Stops nginx and waits for it.
	~NginxServer();
	NginxServer(const NginxServer &) = delete;
	NginxServer &operator=(const NginxServer &) = delete;

	/// Whether nginx is listening.
	bool IsRunning() const { return m_bRunning; }
	/// Why it is not running (no nginx installed, or its error log).
	const std::string &GetProblem() const { return m_strProblem; }
	/// "http://127.0.0.1:PORT" followed by `path`.
	std::string GetUrl(const std::string &path) const;
	/// The access log so far: one line per request,
	/// `"GET /path HTTP/1.1" STATUS range="..." if_range="..." sent=BYTES`.
	std::string ReadAccessLog() const;

private:
	TempDir m_dir{"korvel-nginx"};
	int m_iPort = 0;
	pid_t m_pid = -1;
	bool m_bRunning = false;
	std::string m_strProblem;
};
