#pragma once

#include "IDiscVerifier.h"
#include "KivDeleter.h"
#include "kiv_thread.h"

#include <atomic>
#include <memory>
#include <string>

/// Messages of the verification, each followed by details where it says so.
inline constexpr const char kMsgVerifyNoDiscFolder[] = "Cannot read the disc folder ";
inline constexpr const char kMsgVerifyCannotOpen[] = "cannot be opened";
inline constexpr const char kMsgVerifyHeaderDamaged[] =
    "not a disc image, or its header or entry table is damaged";
inline constexpr const char kMsgVerifyFileDigest[] = "whole-file digest mismatch";
/// "entry N: payload digest mismatch" and the like.
inline constexpr const char kMsgVerifyEntry[] = "entry ";

/// IDiscVerifier over the files of a mounted drive.
class DiscVerifier : public IDiscVerifier, public KivDeleter
{
public:
	DiscVerifier();
	bool Start(const std::wstring &driveRoot) override;
	void Cancel() override;
	DiscVerifyProgress GetProgress() override;
	void DeleteThis() override { delete this; }

private:
	/// Stops and joins a running check.
	~DiscVerifier() override;
	DiscVerifier(const DiscVerifier &) = delete;
	DiscVerifier &operator=(const DiscVerifier &) = delete;

	static void *ThreadMain(void *pArg);
	void Run();
	/// Checks one image; the problems found go to the damaged list.
	void CheckImage(const std::string &path, const std::string &name);
	/// Joins a thread whose run has ended.
	void Join();

	std::shared_ptr<KivThreadMutex> m_mutex;
	DiscVerifyProgress m_progress; ///< guarded by m_mutex
	std::string m_strRoot;         ///< UTF-8, set before the thread starts
	std::atomic<bool> m_bStop{false};
	KivThreadHandle m_hThread{};
	bool m_bThread = false; ///< a thread was started and not joined yet (owner's thread only)
};

/// A new verifier with no run.
std::shared_ptr<IDiscVerifier> CreateDiscVerifier();
