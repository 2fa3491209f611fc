/*
 * Tests how the manager picks one drive or one board, how it saves the selected drive's policy,
 * and how its two change checksums behave. It runs against FakeWorker, which serves drives, boards
 * and readiness from plain public fields. The manager is never told about changes: a test edits
 * the fake's fields and then asks the manager again, and the answers follow the new tables. The
 * fake records every board request and every policy save, so a test can check exactly what the
 * manager passed on to the worker.
 */
#include "Manager.h"

#include "IWorker.h"
#include "Policy.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

namespace
{

/// The worker's tables as plain data, so each selection rule can be set up
/// exactly. Records every request and save.
class FakeWorker : public IWorker
{
public:
	ICtrlFile *GetCtrlFile() override { return nullptr; }
	std::set<std::wstring> GetDriveRoots() override
	{
		std::set<std::wstring> setRoots;
		for (const auto &drive : m_mapDrives)
			setRoots.insert(drive.first);
		return setRoots;
	}
	void RefreshDrive(const std::wstring &) override {}
	DriveMap GetDrives() override { return m_mapDrives; }
	BoardMap GetBoards() override { return m_mapBoards; }
	uint32_t GetBoardsVersion() override { return m_uBoardsVersion; }
	void SetRequestedBoard(const std::string &strIp) override { m_lstRequested.push_back(strIp); }
	std::string TakeBoardLog() override { return std::string(); }
	// When m_strSaveError is set, this throws it, so a test can see the manager pass a save
	// failure through unchanged. Otherwise it records the policy pointer and the root.
	void SavePolicy(std::shared_ptr<IPolicy> policy, const std::wstring &rootPath) override
	{
		if (!m_strSaveError.empty()) throw std::runtime_error(m_strSaveError);
		m_lstSaved.push_back(std::make_pair(policy.get(), rootPath));
	}
	bool IsReady() override { return m_bReady; }
	void AddError(const std::string &) override {}
	std::vector<std::string> TakeErrors() override { return {}; }

	// Each drive gets its own default policy, so a saved pointer can be matched to its drive.
	// Every disc shares the file name x.ldimg because only the disc names are checked.
	void AddDrive(const std::wstring &root, const std::vector<std::string> &lstDiscNames = {})
	{
		DriveInfo drive;
		drive.rootPath = root;
		drive.policy = m_policyFactory->CreateDefaultPolicy();
		for (const std::string &strName : lstDiscNames)
		{
			DiscInfo disc;
			disc.fileName = L"x.ldimg";
			disc.discName = strName;
			drive.discList.push_back(disc);
		}
		// Adding a root that is already present replaces that drive.
		m_mapDrives[root] = drive;
	}
	void AddBoard(const std::string &strIp)
	{
		m_mapBoards[strIp] = 1000;
		// Each add and each remove raises the version, so a board that leaves and comes back still
		// shows up as a change.
		++m_uBoardsVersion;
	}
	void RemoveBoard(const std::string &strIp)
	{
		m_mapBoards.erase(strIp);
		++m_uBoardsVersion;
	}

	std::shared_ptr<PolicyFactory> m_policyFactory = CreatePolicyFactory();
	DriveMap m_mapDrives;
	BoardMap m_mapBoards;
	uint32_t m_uBoardsVersion = 0;
	bool m_bReady = true;
	std::string m_strSaveError;
	std::vector<std::string> m_lstRequested;
	std::vector<std::pair<IPolicy *, std::wstring>> m_lstSaved;
};

// Each test gets a new fake and a manager built on its address. m_worker is declared first, so it
// is built before the manager and destroyed after it.
class ManagerTest : public ::testing::Test
{
protected:
	FakeWorker m_worker;
	std::shared_ptr<Manager> m_manager = CreateManager(&m_worker);
};

} // namespace

TEST_F(ManagerTest, NothingSelectedPicksTheFirstDriveBeforeAnyBoard)
{
	m_worker.AddDrive(L"/media/b/");
	m_worker.AddDrive(L"/media/a/");
	m_worker.AddBoard("10.0.0.5");
	// /media/b/ was added first, yet /media/a/ is chosen, so the first drive means the smallest
	// root, not the first one added.
	EXPECT_EQ(m_manager->GetSelectedDrive(), L"/media/a/");
	EXPECT_EQ(m_manager->GetSelectedBoard(), "");
	EXPECT_TRUE(m_worker.m_lstRequested.empty());
}

TEST_F(ManagerTest, WithoutDrivesTheSmallestBoardIsSelectedAndFollowed)
{
	m_worker.AddBoard("192.168.1.9");
	m_worker.AddBoard("192.168.1.20");
	EXPECT_EQ(m_manager->GetSelectedBoard(), "192.168.1.20");
	EXPECT_EQ(m_manager->GetSelectedDrive(), L"");
	// Choosing a board by default still sends exactly one request to the worker.
	EXPECT_EQ(m_worker.m_lstRequested, (std::vector<std::string>{"192.168.1.20"}));
}

TEST_F(ManagerTest, SelectingABoardAndItsDisappearance)
{
	m_worker.AddDrive(L"/media/a/");
	m_worker.AddBoard("10.0.0.5");
	m_manager->SelectBoard("10.0.0.5");
	EXPECT_EQ(m_manager->GetSelectedDrive(), L"");
	EXPECT_EQ(m_manager->GetSelectedBoard(), "10.0.0.5");
	EXPECT_EQ(m_worker.m_lstRequested, (std::vector<std::string>{"10.0.0.5"}));

	// The board vanishes: the first drive is selected again; the worker is not told.
	m_worker.RemoveBoard("10.0.0.5");
	EXPECT_EQ(m_manager->GetSelectedDrive(), L"/media/a/");
	EXPECT_EQ(m_manager->GetSelectedBoard(), "");
	// Still one request: falling back to the drive when the board vanishes sends nothing to the
	// worker.
	EXPECT_EQ(m_worker.m_lstRequested.size(), 1u);

	m_worker.AddBoard("10.0.0.5");
	m_manager->SelectBoard("10.0.0.5");
	// Selecting a drive clears the board selection, so only one of the two is ever selected in
	// these checks.
	m_manager->SelectDrive(L"/media/a/");
	EXPECT_EQ(m_manager->GetSelectedBoard(), "");
	EXPECT_EQ(m_manager->GetSelectedDrive(), L"/media/a/");
}

TEST_F(ManagerTest, UnknownSelectionsThrowAndChangeNothing)
{
	m_worker.AddDrive(L"/media/a/");
	m_worker.AddBoard("10.0.0.5");
	m_manager->SelectBoard("10.0.0.5");
	EXPECT_EQ(ThrownMessage([&] { m_manager->SelectDrive(L"/media/zz/"); }), ManagerMessage::kDriveNotFound);
	EXPECT_EQ(m_manager->GetSelectedBoard(), "10.0.0.5");
	m_manager->SelectDrive(L"/media/a/");
	EXPECT_EQ(ThrownMessage([&] { m_manager->SelectBoard("10.0.0.6"); }), ManagerMessage::kBoardNotFound);
	EXPECT_EQ(m_manager->GetSelectedDrive(), L"/media/a/");
	// Only the successful SelectBoard reached the worker; the rejected address added nothing to
	// the list.
	EXPECT_EQ(m_worker.m_lstRequested, (std::vector<std::string>{"10.0.0.5"}));
}

TEST_F(ManagerTest, SavePolicySavesTheSelectedDrivesPolicy)
{
	m_worker.m_bReady = false;
	// With no drives at all, SavePolicy throws kNoDrive before it reaches the worker.
	EXPECT_EQ(ThrownMessage([&] { m_manager->SavePolicy(); }), ManagerMessage::kNoDrive);
	EXPECT_TRUE(m_worker.m_lstSaved.empty());

	m_worker.m_bReady = true;
	m_worker.AddDrive(L"/media/a/");
	m_worker.AddDrive(L"/media/b/");
	m_manager->SelectDrive(L"/media/b/");
	m_manager->SavePolicy();
	ASSERT_EQ(m_worker.m_lstSaved.size(), 1u);
	// The check compares pointers: the selected drive's own policy object is passed to the worker,
	// not a copy.
	EXPECT_EQ(m_worker.m_lstSaved[0].first, m_worker.m_mapDrives[L"/media/b/"].policy.get());
	EXPECT_EQ(m_worker.m_lstSaved[0].second, L"/media/b/");

	m_worker.m_strSaveError = "Error writing policy file";
	EXPECT_EQ(ThrownMessage([&] { m_manager->SavePolicy(); }), "Error writing policy file");

	// With only a board selected there is no drive to save.
	m_worker.AddBoard("10.0.0.5");
	m_manager->SelectBoard("10.0.0.5");
	EXPECT_EQ(ThrownMessage([&] { m_manager->SavePolicy(); }), ManagerMessage::kNoDrive);
}

TEST_F(ManagerTest, DrivesChecksumIsTheCrcOfItsInputsInOrder)
{
	m_worker.AddDrive(L"/a/", {"Lair", ""});
	m_worker.AddDrive(L"/b/", {"Ace"});
	m_manager->SelectDrive(L"/b/");

	// The expected value feeds /a/, then Lair, then /b/ twice, then Ace, then /b/, and finally one
	// readiness byte. The empty second disc name of /a/ adds no bytes, so it makes no difference
	// whether that name is fed.
	uLong uCrc = crc32(0, Z_NULL, 0);
	auto feedWide = [&](const std::wstring &str)
	{ uCrc = crc32(uCrc, reinterpret_cast<const Bytef *>(str.data()), static_cast<uInt>(str.size() * 4)); };
	auto feed = [&](const std::string &str)
	{ uCrc = crc32(uCrc, reinterpret_cast<const Bytef *>(str.data()), static_cast<uInt>(str.size())); };
	feedWide(L"/a/");
	feed("Lair");
	feedWide(L"/b/");
	feedWide(L"/b/");
	feed("Ace");
	feedWide(L"/b/");
	const unsigned char uReady = 1;
	// Readiness adds a single byte, here 1 because the fake reports that it is ready.
	uCrc = crc32(uCrc, &uReady, 1);
	EXPECT_EQ(m_manager->GetDrivesChecksum(), static_cast<uint32_t>(uCrc));
}

TEST_F(ManagerTest, DrivesChecksumFollowsNamesSelectionAndReadinessOnly)
{
	m_worker.m_bReady = false;
	m_worker.AddDrive(L"/a/", {""});
	m_worker.AddDrive(L"/b/");
	m_manager->SelectDrive(L"/a/");
	uint32_t uLast = m_manager->GetDrivesChecksum();
	auto changed = [&]
	{
		const uint32_t uNow = m_manager->GetDrivesChecksum();
		const bool bChanged = uNow != uLast;
		uLast = uNow;
		return bChanged;
	};

	m_worker.AddBoard("10.0.0.5");
	EXPECT_FALSE(changed()) << "a board does not touch the drive list";
	m_worker.m_bReady = true;
	EXPECT_TRUE(changed()) << "readiness";
	m_worker.m_mapDrives[L"/a/"].discList[0].discName = "Dragon's Lair";
	EXPECT_TRUE(changed()) << "a disc name from the database";
	m_manager->SelectDrive(L"/b/");
	EXPECT_TRUE(changed()) << "the selected drive";
	m_worker.AddDrive(L"/c/");
	EXPECT_TRUE(changed()) << "a new drive";
	// A second read with nothing changed gives the same value, so the checksum depends only on its
	// inputs.
	EXPECT_FALSE(changed());
}

TEST_F(ManagerTest, BoardsChecksumFollowsTheVersionAndTheSelectedBoard)
{
	m_worker.AddBoard("10.0.0.5");
	uint32_t uLast = m_manager->GetBoardsChecksum();
	auto changed = [&]
	{
		const uint32_t uNow = m_manager->GetBoardsChecksum();
		const bool bChanged = uNow != uLast;
		uLast = uNow;
		return bChanged;
	};
	m_manager->SelectBoard("10.0.0.5");
	EXPECT_TRUE(changed()) << "the selected board";
	m_worker.RemoveBoard("10.0.0.5");
	EXPECT_TRUE(changed()) << "a removal";
	m_worker.AddBoard("10.0.0.5");
	// The board set now equals the one before the removal, but the version has gone up twice, so
	// the checksum still differs.
	EXPECT_TRUE(changed()) << "the same address back";
	m_worker.AddDrive(L"/a/");
	EXPECT_FALSE(changed()) << "a drive does not touch the board list";

	uLong uCrc = crc32(0, Z_NULL, 0);
	const uint32_t uVersion = m_worker.m_uBoardsVersion;
	// The expected value feeds the version as its 4 bytes in memory, then the 8 characters of
	// 10.0.0.5.
	uCrc = crc32(uCrc, reinterpret_cast<const Bytef *>(&uVersion), 4);
	uCrc = crc32(uCrc, reinterpret_cast<const Bytef *>("10.0.0.5"), 8);
	EXPECT_EQ(m_manager->GetBoardsChecksum(), static_cast<uint32_t>(uCrc));
}
